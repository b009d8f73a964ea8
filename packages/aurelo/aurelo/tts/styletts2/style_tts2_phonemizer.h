#pragma once
// StyleTTS2Phonemizer: English text to one IPA string for the StyleTTS2
// symbol table. The text is trimmed and normalised (times, decimals,
// ordinals, numbers spelled out), split into words and single other
// characters, and each token resolved by the first of: punctuation as
// itself; letter names for the override initialisms; the lexicon (as
// written, then by key); letter names for an initialism; the G2P fallback;
// the token's own graphemes. Pieces are joined by single spaces.
//
// Immutable value; any thread. The fallback is called one token at a time,
// in order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/shared/lexicon_asset_cache.h"

namespace aurelo {

class StyleTTS2Phonemizer {
 public:
  using Table = LexiconAssetCache::Table;
  // A token to its phoneme symbols, or nothing; may throw.
  using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& token)>;

  StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, Fallback g2p);

  // "" for blank text. Throws StyleTTS2Error::phonemizationFailed when no
  // token is left; a failing fallback never fails the call.
  std::string phonemize(const std::string& text) const;
  // phonemize, then the symbol ids with the pad in front.
  std::vector<int32_t> encode(const std::string& text) const;

  // A, O, I, Y, W to the diphthongs they stand for.
  static std::string expandMisakiShorthand(const std::string& text);
  static std::vector<std::string> splitWords(const std::string& text);

  const Table& wordToPhonemes() const { return wordToPhonemes_; }
  const Table& caseSensitiveWordToPhonemes() const { return caseSensitiveWordToPhonemes_; }

 private:
  std::optional<std::string> lookupLexicon(const std::string& token) const;
  std::optional<std::string> spellAsLetterNames(const std::string& token) const;
  std::string resolve(const std::string& token, int& lexiconHits, int& g2pFallbacks) const;

  const AppLogger logger_{"StyleTTS2Phonemizer"};
  Table wordToPhonemes_;
  Table caseSensitiveWordToPhonemes_;
  Fallback g2p_;
};

}  // namespace aurelo
