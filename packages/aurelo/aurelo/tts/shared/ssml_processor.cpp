#include "aurelo/tts/shared/ssml_processor.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "aurelo/tts/shared/say_as_interpreter.h"
#include "aurelo/tts/shared/ssml_tag_parser.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_trimming.h"
#include "foundation/unicode.h"
#include "foundation/text_units.h"

namespace aurelo {
namespace {

// U+0027, U+02BC, U+201B, U+2035, U+2032.
bool isPhoneticApostrophe(const std::string& character) {
  return character == "'" || character == "\u02BC" || character == "\u201B" || character == "\u2035" ||
         character == "\u2032";
}

// Words that end before `index` (a word still open there is not counted).
int countWordsBeforeIndex(const std::string& text, size_t index) {
  int count = 0;
  bool inWord = false;
  for (const std::string& character : ttstext::characters(std::string_view(text).substr(0, index))) {
    if (ttstext::isLetter(character) || ttstext::isNumber(character) || isPhoneticApostrophe(character) ||
        ttstext::isEmoji(character)) {
      inWord = true;
    } else if (inWord) {
      ++count;
      inWord = false;
    }
  }
  return count;
}

std::vector<std::string> tokenizePhonemes(const std::string& ph) {
  const std::string trimmed = foundation::trimmingWhitespace(ph);
  if (trimmed.find(' ') == std::string::npos) return {trimmed};
  return ttstext::splitDroppingEmpty(trimmed, ' ');
}

std::vector<std::string> scalarTexts(const std::string& text) {
  std::vector<std::string> out;
  for (char32_t scalar : foundation::unicodeScalars(text)) {
    out.push_back(ttstext::toUTF8(icu::UnicodeString(static_cast<UChar32>(scalar))));
  }
  return out;
}

}  // namespace

SSMLProcessingResult SSMLProcessor::process(const std::string& text) {
  if (text.find('<') == std::string::npos) return {text, {}};
  // Tag ranges are byte offsets into well-formed text.
  std::string working = foundation::repairUTF8(text);
  std::vector<TtsPhoneticOverride> overrides;
  // Where each override's word starts in the working text; moved along as
  // the elements before it are replaced.
  std::vector<size_t> wordStarts;
  // Last element first, so every range still points into the working text.
  for (const SSMLParsedTag& tag : SSMLTagParser::parse(working)) {
    const size_t begin = tag.range.lowerBound;
    const size_t length = tag.range.upperBound - tag.range.lowerBound;
    std::string replacement;
    std::optional<TtsPhoneticOverride> override;
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
      replacement = sub->alias;
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
      replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
    } else if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
      replacement = phoneme->content;
      override = TtsPhoneticOverride{0, tokenizePhonemes(phoneme->ph), scalarTexts(phoneme->ph), phoneme->ph,
                                     foundation::trimmingWhitespace(phoneme->content)};
    }
    working.replace(begin, length, replacement);
    // The overrides made so far all lie after this element.
    for (size_t& start : wordStarts) start = start - length + replacement.size();
    if (override) {
      overrides.push_back(std::move(*override));
      wordStarts.push_back(begin);
    }
  }
  // Words are counted in the finished text, so the markup of elements before
  // an override never counts as words.
  for (size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = countWordsBeforeIndex(working, wordStarts[i]);
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  return {std::move(working), std::move(overrides)};
}

}  // namespace aurelo
