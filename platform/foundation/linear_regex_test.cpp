#include "foundation/linear_regex.h"

#include <gtest/gtest.h>

#include "foundation/unicode_regex.h"

namespace foundation {
namespace {

std::vector<std::pair<size_t, size_t>> spans(const std::vector<LinearRegex::Match>& matches) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& match : matches) out.emplace_back(match.begin, match.end);
  return out;
}

std::vector<std::pair<size_t, size_t>> spans(const std::vector<UnicodeRegex::Match>& matches) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& match : matches) out.emplace_back(match.begin, match.end);
  return out;
}

// The same pattern finds the same spans in both engines, class escapes in
// their Unicode sense included.
TEST(LinearRegex, FindsWhatTheBacktrackingEngineFinds) {
  const struct {
    const char* pattern;
    const char* text;
    bool caseInsensitive;
  } rows[] = {
      {"\\d+", "a12b３４５c٦", false},  // fullwidth and Arabic-Indic digits are digits
      {"(\\d+)'", "12' 7 3'' x'", false},
      {"[ \\t]+([,.!?;:])", "a  , b\t. c ;d   ", false},
      {"\\s+", "a\u00a0b\u2003c \n\td", false},  // no-break and em spaces are spaces
      {"\\S+", "one\u00a0two  three", false},
      {"\\n\\s*\\n", "a\n\n  \nb\n c", false},
      {"<phoneme\\s+([^>]+)>([^<]*)</phoneme>", "x <PHONEME ph=\"a\">b</phoneme> <phoneme q", true},
      {"^[\\s,.!?;:]*(?:(?:u+m+|u+h+|e+r+m+|h+m+)(?:[\\s,.!?;:]+|$))+\\s*$", "Umm, uh... HMM", true},
      {"[¥￥](\\d+(?:\\.\\d+)?)", "¥12.50 ￥3 ¥", false},
      {"(\\d{4})[-/](\\d{1,2})", "2024-1-02 99/1", false},
      {"x*", "axxb", false},  // empty matches move on by one character
      {"\\w+", "naïve_ünïcode 日本 ok", false},
      {"[^\\s]+", "a b", false},
      {"\\u201C[^\\u201D]*\\u201D", "say \u201Chi\u201D", false},
      {"É+", "ééÉ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    SCOPED_TRACE(row.text);
    const auto linear = LinearRegex::compile(
        row.pattern, row.caseInsensitive ? LinearRegex::Options::caseInsensitive : LinearRegex::Options::none);
    const auto icu = UnicodeRegex::compile(
        row.pattern, row.caseInsensitive ? UnicodeRegex::Options::caseInsensitive : UnicodeRegex::Options::none);
    ASSERT_TRUE(linear);
    ASSERT_TRUE(icu);
    EXPECT_EQ(spans(linear->matches(row.text)), spans(icu->matches(row.text)));
    EXPECT_EQ(linear->matchesWhole(row.text), icu->matchesWhole(row.text));
    EXPECT_EQ(linear->replacingMatches(row.text, "<$0>"), icu->replacingMatches(row.text, "<$0>"));
  }
}

TEST(LinearRegex, GroupsThatTookNoPartAreAbsent) {
  const auto pattern = LinearRegex::compile("(a)|(b)");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->groupCount(), 2);
  const auto matches = pattern->matches("ba");
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_FALSE(matches[0].groups[0]);
  ASSERT_TRUE(matches[0].groups[1]);
  EXPECT_EQ(matches[0].groups[1]->begin, 0u);
  ASSERT_TRUE(matches[1].groups[0]);
  EXPECT_EQ(matches[1].groups[0]->end, 2u);
}

// What only backtracking offers is refused rather than read another way.
TEST(LinearRegex, RefusesWhatNeedsBacktracking) {
  for (const char* pattern : {"(?<=a)b", "(?<!a)b", "a(?=b)", "a(?!b)", "(a)\\1", "\\bword\\b", "a\\B", "(", "[\\S]",
                              "\\u20", "[\\b]"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(LinearRegex::compile(pattern));
  }
  EXPECT_TRUE(LinearRegex::compile("(?<name>a)"));
}

}  // namespace
}  // namespace foundation
