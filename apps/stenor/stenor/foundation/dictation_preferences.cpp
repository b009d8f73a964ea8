/*
 * Converts dictation settings between a plain struct and a JSON document, and applies them to a
 * language choice and to transcript text. Reading goes from loadPersisted through the state-file
 * loader, with isValid as the acceptance test, and load falls back to defaults. Writing goes from
 * persist through the same isValid test and toJSON. One text table per enumeration serves both
 * directions, so a stored text and its parsed case can't drift apart.
 */
#include "stenor/foundation/dictation_preferences.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/file_io.h"
#include "foundation/locale_language.h"
#include "foundation/text_trimming.h"
#include "foundation/unicode_regex.h"
#include "stenor/foundation/native_state_file.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using P = DictationPreferences;

const char* const kFile = "dictation-preferences.json";

// The views point at string literals, so what storedText returns stays valid for the life of the
// program.
template <class E>
using TextTable = std::pair<E, std::string_view>;

constexpr TextTable<P::Cleanup> kCleanupTexts[] = {{P::Cleanup::autoMode, "auto"},
                                                   {P::Cleanup::off, "off"},
                                                   {P::Cleanup::light, "light"},
                                                   {P::Cleanup::balanced, "balanced"},
                                                   {P::Cleanup::smart, "smart"}};
constexpr TextTable<P::Formatting> kFormattingTexts[] = {{P::Formatting::singleParagraph, "single-paragraph"},
                                                         {P::Formatting::preserve, "preserve"}};
constexpr TextTable<P::Output> kOutputTexts[] = {{P::Output::paste, "paste"}, {P::Output::copy, "copy"}};
constexpr TextTable<P::Memory> kMemoryTexts[] = {{P::Memory::release, "release"}, {P::Memory::warm, "warm"}};

// A linear search over a few entries. A value with no table row gives an empty view, so a new
// enumerator needs a row here to be stored and read back.
template <class E, size_t N>
std::string_view textOf(const TextTable<E> (&table)[N], E value) {
  for (const auto& [e, text] : table)
    if (e == value) return text;
  return {};
}

// The match is exact and case-sensitive: "light" is found, "Light" gives nullopt.
template <class E, size_t N>
std::optional<E> caseOf(const TextTable<E> (&table)[N], std::string_view text) {
  for (const auto& [e, t] : table)
    if (t == text) return e;
  return std::nullopt;
}

// An enumeration key: absent or null keeps `fallback`, an unknown text fails.
template <class E, size_t N>
E decodeCase(const JSONObject& o, const char* key, const TextTable<E> (&table)[N], E fallback) {
  const auto text = decoding::optionalString(o, key);
  if (!text) return fallback;
  if (auto value = caseOf(table, *text)) return *value;
  throw DecodingError(key, "\"" + *text + "\" is not one of its values");
}

