/*
 * Checks title-casing and grapheme cuts on text where bytes, code points and visible characters
 * differ. Each row of the second test gives one count and the expected result from both ends.
 */
#include "foundation/text_units.h"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(TextUnits, CapitalizedTitleCasesEachWordsFirstLetterAndLowersTheRest) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // "ǆ" has a title-case form distinct from its upper-case one, so plain upper-casing of the first
  // letter would fail that row. The row with tab and newline checks that white space survives as
  // it was.
  for (const Row& row : {Row{"élan vital", "Élan Vital"}, Row{"RECORDING", "Recording"}, Row{"ready", "Ready"},
                         Row{"  two\tWORDS\n", "  Two\tWords\n"}, Row{"ǆungla", "ǅungla"},
                         Row{"straße ÖL", "Straße Öl"}, Row{"", ""}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(capitalized(row.text), row.expected);
  }
}

TEST(TextUnits, PrefixAndSuffixCountUserPerceivedCharacters) {
  // Five code points joined by U+200D; a cut between any of them would split the visible
  // character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character of three people
  const struct {
    std::string text;
    std::size_t count;
    std::string prefix, suffix;
  } rows[] = {
      {"abcdef", 2, "ab", "ef"},
      {"abc", 5, "abc", "abc"},
      {"abc", 0, "", ""},
      {"", 3, "", ""},
      {"e\u0301te\u0301", 2, "e\u0301t", "te\u0301"},  // an accent stays on its letter
      {"x" + family + "y", 2, "x" + family, family + "y"},
      {"\r\nz", 1, "\r\n", "z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(graphemePrefix(row.text, row.count), row.prefix);
    EXPECT_EQ(graphemeSuffix(row.text, row.count), row.suffix);
  }
}

}  // namespace
}  // namespace foundation
