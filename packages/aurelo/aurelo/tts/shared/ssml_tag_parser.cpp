#include "aurelo/tts/shared/ssml_tag_parser.h"

#include <algorithm>

#include "aurelo/tts/shared/tts_text_support.h"

namespace aurelo {
namespace {


struct Patterns {
  std::unique_ptr<icu::RegexPattern> phoneme = ttstext::compilePattern(
      "<phoneme\\s+([^>]+)>([^<]*)</phoneme>", UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> sub =
      ttstext::compilePattern("<sub\\s+([^>]+)>([^<]*)</sub>", UREGEX_CASE_INSENSITIVE);
  std::unique_ptr<icu::RegexPattern> sayAs =
      ttstext::compilePattern("<say-as\\s+([^>]+)>([^<]*)</say-as>", UREGEX_CASE_INSENSITIVE);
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

size_t utf8Offset(const icu::UnicodeString& text, int32_t utf16Offset) {
  return ttstext::toUTF8(text.tempSubString(0, utf16Offset)).size();
}

template <typename Make>
void collect(const icu::RegexPattern& pattern, const icu::UnicodeString& text, std::vector<SSMLParsedTag>& tags,
             Make make) {
  for (const ttstext::RegexMatch& match : ttstext::allMatches(pattern, text)) {
    if (match.starts.size() < 3 || match.starts[1] < 0 || match.starts[2] < 0) continue;
    const icu::UnicodeString attributes = match.group(text, 1);
    std::optional<SSMLParsedTag::TagType> type = make(attributes, ttstext::toUTF8(match.group(text, 2)));
    if (!type) continue;
    tags.push_back({std::move(*type), {utf8Offset(text, match.starts[0]), utf8Offset(text, match.ends[0])}});
  }
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(const std::string& text) {
  const Patterns& p = patterns();
  const icu::UnicodeString input = ttstext::toUnicode(text);
  std::vector<SSMLParsedTag> tags;
  collect(*p.phoneme, input, tags,
          [&](const icu::UnicodeString& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
            auto ph = attribute(*p.ph, attributes);
            if (!ph) return std::nullopt;
            return SSMLParsedTag::Phoneme{attribute(*p.alphabet, attributes).value_or("ipa"), *ph,
                                          std::move(content)};
          });
  collect(*p.sub, input, tags,
          [&](const icu::UnicodeString& attributes, std::string content) -> std::optional<SSMLParsedTag::TagType> {
            auto alias = attribute(*p.alias, attributes);
            if (!alias) return std::nullopt;
            return SSMLParsedTag::Sub{*alias, std::move(content)};
          });
  collect(*p.sayAs, input, tags,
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
