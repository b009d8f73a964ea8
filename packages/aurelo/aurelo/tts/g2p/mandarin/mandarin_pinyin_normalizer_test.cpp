/*
 * Checks both spellings of a syllable against expected base, tone and erhua values, including
 * input that must be refused. The expected values leave the role at its default, which the
 * comparison covers too.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_normalizer.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// Combining marks must give the same result as precomposed letters, while a capital Ā stays in the
// base untouched with tone 5.
TEST(MandarinPinyinNormalizerTest, NormalizeReadsToneMarks) {
  const struct {
    const char* input;
    Syllable expected;
  } rows[] = {
      {"zhōng", {"zhong", 1, false}},
      {"lǜ", {"lv", 4, false}},
      {"nü", {"nv", 5, false}},
      {"ma", {"ma", 5, false}},
      {"Zhōng", {"Zhong", 1, false}},
      {"Ā", {"Ā", 5, false}},
      {"za\u0304", {"za", 1, false}},  // combining macron
      {"nu\u0308", {"nv", 5, false}},
      {"hǎo", {"hao", 3, false}},
      {"ḿ", {"m", 2, false}},
      {"ma3", {"ma3", 5, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(MandarinPinyinNormalizer::normalize(row.input), row.expected);
  }
}

// The tone digit is limited to 1 to 5 and needs letters before it, so ma0, ma6 and a lone 5 are
// all absent.
TEST(MandarinPinyinNormalizerTest, ParseDigitForm) {
  const struct {
    const char* input;
    std::optional<Syllable> expected;
  } rows[] = {
      {"zhong1", Syllable{"zhong", 1, false}},
      {"LV4", Syllable{"lv", 4, false}},
      {"lü3", Syllable{"lv", 3, false}},
      {"zi5", Syllable{"zi", 5, false}},
      {"ma0", std::nullopt},
      {"ma6", std::nullopt},
      {"ma", std::nullopt},
      {"5", std::nullopt},
      {"ma-1", std::nullopt},
      {"", std::nullopt},
      {"mā1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(row.input), row.expected);
  }
}

}  // namespace
}  // namespace aurelo
