/*
 * Splits a pinyin syllable into toneless letters and a tone number, from either of two spellings.
 * Both paths first cut the text into composed characters; the tone-mark path then looks each one
 * up in a table and passes unknown ones through, while the digit path accepts only plain letters
 * and ü and gives up on anything else.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_normalizer.h"

#include <map>
#include <vector>

#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/text_units.h"
#include "foundation/unicode.h"

namespace aurelo {
namespace {

struct ToneMark {
  const char* base;
  int tone;  // 0: the character carries no tone
};

// Built once, on first use. Keys are precomposed lower-case letters, so a capital such as Ā finds
// no entry.
const std::map<std::string, ToneMark>& toneMarks() {
  static const std::map<std::string, ToneMark> table = {
      {"ā", {"a", 1}}, {"á", {"a", 2}}, {"ǎ", {"a", 3}}, {"à", {"a", 4}}, {"ē", {"e", 1}}, {"é", {"e", 2}},
      {"ě", {"e", 3}}, {"è", {"e", 4}}, {"ī", {"i", 1}}, {"í", {"i", 2}}, {"ǐ", {"i", 3}}, {"ì", {"i", 4}},
      {"ō", {"o", 1}}, {"ó", {"o", 2}}, {"ǒ", {"o", 3}}, {"ò", {"o", 4}}, {"ū", {"u", 1}}, {"ú", {"u", 2}},
      {"ǔ", {"u", 3}}, {"ù", {"u", 4}}, {"ǖ", {"v", 1}}, {"ǘ", {"v", 2}}, {"ǚ", {"v", 3}}, {"ǜ", {"v", 4}},
      {"ü", {"v", 0}}, {"ń", {"n", 2}}, {"ň", {"n", 3}}, {"ǹ", {"n", 4}}, {"ḿ", {"m", 2}},
  };
  return table;
}

// The text's user-perceived characters in canonical composed form, so that a
// vowel with a combining tone mark compares equal to its precomposed entry.
std::vector<std::string> characters(std::string_view utf8) {
  return ttstext::characters(foundation::normalizeNFC(utf8));
}

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
  Syllable syllable;
  for (const std::string& character : characters(pinyin)) {
    const auto mark = toneMarks().find(character);
    if (mark == toneMarks().end()) {
      // Unlisted characters are kept as they are, digits included: ma3 comes out as base ma3 with
      // the neutral tone.
      syllable.base += character;
      continue;
    }
    syllable.base += mark->second.base;
    // A plain ü changes the base only, so it cannot wipe out a tone already found.
    if (mark->second.tone != 0) syllable.tone = mark->second.tone;
  }
  return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view pinyin) {
  std::vector<std::string> chars = characters(pinyin);
  if (chars.empty()) return std::nullopt;
  const std::string last = chars.back();
  // The one-byte test comes first, so a full-width digit is refused.
  if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
  chars.pop_back();
  std::string rest;
  for (const std::string& character : chars) rest += character;
  // Lower-casing precedes the letter test, so LV4 gives lv with tone 4.
  const std::vector<std::string> lowered = characters(foundation::lowercased(rest));
  if (lowered.empty()) return std::nullopt;
  Syllable syllable{.base = "", .tone = last[0] - '0', .erhua = false};
  for (const std::string& character : lowered) {
    if (character == "ü") {
      syllable.base += 'v';
    } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
      syllable.base += character;
    } else {
      // A vowel that already carries a tone mark ends up here, so mā1 is refused instead of having
      // two tones.
      return std::nullopt;
    }
  }
  return syllable;
}

}  // namespace aurelo