// Sizes count bytes. The explicit ASCII ranges keep the result independent of the C locale and
// refuse every byte of a multi-byte UTF-8 character. With lowerOnly, digits are refused as well as
// capitals.
bool isLanguageSubtag(std::string_view s, size_t minimum, size_t maximum, bool lowerOnly) {
  if (s.size() < minimum || s.size() > maximum) return false;
  return std::all_of(s.begin(), s.end(), [lowerOnly](char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (lowerOnly) return false;
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

std::string_view storedText(P::Cleanup value) { return textOf(kCleanupTexts, value); }
std::string_view storedText(P::Formatting value) { return textOf(kFormattingTexts, value); }
std::string_view storedText(P::Output value) { return textOf(kOutputTexts, value); }
std::string_view storedText(P::Memory value) { return textOf(kMemoryTexts, value); }
std::optional<P::Cleanup> cleanupFromText(std::string_view t) { return caseOf(kCleanupTexts, t); }
std::optional<P::Formatting> formattingFromText(std::string_view t) { return caseOf(kFormattingTexts, t); }
std::optional<P::Output> outputFromText(std::string_view t) { return caseOf(kOutputTexts, t); }
std::optional<P::Memory> memoryFromText(std::string_view t) { return caseOf(kMemoryTexts, t); }

JSONValue DictationPreferences::toJSON() const {
  return JSONObject{{"cleanup", std::string(storedText(cleanup))},
                    {"formatting", std::string(storedText(formatting))},
                    {"output", std::string(storedText(output))},
                    {"memory", std::string(storedText(memory))},
                    {"idleSeconds", idleSeconds},
                    {"showMenuBarIcon", showMenuBarIcon},
                    {"maxRecordingSeconds", maxRecordingSeconds},
                    {"language", language}};
}

DictationPreferences DictationPreferences::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "DictationPreferences");
  // A default-constructed value supplies every fallback, so the member initializers are the one
  // place where defaults are set.
  const P defaults;
  P p;
  p.cleanup = decodeCase(o, "cleanup", kCleanupTexts, defaults.cleanup);
  p.formatting = decodeCase(o, "formatting", kFormattingTexts, defaults.formatting);
  p.output = decodeCase(o, "output", kOutputTexts, defaults.output);
  p.memory = decodeCase(o, "memory", kMemoryTexts, defaults.memory);
  // Only the type is checked here, not the permitted set: an idleSeconds of 120 decodes without
  // error and is left for isValid to refuse.
  p.idleSeconds = decoding::optionalInt(o, "idleSeconds").value_or(defaults.idleSeconds);
  p.showMenuBarIcon = decoding::optionalBool(o, "showMenuBarIcon").value_or(defaults.showMenuBarIcon);
  p.maxRecordingSeconds = decoding::optionalInt(o, "maxRecordingSeconds").value_or(defaults.maxRecordingSeconds);
  p.language = decoding::optionalString(o, "language").value_or(defaults.language);
  return p;
}

DictationPreferences DictationPreferences::load(const std::optional<fs::path>& statusDir) {
  return loadPersisted(statusDir).value_or(P{});
}

std::optional<DictationPreferences> DictationPreferences::loadPersisted(const std::optional<fs::path>& statusDir) {
  if (!statusDir) return std::nullopt;
  // The predicate catches what decoding lets through, such as numbers outside the permitted sets
  // or a malformed language tag.
  return NativeStateFile::load<P>(*statusDir / kFile, "Dictation preferences", 0, "schemaVersion", {},
                                  [](const P& p) { return p.isValid(); }, std::chrono::system_clock::now());
}

void DictationPreferences::persist(const std::optional<fs::path>& statusDir) const {
  // Checking before touching the disk means a refused save creates no directory and leaves the
  // stored document as it was. It also keeps out values that loadPersisted would turn down later.
  if (!isValid() || !statusDir)
    throw SpikeError::socketFailed("Invalid dictation preferences or missing native store.");
  foundation::createDirectories(*statusDir);
  foundation::writeFileAtomically(*statusDir / kFile, foundation::writeJSON(toJSON()));
}

bool DictationPreferences::isValid() const {
  // These are sets of exact values, not ranges: 300 passes, while 301 or 120 does not.
  const bool idleOk = idleSeconds == 60 || idleSeconds == 300 || idleSeconds == 900;
  const bool maxOk = maxRecordingSeconds == 300 || maxRecordingSeconds == 600 || maxRecordingSeconds == 1200 ||
                     maxRecordingSeconds == 1800;
  return idleOk && maxOk && isValidLanguage(language);
}

bool DictationPreferences::isValidLanguage(std::string_view language) {
  // Both words need this early exit, because as primary tags of four and six letters they would
  // exceed the limit of three below.
  if (language == "auto" || language == "system") return true;
  // A lower-case primary tag of two or three letters, then subtags of two to
  // eight letters or digits, each after one hyphen.
  size_t start = 0;
  // For "zh-Hant-TW" the parts are "zh", "Hant" and "TW", starting at 0, 3 and 8, and the last has
  // no hyphen after it, which ends the loop with true. An empty text, a doubled hyphen or a
  // trailing one yields an empty part, which fails the minimum length. With "en-", start becomes
  // 3, equal to the size, which substr still accepts.
  for (bool primary = true;; primary = false) {
    const size_t hyphen = language.find('-', start);
    const std::string_view part =
        language.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start);
    const bool ok = primary ? isLanguageSubtag(part, 2, 3, /*lowerOnly=*/true)
                            : isLanguageSubtag(part, 2, 8, /*lowerOnly=*/false);
    if (!ok) return false;
    if (hyphen == std::string_view::npos) return true;
    start = hyphen + 1;
  }
}

// An empty preferred list under "system" ends like "auto", with no code. A system entry and an
// explicit tag both pass through the same reduction to a language code.
std::optional<std::string> DictationPreferences::resolvedLanguageCode(
    const std::vector<std::string>& preferredLanguages) const {
  std::string taken;
  if (language == "system") {
    if (preferredLanguages.empty()) return std::nullopt;
    taken = preferredLanguages.front();
  } else if (language == "auto") {
    return std::nullopt;
  } else {
    taken = language;
  }
  return foundation::localeLanguageCode(taken);
}

std::string DictationPreferences::format(std::string_view text) const {
  // Trimming comes first so that white space at the ends is not turned into a single leading or
  // trailing space. In singleParagraph mode, " a\n\nb " becomes "a\n\nb" and then "a b".
  const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(text);
  // This mode returns before the replacement, so inner line breaks and repeated spaces survive.
  if (formatting == Formatting::preserve) return trimmed;
  // The pattern is compiled once, on the first call that gets this far, and reused afterwards.
  // Initialization of a static local is thread-safe in C++.
  static const auto whitespaceRuns = foundation::UnicodeRegex::compile("\\s+");
  return whitespaceRuns->replacingMatches(trimmed, " ");
}

}  // namespace stenor
