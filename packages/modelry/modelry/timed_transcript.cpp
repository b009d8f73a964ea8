/*
 * Builds transcripts with a start and end in milliseconds for each word, either from a
 * recogniser's token JSON or from the document that encode() writes. whisperJSON() and decode()
 * share parseDocument(). whisperJSON() then merges tokens into words through readToken() and
 * WordBuilder, and ends in the constructor that runs validate(), so incomplete times or words that
 * do not match the text give no object. Malformed JSON and wrongly shaped stored documents raise
 * JSON errors; missing or impossible times raise TimingError.
 */
#include "modelry/timed_transcript.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/json_fault.h"
#include "foundation/text_trimming.h"
#include "foundation/unicode.h"

namespace modelry {
namespace {

using nlohmann::json;
using Incomplete = TimedTranscript::TimingError;

// Walks `text` code point by code point; `keep` decides what stays.
template <typename Keep>
std::string filterCodePoints(std::string_view text, Keep keep) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves past at least one byte and yields a negative value for ill-formed UTF-8. Such
    // bytes are kept as they are, so a comparison of filtered texts still sees them.
    if (c < 0 || keep(c)) out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

// Follows the Unicode White_Space property, so a no-break space counts too.
bool isWhitespace(UChar32 c) { return u_isUWhiteSpace(c); }

// Every whitespace character removed.
std::string compact(std::string_view text) {
  return filterCodePoints(text, [](UChar32 c) { return !isWhitespace(c); });
}

std::string trimmed(std::string_view text) { return foundation::trimmingWhitespaceAndNewlines(text); }

// Decides where a word begins; empty text and an ill-formed first character count as no
// whitespace.
bool startsWithWhitespace(std::string_view text) {
  if (text.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && isWhitespace(c);
}

// Matches marker tokens such as "[_x]", while "[x]" stays ordinary text.
bool isSpecialToken(std::string_view text) {
  return text.size() >= 3 && text.substr(0, 2) == "[_" && text.back() == ']';
}

// Compares the exact stored type, which suits the strings and arrays asked for here. It would not
// suit integers, since the library stores non-negative ones under a type of their own. The result
// refers into the given object, which must outlive it.
const json& requireObjectMember(const json& object, const char* key, json::value_t type) {
  auto it = object.find(key);
  if (it == object.end() || it->type() != type) throw Incomplete();
  return *it;
}

// Joins tokens into words: " Hel" at 0 to 100 followed by "lo" at 100 to 250 becomes "Hello" at 0
// to 250. It appends to a vector it does not own.
struct WordBuilder {
  std::vector<TranscribedWord>& words;
  bool open = false;
  TranscribedWord current;

  // Has to be called once more after the last token, or the word still open would be lost. With no
  // open word it does nothing.
  void emit() {
    if (open) words.push_back(current);
    open = false;
  }
  void add(const std::string& raw, int64_t from, int64_t to) {
    // The first token opens a word even without leading whitespace.
    if (!open || startsWithWhitespace(raw)) {
      emit();
      current = {trimmed(raw), from, to};
      open = true;
    } else {
      current.text += trimmed(raw);
      // The maximum keeps the end from moving back when a later token ends before an earlier one.
      current.endMs = std::max(current.endMs, to);
    }
  }
};

void readToken(const json& token, WordBuilder& builder) {
  if (!token.is_object() || token.empty()) throw Incomplete();
  const std::string raw = requireObjectMember(token, "text", json::value_t::string).get<std::string>();
  // Comes before the offsets are read, so marker and blank tokens may lack times without spoiling
  // the transcript.
  if (isSpecialToken(raw) || trimmed(raw).empty()) return;
  auto offsets = token.find("offsets");
  if (offsets == token.end() || !offsets->is_object()) throw Incomplete();
  // Looks at every member of the offsets, not just the two used below; a fraction such as 1.5 is
  // refused instead of being cut to 1.
  for (const auto& value : *offsets)
    if (!value.is_number_integer()) throw Incomplete();
  auto from = offsets->find("from");
  auto to = offsets->find("to");
  if (from == offsets->end() || to == offsets->end()) throw Incomplete();
  const auto fromMs = from->get<int64_t>();
  const auto toMs = to->get<int64_t>();
  // Equal times are allowed, so a token may last 0 ms.
  if (fromMs < 0 || toMs < fromMs) throw Incomplete();
  builder.add(raw, fromMs, toMs);
}

json parseDocument(std::string_view bytes) {
  // parse_error derives from the library's general exception, so its handler must come first or
  // the byte position would be lost.
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::parse_error& e) {
    throw foundation::jsonReadError(bytes, e.byte > 0 ? e.byte - 1 : 0);  // e.byte counts from 1
  } catch (const json::exception&) {
    throw foundation::jsonReadError(bytes, std::nullopt);  // past the syntax, only a number beyond a double's range
  }
}

// The caller passes the matching type test, such as is_string. It runs before the conversion
// because get() would turn a number like 1.5 into the integer 1 without complaint.
template <typename T>
T requiredField(const json& object, const char* key, bool (json::*check)() const noexcept) {
  auto it = object.find(key);
  if (it == object.end()) throw foundation::JSONError("No value associated with key \"" + std::string(key) + "\".");
  if (!((*it).*check)()) throw foundation::JSONError("Expected a different type for key \"" + std::string(key) + "\".");
  return it->get<T>();
}

}  // namespace

std::string TimedTranscript::TimingError::description() const {
  return "Recognition did not provide complete word timestamps. The recording was kept; speaker "
         "assignments were not guessed.";
}

TimedTranscript::TimedTranscript(std::string text, std::vector<TranscribedWord> words)
    : schemaVersion_(1), text_(std::move(text)), words_(std::move(words)) {
  validate();
}

// Requires at least one word, non-blank texts, times that do not run backwards, and words that
// spell out the full text.
void TimedTranscript::validate() const {
  if (schemaVersion_ != 1 || words_.empty()) throw TimingError();
  std::string joined;
  for (size_t i = 0; i < words_.size(); ++i) {
    const auto& word = words_[i];
    if (trimmed(word.text).empty() || word.startMs < 0 || word.endMs < word.startMs) throw TimingError();
    // Only the starts must be in order, and equal ones pass; words may overlap, as 0 to 500 and
    // 300 to 700 do.
    if (i > 0 && word.startMs < words_[i - 1].startMs) throw TimingError();
    if (i > 0) joined += ' ';
    joined += word.text;
  }
  // Whitespace is left out on both sides, so the text may break lines or space punctuation
  // differently from the words: "Hello  world" and "Hello world" both become "Helloworld".
  const std::string a = compact(text_);
  const std::string b = compact(joined);
  // Normalising is needed only when the bytes differ; it makes an accented letter equal to the
  // same letter followed by a combining accent.
  if (a != b && foundation::normalizeNFC(a) != foundation::normalizeNFC(b)) throw TimingError();
}

TimedTranscript TimedTranscript::whisperJSON(std::string_view bytes) {
  const json document = parseDocument(bytes);
  if (!document.is_object()) throw TimingError();
  const json& segments = requireObjectMember(document, "transcription", json::value_t::array);
  std::vector<TranscribedWord> words;
  std::string text;
  for (const auto& segment : segments) {
    if (!segment.is_object() || segment.empty()) throw TimingError();
    const json& tokens = requireObjectMember(segment, "tokens", json::value_t::array);
    // A new builder per segment, flushed at its end, keeps a word from running across two
    // segments.
    WordBuilder builder{words, false, {}};
    for (const auto& token : tokens) readToken(token, builder);
    builder.emit();
    // A segment without text is not refused here, but if it has words they are then absent from
    // the full text and validate() throws.
    if (auto segmentText = segment.find("text"); segmentText != segment.end() && segmentText->is_string())
      text += segmentText->get<std::string>();
  }
  return TimedTranscript(trimmed(text), std::move(words));
}

std::string TimedTranscript::encode() const {
  foundation::JSONArray wordValues;
  for (const auto& word : words_)
    wordValues.push_back(foundation::JSONObject{
        {"text", word.text}, {"startMs", word.startMs}, {"endMs", word.endMs}});
  const foundation::JSONValue document(foundation::JSONObject{
      {"schemaVersion", schemaVersion_}, {"text", text_}, {"words", std::move(wordValues)}});
  // Written on one line, with "/" escaped as "\/"; decode() reads either form.
  return foundation::writeJSON(document, {.pretty = false, .escapeSlashes = true});
}

TimedTranscript TimedTranscript::decode(std::string_view bytes) {
  const json document = parseDocument(bytes);
  if (!document.is_object()) throw foundation::JSONError("Expected to decode a dictionary.");
  // Unknown keys are ignored, while a missing or wrongly typed one is a JSONError rather than a
  // TimingError.
  const auto version = requiredField<int64_t>(document, "schemaVersion", &json::is_number_integer);
  auto text = requiredField<std::string>(document, "text", &json::is_string);
  auto it = document.find("words");
  if (it == document.end()) throw foundation::JSONError("No value associated with key \"words\".");
  if (!it->is_array()) throw foundation::JSONError("Expected a different type for key \"words\".");
  std::vector<TranscribedWord> words;
  for (const auto& word : *it) {
    if (!word.is_object()) throw foundation::JSONError("Expected to decode a word dictionary.");
    words.push_back({requiredField<std::string>(word, "text", &json::is_string),
                     requiredField<int64_t>(word, "startMs", &json::is_number_integer),
                     requiredField<int64_t>(word, "endMs", &json::is_number_integer)});
  }
  // Hands on the version found in the document instead of assuming 1.
  return TimedTranscript(version, std::move(text), std::move(words));
}

void TimedTranscript::write(const std::filesystem::path& path) const {
  // Timed words of what was said: the user's alone.
  foundation::writeFileAtomically(path, encode(), foundation::kPrivateFileMode, foundation::kPrivateFolderMode);
}

TimedTranscript TimedTranscript::read(const std::filesystem::path& path) {
  return decode(foundation::readFile(path));
}

}  // namespace modelry
