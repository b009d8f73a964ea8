#pragma once
// MandarinPinyinDict: the two pinyin dictionaries of the Mandarin front end,
// a character's candidate readings (the first is the default pick) and a
// multi-character word's readings, one per character. Read from
// "pinyin_single.bin" and "pinyin_phrases.bin", little-endian records with
// no header that run to the end of the file:
//
//   singles: u32 scalar value, u8 count N, N x (u8 length L, L bytes UTF-8)
//   phrases: u16 key length K, K bytes UTF-8 key, u8 count N, N readings
//
// A later record for the same key replaces an earlier one. Readings are kept
// as spelled (pinyin with tone marks). Immutable after construction; safe to
// share between threads. Parsers throw MandarinPinyinDict::LoadError; file
// reads throw the platform's error unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/error.h"

namespace aurelo {

class MandarinPinyinDict {
 public:
  using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
  using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

  // The piece of a file that was cut short or undecodable.
  class LoadError : public foundation::Error {
   public:
    explicit LoadError(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    std::string description() const override { return "Mandarin G2P dict " + name_ + " is truncated"; }
    std::string domain() const override { return "Aurelo.MandarinPinyinDict.LoadError"; }
    int code() const override { return 0; }

   private:
    std::string name_;
  };

  MandarinPinyinDict() : MandarinPinyinDict(Phrases{}, Singles{}) {}
  // Phrase keys are stored in canonical composed form.
  MandarinPinyinDict(Phrases phrases, Singles singles);

  // Reads and parses the singles file, then the phrases file.
  static MandarinPinyinDict load(const std::filesystem::path& singles, const std::filesystem::path& phrases);
  static Singles parseSingles(std::string_view bytes);
  static Phrases parsePhrases(std::string_view bytes);

  const Phrases& phrases() const { return phrases_; }
  const Singles& singles() const { return singles_; }
  // Characters of the longest phrase key; at least 1.
  std::size_t maxPhraseCharCount() const { return maxPhraseCharCount_; }

  // The readings of a word, compared under canonical equivalence; null when
  // the word is not a phrase.
  const std::vector<std::string>* phrase(std::string_view word) const;
  // The readings of a character by its scalar value; null when absent.
  const std::vector<std::string>* single(std::uint32_t scalar) const;

 private:
  Phrases phrases_;
  Singles singles_;
  std::size_t maxPhraseCharCount_ = 1;
};

}  // namespace aurelo
