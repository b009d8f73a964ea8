/*
 * Turns text into a phoneme string in three steps: normalise, split into tokens, then resolve each
 * token on its own. resolve tries its sources in a fixed order and stops at the first that
 * answers, so moving a step changes how words are spoken. Lexicon and G2P results may hold
 * one-letter shorthand, which is expanded once on the way out. A token that nothing resolves is
 * passed on as written.
 */
#include "aurelo/tts/styletts2/style_tts2_phonemizer.h"

#include <algorithm>

#include "aurelo/download/download_error.h"
#include "aurelo/tts/shared/english_initialisms.h"
#include "aurelo/tts/shared/english_text_normalizer.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_text_cleaner.h"
#include "foundation/text_trimming.h"

namespace aurelo {
namespace {

std::string joined(const std::vector<std::string>& parts, const std::string& separator = "") {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// Also true for an empty token; phonemize skips those before they get here.
bool isPunctuationOnly(const std::string& token) {
  const auto& marks = StyleTTS2TextCleaner::punctuation();
  for (const auto& c : ttstext::characters(token))
    if (std::find(marks.begin(), marks.end(), c) == marks.end()) return false;
  return true;
}

// Counts characters, not bytes, so a multi-byte character is never cut in an error message.
std::string firstCharacters(const std::string& text, size_t count) {
  const auto characters = ttstext::characters(text);
  std::string out;
  for (size_t i = 0; i < std::min(count, characters.size()); ++i) out += characters[i];
  return out;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, Fallback g2p)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      g2p_(std::move(g2p)) {}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case 'A': out += "e\u026A"; break;
      case 'O': out += "o\u028A"; break;
      case 'I': out += "a\u026A"; break;
      case 'Y': out += "\u0254\u026A"; break;
      case 'W': out += "a\u028A"; break;
      default: out += c;
    }
  }
  return out;
}

// Letters, numbers, apostrophes and hyphens collect into a word; whitespace ends it and is
// dropped; any other character ends it and becomes a token of its own. "a...b" gives five tokens.
std::vector<std::string> StyleTTS2Phonemizer::splitWords(const std::string& text) {
  std::vector<std::string> tokens;
  std::string buffer;
  auto flush = [&] {
    if (!buffer.empty()) tokens.push_back(buffer);
    buffer.clear();
  };
  for (const auto& c : ttstext::characters(text)) {
    if (ttstext::isWhitespace(c)) {
      flush();
    } else if (ttstext::isLetter(c) || ttstext::isNumber(c) || c == "'" || c == "-") {
      buffer += c;
    } else {
      flush();
      tokens.push_back(c);
    }
  }
  flush();
  return tokens;
}

// The result is still in shorthand, so the caller has to expand it.
std::optional<std::string> StyleTTS2Phonemizer::lookupLexicon(const std::string& token) const {
  const std::string key = LexiconAssetCache::normalizeKey(token);
  std::vector<std::pair<const Table*, const std::string*>> probes = {{&caseSensitiveWordToPhonemes_, &token}};
  // An empty key, from a token with nothing left after normalising, must not be looked up.
  if (!key.empty()) {
    probes.push_back({&caseSensitiveWordToPhonemes_, &key});
    probes.push_back({&wordToPhonemes_, &key});
  }
  for (const auto& [table, probe] : probes) {
    if (table->empty()) continue;
    auto it = table->find(*probe);
    // The first entry found decides, even an empty one: it counts as not found, and the remaining
    // tables are not tried.
    if (it != table->end()) return it->second.empty() ? std::nullopt : std::optional(joined(it->second));
  }
  return std::nullopt;
}

// All or nothing: one letter without an entry gives nullopt, never a partial spelling. Letters are
// looked up in the case they are written in, and each is expanded here, so the caller must not
// expand again.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& token) const {
  const auto characters = ttstext::characters(token);
  if (characters.empty() || caseSensitiveWordToPhonemes_.empty()) return std::nullopt;
  std::vector<std::string> letters;
  for (const auto& c : characters) {
    auto it = caseSensitiveWordToPhonemes_.find(c);
    if (it == caseSensitiveWordToPhonemes_.end() || it->second.empty()) return std::nullopt;
    letters.push_back(expandMisakiShorthand(joined(it->second)));
  }
  return joined(letters, " ");
}

std::string StyleTTS2Phonemizer::resolve(const std::string& token, int& lexiconHits, int& g2pFallbacks) const {
  if (isPunctuationOnly(token)) return token;
  // Checked before the lexicon, which may hold an ordinary word under the same key, such as "us"
  // for "US".
  if (EnglishInitialisms::letterNameOverrides.count(token)) {
    if (auto spelled = spellAsLetterNames(token)) return ++lexiconHits, *spelled;
    logger_.notice("Letter-name override '" + token +
                   "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
  }
  if (auto entry = lookupLexicon(token)) return ++lexiconHits, expandMisakiShorthand(*entry);
  // Comes after the lexicon, so an initialism with an entry of its own is read as a word.
  if (EnglishInitialisms::isCandidate(token))
    if (auto spelled = spellAsLetterNames(token)) return ++lexiconHits, *spelled;
  try {
    // The fallback may be unset, and calling an empty std::function would throw.
    const auto symbols = g2p_ ? g2p_(token) : std::nullopt;
    if (symbols && !symbols->empty()) return ++g2pFallbacks, expandMisakiShorthand(joined(*symbols));
    logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
  } catch (const std::exception& error) {
    logger_.warning("G2P failed for '" + token + "': " + describe(error) + "; passing graphemes");
  }
  // Reached when G2P gave nothing or threw; neither counter has moved.
  return token;
}

std::string StyleTTS2Phonemizer::phonemize(const std::string& text) const {
  const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return "";
  const auto tokens = splitWords(EnglishTextNormalizer::normalize(trimmed));
  int lexiconHits = 0, g2pFallbacks = 0;
  std::vector<std::string> pieces;
  for (const auto& token : tokens)
    if (!token.empty()) pieces.push_back(resolve(token, lexiconHits, g2pFallbacks));
  if (!wordToPhonemes_.empty())
    logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                  std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pFallbacks));
  // Text that is not blank can still normalise to no tokens. The message quotes the text as it was
  // passed in.
  if (pieces.empty())
    throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                              firstCharacters(text, 40) + "')");
  return joined(pieces, " ");
}

// Blank text gives an empty phoneme string, so the result is the pad alone.
std::vector<int32_t> StyleTTS2Phonemizer::encode(const std::string& text) const {
  return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace aurelo
