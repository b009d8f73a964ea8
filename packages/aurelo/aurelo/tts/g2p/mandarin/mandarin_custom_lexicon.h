#pragma once
// MandarinCustomLexicon: the user's fixes for the pronunciation of Chinese
// words. A word maps to tokens, each one pinyin syllable with its tone or a
// run of bopomofo symbols that goes to the output verbatim. Read from a
// strict text format (a leading byte-order mark is skipped), one word per
// line:
//
//   # comment
//   银行   yin2 hang2
//   哪儿   na3 er5
//   重庆   @ㄔㄨㄥ2 qing4
//
// Every accepted entry renders. Words compare under canonical equivalence
// and are counted in user-perceived characters. An immutable value, safe to
// share between threads. Every failure throws
// KokoroAneError::inputProcessingFailed with the first problem found, except
// that a file that cannot be read throws the file system's error.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_normalizer.h"

namespace aurelo {

class MandarinCustomLexicon {
 public:
  struct Token {
    enum class Kind { syllable, bopomofo };
    Kind kind = Kind::syllable;
    MandarinPinyinNormalizer::Syllable syllable;  // kind syllable
    std::string bopomofo;                         // kind bopomofo: symbols and tone digits

    static Token makeSyllable(MandarinPinyinNormalizer::Syllable syllable);
    static Token makeBopomofo(std::string text);
    bool operator==(const Token&) const = default;
  };

  using Entries = std::map<std::string, std::vector<Token>>;

  struct Match {
    std::size_t length = 0;                   // in characters
    const std::vector<Token>* tokens = nullptr;  // owned by the lexicon
  };

  MandarinCustomLexicon() = default;
  // Stores the entries as they are; never fails.
  explicit MandarinCustomLexicon(Entries entries);
  // Validates and converts every token string.
  explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& entries);

  static const MandarinCustomLexicon& empty();
  static MandarinCustomLexicon parse(std::string_view text);
  static MandarinCustomLexicon load(const std::filesystem::path& path);

  const Entries& entries() const { return entries_; }
  std::size_t maxKeyCharCount() const { return maxKeyCharCount_; }
  std::size_t count() const { return entries_.size(); }
  bool isEmpty() const { return entries_.empty(); }

  // The longest word that starts at `from` in `chars` (user-perceived
  // characters); absent when none does.
  std::optional<Match> longestMatch(const std::vector<std::string>& chars, std::size_t from) const;
  // This lexicon's entries with every entry of `other` set over them.
  MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

  bool operator==(const MandarinCustomLexicon&) const = default;

 private:
  static Token parseToken(const std::string& token, const std::string& word);
  static void validateBopomofo(std::string_view text, const std::string& word);
  void computeMaxKeyCharCount();

  Entries entries_;  // keys in canonical composed form
  std::size_t maxKeyCharCount_ = 0;
};

}  // namespace aurelo
