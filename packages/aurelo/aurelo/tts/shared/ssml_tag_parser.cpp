#include "aurelo/tts/shared/ssml_tag_parser.h"

#include <algorithm>

#include "aurelo/tts/shared/tts_text_support.h"

namespace aurelo {
namespace {


// The elements are found in linear time: an opener that never reaches ">"
// would make a backtracking search rescan the rest of the text from every
// one of them. An attribute pattern reads one element's attributes, and
// each of its tries ends at the next quote or non-blank, so it stays linear.
struct Patterns {
  std::unique_ptr<foundation::LinearRegex> phoneme =
      ttstext::compileLinearPattern("<phoneme\\s+([^>]+)>([^<]*)</phoneme>", true);
  std::unique_ptr<foundation::LinearRegex> sub = ttstext::compileLinearPattern("<sub\\s+([^>]+)>([^<]*)</sub>", true);
  std::unique_ptr<foundation::LinearRegex> sayAs =
      ttstext::compileLinearPattern("<say-as\\s+([^>]+)>([^<]*)</say-as>", true);
  std::unique_ptr<icu::RegexPattern> ph =
      ttstext::compilePattern("\\bph\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> alphabet =
      ttstext::compilePattern("\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> alias =
      ttstext::compilePattern("\\balias\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> interpretAs =
      ttstext::compilePattern("\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> format =
      ttstext::compilePattern("\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", UREGEX_CASE_INSENSITIVE);
};

const Patterns& patterns() {
  static const Patterns instance;
  return instance;
}

// The value of the first match of an attribute pattern.
std::optional<std::string> attribute(const icu::RegexPattern& pattern, const icu::UnicodeString& attributes) {
  std::vector<ttstext::RegexMatch> matches = ttstext::allMatches(pattern, attributes);
  if (matches.empty()) return std::nullopt;
  return ttstext::toUTF8(matches.front().group(attributes, 1));
}

// The elements of one kind, matched over the UTF-8 text itself, so their
// ranges are its byte offsets.
template <typename Make>
void collect(const foundation::LinearRegex& pattern, const std::string& text, std::vector<SSMLParsedTag>& tags,
             Make make) {
  for (const foundation::LinearRegex::Match& match : pattern.matches(text)) {
    if (match.groups.size() < 2 || !match.groups[0] || !match.groups[1]) continue;
    const auto group = [&](const foundation::LinearRegex::Range& range) {
      return text.substr(range.begin, range.end - range.begin);
    };
    const icu::UnicodeString attributes = ttstext::toUnicode(group(*match.groups[0]));
    std::optional<SSMLParsedTag::TagType> type = make(attributes, group(*match.groups[1]));
    if (!type) continue;
    tags.push_back({std::move(*type), {match.begin, match.end}});
  }
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(const std::string& text) {
  const Patterns& p = patterns();
  std::vector<SSMLParsedTag> tags;
  collect(*p.phoneme, text, tags,
          [&](const icu::UnicodeString& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
            auto ph = attribute(*p.ph, attributes);
            if (!ph) return std::nullopt;
            return SSMLParsedTag::Phoneme{attribute(*p.alphabet, attributes).value_or("ipa"), *ph,
                                          std::move(content)};
          });
  collect(*p.sub, text, tags,
          [&](const icu::UnicodeString& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
            auto alias = attribute(*p.alias, attributes);
            if (!alias) return std::nullopt;
            return SSMLParsedTag::Sub{*alias, std::move(content)};
          });
  collect(*p.sayAs, text, tags,
          [&](const icu::UnicodeString& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
            auto interpretAs = attribute(*p.interpretAs, attributes);
            if (!interpretAs) return std::nullopt;
            return SSMLParsedTag::SayAs{*interpretAs, attribute(*p.format, attributes), std::move(content)};
          });
  std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
    return a.range.lowerBound > b.range.lowerBound;
  });
  return tags;
}

}  // namespace aurelo
