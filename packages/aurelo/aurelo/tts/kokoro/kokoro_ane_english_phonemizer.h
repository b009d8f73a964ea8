#pragma once
// KokoroAneEnglishPhonemizer: English text (already normalised: numbers
// spelled out) to the phoneme string the Kokoro vocabulary encodes: each
// word's phonemes written together, words separated by one space, and each
// punctuation mark Kokoro knows glued to the word before it.
//
// A word resolves by the first of: the user's custom lexicon (as written,
// then its key), letter names for "AI" and "US", the case-sensitive lexicon
// (as written, then the key), the lower-case lexicon (the key), letter names
// for a 2-5 letter capital initialism, and the caller's fallback (the neural
// G2P model) asked with the key.
//
// Immutable value; any thread. The fallback is called one word at a time.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/shared/lexicon_asset_cache.h"

namespace aurelo {

class KokoroAneEnglishPhonemizer {
 public:
  using Table = LexiconAssetCache::Table;
  // A word key to its phoneme tokens, or nothing when it has no answer.
  using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

  KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                             std::map<std::string, std::string> customLexicon, std::set<std::string> allowedPunctuation);

  // Throws KokoroAneError::inputProcessingFailed for blank text ("(empty
  // input)") or when no word resolves; a fallback's error is logged and
  // thrown on.
  std::string phonemize(const std::string& text, const Fallback& fallback) const;

  // Words (letters, numbers, hyphens and inner apostrophes kept together)
  // and single punctuation characters, in order.
  static std::vector<std::string> splitWords(const std::string& text);

  static const std::set<std::string> knownLeadingApostropheWords;

  const Table& wordToPhonemes() const { return wordToPhonemes_; }
  const Table& caseSensitiveWordToPhonemes() const { return caseSensitiveWordToPhonemes_; }
  const std::map<std::string, std::string>& customLexicon() const { return customLexicon_; }
  const std::set<std::string>& allowedPunctuation() const { return allowedPunctuation_; }

 private:
  std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;
  std::optional<std::string> spellAsLetterNames(const std::string& word) const;
  std::optional<std::string> lexiconEntry(const std::string& word, const std::string& key) const;

  Table wordToPhonemes_;
  Table caseSensitiveWordToPhonemes_;
  std::map<std::string, std::string> customLexicon_;
  std::set<std::string> allowedPunctuation_;
};

}  // namespace aurelo
