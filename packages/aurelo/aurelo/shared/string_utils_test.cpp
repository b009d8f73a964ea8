/*
 * Runs the string helpers against tables of inputs and expected results. Each row is traced by its
 * input, so a failure names the text that caused it. Integer rows go through both widths, and
 * distance rows are measured in both directions. The list form of the distance is called directly
 * with integers and strings, which shows that it needs only element equality.
 */
#include "aurelo/shared/string_utils.h"

#include <gtest/gtest.h>

#include <limits>

namespace aurelo {
namespace {

// The one reader of the decimal ids that model files key their vocabularies
// and settings with.
TEST(StringUtils, DecimalIntegersTakeOneSignAndDigitsOnly) {
  // Each row holds the expected result at 64 bits and at int width. They part at the edges:
  // 2147483648 is one above the largest int, so only the wide result is present.
  const struct {
    std::string_view text;
    std::optional<int64_t> wide;
    std::optional<int> narrow;
  } rows[] = {
      {"7", 7, 7},
      {"+7", 7, 7},
      {"-3", -3, -3},
      {"007", 7, 7},
      {"+-3", std::nullopt, std::nullopt},
      {"-+3", std::nullopt, std::nullopt},
      {"--3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", -2147483648LL, std::numeric_limits<int>::min()},
      {"2147483648", 2147483648LL, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(StringUtils::decimalInteger(row.text), row.wide);
    EXPECT_EQ(StringUtils::decimalInt(row.text), row.narrow);
  }
}

TEST(StringUtils, LevenshteinOverCharacters) {
  // Distances can be followed by hand: "flaw" to "lawn" deletes f and appends n, while "kitten" to
  // "sitting" substitutes twice and appends g.
  const struct {
    std::string_view a;
    std::string_view b;
    int distance;
  } rows[] = {
      {"flaw", "lawn", 2},
      {"", "abc", 3},
      {"abc", "", 3},
      {"", "", 0},
      {"kitten", "sitting", 3},
      {"ab", "ba", 2},                              // no transposition
      {"e\u0301", "\u00e9", 0},                     // canonically equivalent
      {"cafe\u0301", "cafe", 1},                    // the accented letter is one character
      {"e\u0301\u0323", "e\u0323\u0301", 0},        // marks in either canonical order
      {"\U0001F469\u200D\U0001F4BB", "x", 1},       // one emoji sequence is one character
      {"\u1100\u1161", "\uAC00", 0},                // conjoining jamo and the syllable
      {"a\xff", "a\xef\xbf\xbd", 0},                // bad bytes read as U+FFFD
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + std::string(row.b));
    EXPECT_EQ(StringUtils::levenshteinDistance(row.a, row.b), row.distance);
    // With equal costs for insert and delete the distance is symmetric, so swapping the arguments
    // must give the same number.
    EXPECT_EQ(StringUtils::levenshteinDistance(row.b, row.a), row.distance);
  }
}

TEST(StringUtils, LevenshteinOverLists) {
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
  // Whole strings are the elements here: "the" is substituted by "a" and "sat" is inserted, giving
  // 2.
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"the", "cat"},
                                             std::vector<std::string>{"a", "cat", "sat"}),
            2);
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{4, 5}), 2);
}

TEST(StringUtils, AsciiCaseAndTrimming) {
  // Only A-Z and a-z change: UTF-8 bytes and the dotted capital I stay.
  EXPECT_EQ(StringUtils::asciiLowercased("Text/HTML; \xC3\x89t\xC3\xA9 \xC4\xB0I"),
            "text/html; \xC3\x89t\xC3\xA9 \xC4\xB0i");
  // The literals are split before the last letter because a hex escape takes every hex digit that
  // follows, and b would be read as part of it.
  EXPECT_EQ(StringUtils::asciiUppercased("3f2a-\xC3\xA9" "b"), "3F2A-\xC3\xA9" "B");
  struct Case {
    std::string_view text, blanks, expected;
  };
  // Blanks are a set of bytes, stripped as often as they occur at either end; those between other
  // bytes stay.
  const Case cases[] = {
      {"  \"etag\"\t", " \t", "\"etag\""},
      {"\"\"x\"", "\"", "x"},
      {" \t ", " \t", ""},
      {"", " ", ""},
      {"a b", " ", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringUtils::trimmed(c.text, c.blanks), c.expected);
  }
}

}  // namespace
}  // namespace aurelo
