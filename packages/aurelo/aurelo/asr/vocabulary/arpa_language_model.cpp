/*
 * Reads a text model of single words and word pairs into two maps and scores a word given the one
 * before it. load() pulls trimmed lines from the reader, keeps track of the current section and
 * files each entry under it. Lines it cannot use are logged and skipped, while a file that cannot
 * be opened or read throws. score() then works on the maps alone.
 */
#include "aurelo/asr/vocabulary/arpa_language_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/text_trimming.h"
#include "foundation/unicode.h"

namespace aurelo {

namespace {

// Reads a file line by line in 64 KiB chunks, so a large model is never held whole.
class ARPALineReader {
 public:
  // One line as read: its text, trimmed, or none when it is not UTF-8.
  struct Line {
    // Empty here means a line that was there but could not be decoded; the end of the file is told
    // by readLine returning no Line at all.
    std::optional<std::string> text;
  };

  static std::optional<ARPALineReader> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return ARPALineReader(fd, path);
  }
  // The source's descriptor is set to -1 so that only one of the two readers closes it.
  ARPALineReader(ARPALineReader&& other) noexcept
      : fileHandle_(other.fileHandle_), path_(std::move(other.path_)), buffer_(std::move(other.buffer_)),
        eof_(other.eof_) {
    other.fileHandle_ = -1;
  }
  ARPALineReader(const ARPALineReader&) = delete;
  ARPALineReader& operator=(const ARPALineReader&) = delete;
  ARPALineReader& operator=(ARPALineReader&&) = delete;
  ~ARPALineReader() {
    if (fileHandle_ >= 0) (void)::close(fileHandle_);  // nothing to do about a failed close
  }

  // The next line; none at the end of the file. Throws ARPAError::readFailed.
  std::optional<Line> readLine() {
    // Hands out lines from the buffer and reads more only when it holds no newline, so a line
    // longer than one chunk simply gathers over several reads.
    while (true) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return decoded(line);
      }
      if (eof_) {
        // A last line without a newline is handed out once; the emptied buffer then makes the next
        // call report the end.
        if (buffer_.empty()) return std::nullopt;
        std::string rest = std::move(buffer_);
        buffer_.clear();
        return decoded(rest);
      }
      char chunk[chunkSize];
      ssize_t count;
      // A read interrupted by a signal is no failure and is tried again.
      do {
        count = ::read(fileHandle_, chunk, sizeof chunk);
      } while (count < 0 && errno == EINTR);
      if (count < 0) throw ARPAError::readFailed(path_.string(), std::strerror(errno));
      if (count == 0) eof_ = true; else buffer_.append(chunk, static_cast<size_t>(count));
    }
  }

 private:
  static constexpr size_t chunkSize = 65536;

  ARPALineReader(int fd, std::filesystem::path path) : fileHandle_(fd), path_(std::move(path)) {}

  // Checks whole lines, not chunks, because a chunk may end in the middle of a multi-byte
  // character.
  static Line decoded(const std::string& bytes) {
    if (!foundation::isValidUTF8(bytes)) return Line{};
    return Line{foundation::trimmingWhitespaceAndNewlines(bytes)};
  }

  int fileHandle_ = -1;
  std::filesystem::path path_;
  std::string buffer_;
  bool eof_ = false;
};

std::optional<float> parseFloat(std::string_view text) {
  // from_chars does not accept a leading plus, so it is removed first. "+-1" is refused, as it
  // would otherwise pass as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole field: "-1.5x" is refused, and so is a value out of float's
  // range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Fields between tabs; empty fields are dropped.
std::vector<std::string> tabFields(const std::string& line) {
  // "-1.2", "the", an empty field and "-0.3" give three fields, so the positions load() uses count
  // only the filled ones.
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t tab = line.find('\t', start);
    const size_t end = tab == std::string::npos ? line.size() : tab;
    if (end > start) fields.push_back(line.substr(start, end - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

}  // namespace

const AppLogger& ARPALanguageModel::logger() {
  static const AppLogger instance("ARPALanguageModel");
  return instance;
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& url) {
  std::optional<ARPALineReader> reader = ARPALineReader::open(url);
  if (!reader) throw ARPAError::cannotOpen(url.string());
  ARPALanguageModel model;
  std::string section;
  size_t lineNumber = 0;
  while (std::optional<ARPALineReader::Line> read = reader->readLine()) {
    ++lineNumber;
    if (!read->text) {
      // The bytes themselves are not fit for a log line; the number finds them.
      logger().warning("Skipping malformed ARPA line " + std::to_string(lineNumber) + ": not valid UTF-8");
      continue;
    }
    const std::string* line = &*read->text;
    // This and the end marker are tested before the general backslash case, which would take them
    // for section names.
    if (line->empty() || line->starts_with("\\data\\")) continue;
    if (*line == "\\end\\") break;
    if (line->front() == '\\') {
      section = *line;
      continue;
    }
    // These count lines do not start with a number and would otherwise be logged as malformed.
    if (line->starts_with("ngram ")) continue;
    const std::vector<std::string> fields = tabFields(*line);
    const std::optional<float> logProb = fields.empty() ? std::nullopt : parseFloat(fields[0]);
    if (!logProb) {
      logger().warning("Skipping malformed ARPA line: " + *line);
      continue;
    }
    // Entries under other headings, or before the first one, match neither branch and are dropped
    // without a warning. A missing or unreadable backoff counts as 0, which leaves a score
    // unchanged.
    if (section == "\\1-grams:" && fields.size() >= 2) {
      const float backoff = fields.size() > 2 ? parseFloat(fields[2]).value_or(0.0f) : 0.0f;
      // Both values are scaled by the same factor, so score() can add them. A repeated word
      // replaces the earlier entry.
      model.unigrams[fields[1]] = Entry{*logProb * log10ToNat, backoff * log10ToNat};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      const float backoff = fields.size() > 3 ? parseFloat(fields[3]).value_or(0.0f) : 0.0f;
      // The outer key is the preceding word, the order in which score() looks a pair up.
      model.bigrams[fields[1]][fields[2]] = Entry{*logProb * log10ToNat, backoff * log10ToNat};
    }
  }
  return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
  float backoff = 0;
  if (prev) {
    if (auto followers = bigrams.find(*prev); followers != bigrams.end()) {
      // A known pair is used as it stands, with no backoff added.
      if (auto bigram = followers->second.find(word); bigram != followers->second.end()) return bigram->second.logProb;
    }
    if (auto unigram = unigrams.find(*prev); unigram != unigrams.end()) backoff = unigram->second.backoff;
  }
  const auto unigram = unigrams.find(word);
  // Otherwise the backoff of prev is added to the word's own value: -0.5 and -2 give -2.5. Without
  // prev, or with one not among the unigrams, the backoff is 0, and an unknown word takes
  // unkLogProb.
  return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace aurelo
