/*
 * Converts recognition values to and from JSON and groups token timings into words. Reading goes
 * through the small helpers at the top, which look a key up, check its kind and throw a JSONError
 * naming it; the fromJSON methods call them member by member, and ASRResult hands nested values to
 * the fromJSON of their own type. Writing mirrors this with the same key names, so a key renamed
 * on one side must be renamed on the other. Nothing here keeps state between calls apart from the
 * default settings.
 */
#include "aurelo/asr/asr_types.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

using foundation::JSONArray;
using foundation::JSONError;
using foundation::JSONObject;
using foundation::JSONValue;

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

// Returns a reference into json, so the result must not outlive it. A key holding null counts as
// present here and is turned down later by the caller's kind check.
const JSONValue& required(const JSONValue& json, const char* key) {
  const JSONValue* value = json.member(key);
  if (!value) throw JSONError(std::string("No value associated with key \"") + key + "\".");
  return *value;
}

// Accepts both JSON number forms, because a whole value such as 2 may be parsed as an integer even
// where seconds are expected.
double number(const JSONValue& json, const char* key) {
  const JSONValue& value = required(json, key);
  if (const double* d = value.asDouble()) return *d;
  if (const std::int64_t* i = value.asInt()) return static_cast<double>(*i);
  throw JSONError(std::string("Expected a number for key \"") + key + "\".");
}

std::int64_t integer(const JSONValue& json, const char* key) {
  const JSONValue& value = required(json, key);
  if (const std::int64_t* i = value.asInt()) return *i;
  // A double passes only if it is whole: 3.0 gives 3, 3.5 throws. The bound lies just under 2^63
  // (about 9.223e18), which keeps the cast defined; it also stops infinity, which equals its own
  // trunc, while NaN fails the equality.
  if (const double* d = value.asDouble(); d && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
    return static_cast<std::int64_t>(*d);
  throw JSONError(std::string("Expected an integer for key \"") + key + "\".");
}

std::string readText(const JSONValue& json, const char* key) {
  const JSONValue& value = required(json, key);
  if (const std::string* s = value.asString()) return *s;
  throw JSONError(std::string("Expected a string for key \"") + key + "\".");
}

// Called before any member is read, so a value of the wrong kind is reported as such and not as a
// missing key.
void requireObject(const JSONValue& json, const char* what) {
  if (!json.asObject()) throw JSONError(std::string("Expected an object for ") + what + ".");
}

// The optional member `key`, or null when missing or null.
const JSONValue* optionalMember(const JSONValue& json, const char* key) {
  const JSONValue* value = json.member(key);
  return value && !value->isNull() ? value : nullptr;
}

// Takes the value already looked up; key serves only the error text.
const JSONArray& array(const JSONValue& value, const char* key) {
  if (const JSONArray* a = value.asArray()) return *a;
  throw JSONError(std::string("Expected an array for key \"") + key + "\".");
}

// All or nothing: a single element that is not a string throws, and no partial list is returned.
// An empty array gives an empty list.
std::vector<std::string> strings(const JSONValue& value, const char* key) {
  std::vector<std::string> out;
  for (const JSONValue& element : array(value, key)) {
    const std::string* s = element.asString();
    if (!s) throw JSONError(std::string("Expected strings in \"") + key + "\".");
    out.push_back(*s);
  }
  return out;
}

JSONValue stringArray(const std::vector<std::string>& values) {
  JSONArray out;
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

bool startsWord(std::string_view token) {
  return token.starts_with(kWordBoundary) || token.starts_with(' ');
}

}  // namespace

// The floor on concurrency applies only here: 0 and -3 both become 1, but a later assignment to
// the public member is stored unchanged. Inside the parentheses the names mean the parameters, not
// the members they initialise.
ASRConfig::ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                     std::int64_t parallelChunkConcurrency, bool streamingEnabled,
                     std::int64_t streamingThreshold, bool melChunkContext,
                     bool dualDecodeArbitration)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max<std::int64_t>(parallelChunkConcurrency, 1)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContext(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration) {}

// A function-local static is initialised once even when several threads make the first call, and
// the reference stays valid until the program's static objects are destroyed.
const ASRConfig& ASRConfig::defaults() {
  static const ASRConfig config{};
  return config;
}

JSONValue TokenTiming::toJSON() const {
  return JSONObject{{"token", token},
                    {"tokenId", tokenId},
                    {"startTime", startTime},
                    {"endTime", endTime},
                    {"confidence", static_cast<double>(confidence)}};
}

