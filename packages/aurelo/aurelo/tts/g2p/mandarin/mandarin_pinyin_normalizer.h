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
    std::string base;  // pinyin letters, v standing for ü
    int tone = 5;      // 1 to 4, 5 for the neutral tone
    bool erhua = false;

    bool operator==(const Syllable&) const = default;
  };

  // Tone marks become the tone (the last marked vowel wins); ü becomes v.
  static Syllable normalize(std::string_view pinyin);
  // "zi4" as base "zi", tone 4; absent unless lower-case letters (after
  // lower-casing) end in one digit 1 to 5.
  static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

}  // namespace aurelo
