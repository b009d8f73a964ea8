#pragma once
// MandarinPinyinNormalizer: one pinyin syllable, written with tone marks or
// a trailing tone digit, as its toneless base, tone and erhua flag.
#include <optional>
#include <string>
#include <string_view>

namespace aurelo {

class MandarinPinyinNormalizer {
 public:
  MandarinPinyinNormalizer() = delete;

  struct Syllable {
    // What the rules may do with a syllable besides reading its spelling.
    enum class Role {
      word,      // any syllable
      erSuffix,  // 儿 as the r-colouring suffix: folds into the syllable before it
      numeral,   // a digit read one by one, in a date or an ordinal: 一 keeps its first tone
    };

    std::string base;  // pinyin letters, v standing for ü
    int tone = 5;      // 1 to 4, 5 for the neutral tone
    bool erhua = false;
    Role role = Role::word;  // set by the pipeline from where the syllable came

    bool operator==(const Syllable&) const = default;
  };

  // Tone marks become the tone (the last marked vowel wins); ü becomes v.
  static Syllable normalize(std::string_view pinyin);
  // "zi4" as base "zi", tone 4; absent unless lower-case letters (after
  // lower-casing) end in one digit 1 to 5.
  static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

}  // namespace aurelo
