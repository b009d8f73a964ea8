#include "aurelo/tts/shared/ssml_tag_parser.h"

#include <unicode/utf8.h>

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

// UTF-16 positions of one text as UTF-8 byte offsets, walked forward only so
// that a text with many elements is not converted again for each of them.
class Utf8Offsets {
 public:
  explicit Utf8Offsets(const icu::UnicodeString& text) : text_(text) {}

  // Positions must not go backwards between calls.
  size_t at(int32_t utf16) {
    while (unit_ < utf16) {
      bytes_ += U8_LENGTH(text_.char32At(unit_));
      unit_ = text_.moveIndex32(unit_, 1);
    }
    return bytes_;
  }

 private:
  const icu::UnicodeString& text_;
  int32_t unit_ = 0;
  size_t bytes_ = 0;
};

template <typename Make>
void collect(const foundation::LinearRegex& pattern, const icu::UnicodeString& text, std::vector<SSMLParsedTag>& tags,
             Make make) {
  Utf8Offsets offsets(text);  // matches come in text order
  for (const ttstext::RegexMatch& match : ttstext::allMatches(pattern, text)) {
    if (match.starts.size() < 3 || match.starts[1] < 0 || match.starts[2] < 0) continue;
    const icu::UnicodeString attributes = match.group(text, 1);
    std::optional<SSMLParsedTag::TagType> type = make(attributes, ttstext::toUTF8(match.group(text, 2)));
    if (!type) continue;
    const size_t lower = offsets.at(match.starts[0]);
    tags.push_back({std::move(*type), {lower, offsets.at(match.ends[0])}});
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
