/*
 * Encodes phoneme text by looking up each character in a map built once from an ordered symbol
 * list. The list joins pad, punctuation, Latin letters and IPA letters, and a symbol's position in
 * it is its id, so reordering or inserting anything shifts the ids the models receive. Table keys
 * and input text pass through the same normalization, so equivalent spellings meet in one entry.
 */
#include "aurelo/tts/styletts2/style_tts2_text_cleaner.h"

#include <unicode/normalizer2.h>

#include "aurelo/tts/shared/tts_text_support.h"

namespace aurelo {
namespace {

// If ICU reports a failure the text comes back unchanged, so encoding goes on with the characters
// as written.
std::string canonical(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString normalized = nfc->normalize(ttstext::toUnicode(text), status);
  return U_FAILURE(status) ? text : ttstext::toUTF8(normalized);
}

// The IPA letters in table order (indices 69 to 176).
constexpr const char* kIpa =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'̩'ᵻ";

}  // namespace

const std::string StyleTTS2TextCleaner::padSymbol = "$";
const std::string StyleTTS2TextCleaner::letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

const std::vector<std::string>& StyleTTS2TextCleaner::punctuation() {
  // The order fixes the ids: ";" is 1 and the space is 16, after which "A" follows at 17 and "a"
  // at 43.
  static const std::vector<std::string> marks = {";", ":", ",", ".", "!", "?", "¡", "¿",
                                                 "—", "…", "\"", "«", "»", "“", "”", " "};
  return marks;
}

const std::vector<std::string>& StyleTTS2TextCleaner::ipaLetters() {
  static const std::vector<std::string> table = ttstext::characters(kIpa);
  return table;
}

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> all = {padSymbol};
    all.insert(all.end(), punctuation().begin(), punctuation().end());
    for (char c : letters) all.emplace_back(1, c);
    all.insert(all.end(), ipaLetters().begin(), ipaLetters().end());
    return all;
  }();
  return table;
}

const std::map<std::string, int32_t>& StyleTTS2TextCleaner::dictionary() {
  static const std::map<std::string, int32_t> table = [] {
    std::map<std::string, int32_t> map;
    // emplace keeps the first index when two symbols share a canonical form. The later one still
    // uses up its position, so the ids after it do not move.
    for (size_t i = 0; i < symbols().size(); ++i) map.emplace(canonical(symbols()[i]), int32_t(i));
    return map;
  }();
  return table;
}

std::vector<int32_t> StyleTTS2TextCleaner::encode(const std::string& text, bool prependPad) {
  const auto& table = dictionary();
  std::vector<int32_t> ids;
  ids.reserve(text.size() + 1);
  // The literal 0 relies on padSymbol standing first in symbols().
  if (prependPad) ids.push_back(0);
  // Normalizing comes before splitting, so "c" with a combining cedilla finds the entry for "ç".
  // With the pad, "a1b" gives 0, 43, 44: the digit has no entry and leaves no gap.
  for (const auto& character : ttstext::characters(canonical(text))) {
    auto it = table.find(character);
    if (it != table.end()) ids.push_back(it->second);
  }
  return ids;
}

}  // namespace aurelo
