/*
 * Checks that match positions come back as UTF-8 bytes, not UTF-16 units, and covers replacement,
 * whole-text matching and a pattern that fails to compile.
 */
#include "foundation/unicode_regex.h"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(UnicodeRegex, ReportsUTF8ByteOffsets) {
  const auto regex = UnicodeRegex::compile("b+");
  ASSERT_TRUE(regex);
  // "é" is two bytes, "𝄞" four (a surrogate pair in UTF-16).
  const auto matches = regex->matches("\xC3\xA9" "bb\xF0\x9D\x84\x9E" "b");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].begin, 2u);
  EXPECT_EQ(matches[0].end, 4u);
  // "é" fills bytes 0-1, "bb" 2-3 and "𝄞" 4-7, so the last "b" is [8, 9).
  EXPECT_EQ(matches[1].begin, 8u);
  EXPECT_EQ(matches[1].end, 9u);
}

TEST(UnicodeRegex, ReplacesWithGroupsAndMatchesWholeText) {
  EXPECT_EQ(UnicodeRegex::compile("[ \\t]+([,.])")->replacingMatches("a , b \t.", "$1"), "a, b.");
  // ICU's \s includes the no-break space, so all three whitespace characters form one match.
  EXPECT_EQ(UnicodeRegex::compile("\\s+")->replacingMatches("a\u00A0\n b", " "), "a b");
  const auto upper = UnicodeRegex::compile("abc", UnicodeRegex::Options::caseInsensitive);
  EXPECT_TRUE(upper->matchesWhole("ABC"));
  EXPECT_FALSE(upper->matchesWhole("ABCD"));
  EXPECT_FALSE(UnicodeRegex::compile("(unclosed"));
}

}  // namespace
}  // namespace foundation