TokenTiming TokenTiming::fromJSON(const JSONValue& json) {
  requireObject(json, "a token timing");
  // Braced initialisers run in order, so with several bad keys the first one listed here is the
  // one named: {"token":"x"} fails on tokenId.
  return TokenTiming{.token = readText(json, "token"),
                     .tokenId = integer(json, "tokenId"),
                     .startTime = number(json, "startTime"),
                     .endTime = number(json, "endTime"),
                     .confidence = static_cast<float>(number(json, "confidence"))};
}

JSONValue WordTiming::toJSON() const {
  return JSONObject{{"word", word}, {"startTime", startTime}, {"endTime", endTime}};
}

WordTiming WordTiming::fromJSON(const JSONValue& json) {
  requireObject(json, "a word timing");
  return WordTiming{.word = readText(json, "word"),
                    .startTime = number(json, "startTime"),
                    .endTime = number(json, "endTime")};
}

ASRResult ASRResult::withRescoring(std::string newText,
                                   std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  // Copies the whole result first, so members added later are carried over without a change here.
  // Passing nullopt clears a term list; it does not keep the old one.
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

JSONValue ASRResult::toJSON() const {
  JSONObject out{{"text", text},
                 {"confidence", static_cast<double>(confidence)},
                 {"duration", duration},
                 {"processingTime", processingTime}};
  // Tests presence, not emptiness: an empty list is written as [] and reads back as present, while
  // an absent one leaves no key.
  if (tokenTimings) {
    JSONArray timings;
    for (const TokenTiming& timing : *tokenTimings) timings.push_back(timing.toJSON());
    out["tokenTimings"] = std::move(timings);
  }
  if (performanceMetrics) out["performanceMetrics"] = performanceMetrics->toJSON();
  if (ctcDetectedTerms) out["ctcDetectedTerms"] = stringArray(*ctcDetectedTerms);
  if (ctcAppliedTerms) out["ctcAppliedTerms"] = stringArray(*ctcAppliedTerms);
  return out;
}

ASRResult ASRResult::fromJSON(const JSONValue& json) {
  requireObject(json, "a recognition result");
  ASRResult result{.text = readText(json, "text"),
                   .confidence = static_cast<float>(number(json, "confidence")),
                   .duration = number(json, "duration"),
                   .processingTime = number(json, "processingTime")};
  if (const JSONValue* timings = optionalMember(json, "tokenTimings")) {
    // Makes the list present before the loop, so that an empty array reads as an empty list and
    // not as absent.
    result.tokenTimings.emplace();
    for (const JSONValue& timing : array(*timings, "tokenTimings"))
      result.tokenTimings->push_back(TokenTiming::fromJSON(timing));
  }
  if (const JSONValue* metrics = optionalMember(json, "performanceMetrics"))
    result.performanceMetrics = ASRPerformanceMetrics::fromJSON(*metrics);
  if (const JSONValue* terms = optionalMember(json, "ctcDetectedTerms"))
    result.ctcDetectedTerms = strings(*terms, "ctcDetectedTerms");
  if (const JSONValue* terms = optionalMember(json, "ctcAppliedTerms"))
    result.ctcAppliedTerms = strings(*terms, "ctcAppliedTerms");
  return result;
}

// Keeps one open word in current, with its start and end, and emits it when the next word starts.
// For " hel" 0-1, "lo" 1-2, " world" 2-3 the second token extends the first word to 2, the third
// emits "hello" 0-2, and the final flush emits "world" 2-3.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::string current;
  double start = 0;
  double end = 0;
  // Captures by reference, so it must run before start and end are overwritten for the next word.
  auto emitCurrent = [&] {
    if (current.empty()) return;
    std::string word = foundation::trimmingWhitespace(current);
    // Text made only of white space is dropped together with its times.
    if (!word.empty())
      words.push_back(WordTiming{.word = std::move(word), .startTime = start, .endTime = end});
  };
  for (const TokenTiming& timing : tokenTimings) {
    std::string_view token = timing.token;
    // Skipped before end is touched, so a blank from 1 to 5 inside a word does not stretch that
    // word.
    if (token.empty() || token == "<blank>" || token == "<pad>") continue;
    // An unmarked token continues a word only if one has text. At the start of the input, or after
    // a lone mark, it opens a new word with its own start time.
    if (!startsWord(token) && !current.empty()) {
      current += token;
      end = timing.endTime;
      continue;
    }
    emitCurrent();
    // Removes a single marker; further leading white space is left for the trim in emitCurrent.
    if (token.starts_with(kWordBoundary))
      token.remove_prefix(kWordBoundary.size());
    else if (token.starts_with(' '))
      token.remove_prefix(1);
    current = std::string(token);
    start = timing.startTime;
    end = timing.endTime;
  }
  // No later token closes the last word, so it is emitted here.
  emitCurrent();
  return words;
}

}  // namespace aurelo
