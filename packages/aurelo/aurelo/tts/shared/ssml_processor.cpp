#include "aurelo/tts/shared/ssml_processor.h"

#include <algorithm>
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

bool isWordCharacter(const std::string& character) {
  return ttstext::isLetter(character) || ttstext::isNumber(character) || isPhoneticApostrophe(character) ||
         ttstext::isEmoji(character);
}

// For each of `positions` (byte offsets, ascending), the words that end
// before it (a word still open there is not counted), in one walk of `text`.
std::vector<int> countWordsBeforePositions(const std::string& text, const std::vector<size_t>& positions) {
  std::vector<int> counts;
  if (positions.empty()) return counts;  // nothing to count for
  counts.reserve(positions.size());
  int count = 0;
  bool inWord = false;
  size_t at = 0;
  for (const std::string& character : ttstext::characters(text)) {
    // A character that starts at or after a position is not before it.
    while (counts.size() < positions.size() && positions[counts.size()] <= at) counts.push_back(count);
    if (isWordCharacter(character)) {
      inWord = true;
    } else if (inWord) {
      ++count;
      inWord = false;
    }
    at += character.size();
  }
  while (counts.size() < positions.size()) counts.push_back(count);
  return counts;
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
  const std::string working = foundation::repairUTF8(text);
  const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(working);
  // Elements never overlap, so the text is built front to back in one pass:
  // what lies between elements, then each element's replacement.
  std::string out;
  out.reserve(working.size());
  std::vector<TtsPhoneticOverride> overrides;
  std::vector<size_t> wordStarts;  // where each override's word starts in `out`
  size_t copied = 0;
  for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
    out.append(working, copied, tag->range.lowerBound - copied);
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag->type)) {
      out += sub->alias;
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag->type)) {
      out += SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
    } else if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag->type)) {
      overrides.push_back(TtsPhoneticOverride{0, tokenizePhonemes(phoneme->ph), scalarTexts(phoneme->ph), phoneme->ph,
                                              foundation::trimmingWhitespace(phoneme->content)});
      wordStarts.push_back(out.size());
      out += phoneme->content;
    }
    copied = tag->range.upperBound;
  }
  out.append(working, copied);
  // Words are counted in the finished text, so the markup of elements before
  // an override never counts as words.
  const std::vector<int> counts = countWordsBeforePositions(out, wordStarts);
  for (size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = counts[i];
  // Equal indices keep the later element first.
  std::reverse(overrides.begin(), overrides.end());
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  return {std::move(out), std::move(overrides)};
}

}  // namespace aurelo
