// DictationPipeline::applyVocabulary: the store's phrases and aliases
// replaced by their phrase, through one combined pattern per dictation.
#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"
#include "foundation/unicode_regex.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/store/local_store.h"

namespace stenor {
namespace {

constexpr std::int64_t kVocabularyRowLimit = 200;

// From a lower-cased phrase or alias to the phrase that replaces it.
using VocabularyMap = std::map<std::string, std::string>;

// Rows come newest first, so a key claimed by several rows ends with the
// least recently updated one.
VocabularyMap vocabularyMap(const JSONArray& rows) {
  VocabularyMap map;
  for (const JSONValue& row : rows) {
    const JSONValue* enabled = row.member("enabled");
    const JSONValue* phrase = row.member("phrase");
    const JSONValue* aliases = row.member("aliases");
    if (!row.asObject() || !enabled || !enabled->asBool() || !*enabled->asBool() || !phrase ||
        !phrase->asString() || !aliases || !aliases->asArray())
      continue;
    std::vector<std::string> keys{*phrase->asString()};
    for (const JSONValue& alias : *aliases->asArray())
      if (alias.asString()) keys.push_back(*alias.asString());
    for (const std::string& key : keys)
      if (!key.empty()) map[foundation::lowercased(key)] = *phrase->asString();
  }
  return map;
}

// `literal` with every pattern metacharacter escaped.
std::string escapedPattern(std::string_view literal) {
  constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}-#&~";
  std::string out;
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// One alternation of all keys, longest first, matching only where no letter,
// digit or underscore touches either end.
std::string combinedPattern(const VocabularyMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return foundation::graphemeCount(a) > foundation::graphemeCount(b);
  });
  std::string pattern = R"((?<![\p{L}\p{N}_])(?:)";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += escapedPattern(keys[i]);
  }
  return pattern + R"()(?![\p{L}\p{N}_]))";
}

}  // namespace

std::string DictationPipeline::applyVocabulary(const std::string& text,
                                               const std::optional<std::filesystem::path>& storeDB) {
  if (!storeDB) return text;
  const JSONArray rows = LocalStore(*storeDB).vocabularyRows(kVocabularyRowLimit);
  const VocabularyMap map = vocabularyMap(rows);
  if (map.empty()) return text;
  const auto regex =
      foundation::UnicodeRegex::compile(combinedPattern(map), foundation::UnicodeRegex::Options::caseInsensitive);
  if (!regex)
    throw foundation::PlatformError(foundation::domains::kSystem, 2048,
                                    "The vocabulary pattern could not be compiled.");
  const std::string source = foundation::isValidUTF8(text) ? text : foundation::repairUTF8(text);
  // Built front to back: replacing in place would move the whole tail once
  // for every match.
  std::string result;
  result.reserve(source.size());
  size_t copied = 0;
  for (const auto& match : regex->matches(source)) {
    const auto found = map.find(foundation::lowercased(source.substr(match.begin, match.end - match.begin)));
    if (found == map.end()) continue;  // kept: copied with the text after it
    result.append(source, copied, match.begin - copied).append(found->second);
    copied = match.end;
  }
  return result.append(source, copied);
}

}  // namespace stenor
