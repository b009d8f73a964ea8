#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"

#include <array>
#include <optional>

#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/unicode_regex.h"

namespace aurelo {
namespace {

// A full stop after these does not end a sentence (compared case-sensitively).
constexpr std::array<std::string_view, 21> kAbbreviations = {
    "Dr.", "Mr.",  "Mrs.", "Ms.",  "Prof.", "Sr.",   "Jr.",  "St.",  "Ave.", "Rd.",  "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

int length(std::string_view text) { return static_cast<int>(foundation::graphemeCount(text)); }

std::string trimmed(std::string_view text) { return foundation::trimmingWhitespaceAndNewlines(text); }

bool endsWithAbbreviation(std::string_view candidate) {
  for (std::string_view abbreviation : kAbbreviations) {
    if (candidate.size() >= abbreviation.size() &&
        candidate.substr(candidate.size() - abbreviation.size()) == abbreviation) {
      return true;
    }
  }
  return false;
}

// Appends current (trimmed) as a chunk when anything is left of it.
void flush(const std::string& current, std::vector<std::string>& chunks) {
  std::string rest = trimmed(current);
  if (!rest.empty()) chunks.push_back(std::move(rest));
}

}  // namespace

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, int maxLen) {
  std::vector<std::string> chunks;
  std::string whole = trimmed(text);
  if (whole.empty()) return chunks;
  for (const std::string& piece : splitParagraphs(whole)) {
    std::string paragraph = trimmed(piece);
    if (paragraph.empty()) continue;
    if (length(paragraph) <= maxLen) {
      chunks.push_back(std::move(paragraph));
    } else {
      packSentences(paragraph, maxLen, chunks);
    }
  }
  return chunks;
}

std::vector<std::string> Supertonic3TextChunker::splitParagraphs(std::string_view text) {
  std::optional<foundation::UnicodeRegex> breaks = foundation::UnicodeRegex::compile("\\n\\s*\\n");
  if (!breaks) return {std::string(text)};
  std::vector<std::string> pieces;
  size_t start = 0;
  for (const foundation::UnicodeRegex::Match& match : breaks->matches(text)) {
    pieces.emplace_back(text.substr(start, match.begin - start));
    start = match.end;
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  if (pieces.empty()) return {std::string(text)};
  return pieces;
}

std::vector<std::string> Supertonic3TextChunker::splitSentences(std::string_view text) {
  std::optional<foundation::UnicodeRegex> ends = foundation::UnicodeRegex::compile("([.!?])\\s+");
  if (!ends) return {std::string(text)};
  std::vector<std::string> sentences;
  size_t start = 0;
  for (const foundation::UnicodeRegex::Match& match : ends->matches(text)) {
    // The match begins with the captured mark, a single byte.
    std::string candidate = foundation::trimmingWhitespace(text.substr(start, match.begin - start));
    candidate += text[match.begin];
    if (endsWithAbbreviation(candidate)) continue;
    sentences.emplace_back(text.substr(start, match.end - start));
    start = match.end;
  }
  if (start < text.size()) sentences.emplace_back(text.substr(start));
  if (sentences.empty()) return {std::string(text)};
  return sentences;
}

void Supertonic3TextChunker::packSentences(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
  std::string current;
  for (const std::string& piece : splitSentences(text)) {
    std::string sentence = trimmed(piece);
    if (sentence.empty()) continue;
    if (length(sentence) > maxLen) {
      flush(current, chunks);
      current.clear();
      packCommas(sentence, maxLen, chunks);
    } else if (!current.empty() && length(current) + length(sentence) + 1 > maxLen) {
      chunks.push_back(std::move(current));
      current = std::move(sentence);
    } else {
      current = current.empty() ? std::move(sentence) : current + " " + sentence;
    }
  }
  flush(current, chunks);
}

void Supertonic3TextChunker::packCommas(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
  std::string current;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string part = trimmed(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    if (length(part) > maxLen) {
      flush(current, chunks);
      current.clear();
      packWords(part, maxLen, chunks);
    } else if (current.empty()) {
      current = std::move(part);
    } else if (length(current) + length(part) + 2 <= maxLen) {
      current += ", " + part;
    } else {
      chunks.push_back(std::move(current));
      current = std::move(part);
    }
  }
  flush(current, chunks);
}

void Supertonic3TextChunker::packWords(std::string_view text, int maxLen, std::vector<std::string>& chunks) {
  std::optional<foundation::UnicodeRegex> words = foundation::UnicodeRegex::compile("\\S+");
  if (!words) return;
  std::string current;
  for (const foundation::UnicodeRegex::Match& match : words->matches(text)) {
    std::string word(text.substr(match.begin, match.end - match.begin));
    if (current.empty()) {
      current = std::move(word);
    } else if (length(current) + length(word) + 1 <= maxLen) {
      current += " " + word;
    } else {
      chunks.push_back(std::move(current));
      current = std::move(word);
    }
  }
  flush(current, chunks);
}

}  // namespace aurelo
