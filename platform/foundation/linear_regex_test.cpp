#include "foundation/linear_regex.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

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
      // Vertical tab, next line and the line and paragraph separators are
      // spaces; letter numbers and other alphabetics are word characters.
      {"\\s+", "a\v\u0085b\u2028c\u2029d\u180Ee", false},
      {"[\\s,]+", "a\v,\u0085b", false},
      {"[^\\S\\n]+", "a \n\v\tb", false},
      {"\\w+", "\u216B\u24D0\u24B6 x\u200Cy \u2160_\u0301", false},
      {"[\\W\\d]+", "a1 ,2\u216B", false},
      {"\\p{L}+|\\P{L}", "ab1\u0378c", false},
      {"<sub\\s+([^>]+)>([^<]*)</sub>", "<sub\valias=\"x\">y</sub> <SUB\u0085a=\"b\">c</sub>", true},
      // "." takes no line end of any kind.
      {".+", "a\vb\fc\rd\ne\u0085f\u2028g\u2029h\r\ni", false},
      {"a.b", "a\u2028b a\rb axb", false},
      // "$" is the end, or before a line end that ends the text (a CR LF
      // whole, never between its two).
      {"a$", "a\n", false},
      {"a$", "a\r\n", false},
      {"a$", "a\r", false},
      {"a$", "a\v", false},
      {"a$", "a\u0085", false},
      {"a$", "a\u2028", false},
      {"a$", "a\u2029", false},
      {"a$", "a\n\n", false},
      {"a$", "a\n\r", false},
      {"\\r$", "a\r\n", false},
      {"$", "a\r\n", false},
      {"$", "\n", false},
      {"$", "", false},
      {"a?$", "a\n", false},
      {"(?:a$)+", "aa\n", false},
      {"$$", "a\n", false},
      {"a$|b", "a\nb", false},
      {"(a)$|(b)", "ab\n", false},
      {"(a$)", "a\u2029", false},
      {"(a$)\\s*$", "a\n", false},
      {"(?:b|a$)+", "bba\r\n", false},
      {"\\s*$", "a \n\n", false},
      {"a\\s*$", "a \n", false},
      {"a\\s*?$", "a \n", false},
      {"(a)(?:x|y$)+\\s*$", "axy\r\n", false},
      {"^[\\s,.!?;:]*(?:(?:u+m+|u+h+|e+r+m+|h+m+)(?:[\\s,.!?;:]+|$))+\\s*$", "um\v", true},
      {"^[\\s,.!?;:]*(?:(?:u+m+|u+h+|e+r+m+|h+m+)(?:[\\s,.!?;:]+|$))+\\s*$", "Uh, um\u0085", true},
      {"^[\\s,.!?;:]*(?:(?:u+m+|u+h+|e+r+m+|h+m+)(?:[\\s,.!?;:]+|$))+\\s*$", "erm\r\n", true},
      {"(?:um|uh)$", "uh um\n", true},
      // Case folding: one character against one, as in both engines; ß
      // folds to "ss" only as a literal, which is refused (below).
      {"s+", "SS ss \u00DF \u1E9E \u017F", true},
      {"[\u00DF]+", "SS \u00DF\u1E9E", true},
      {"k", "k K \u212A", true},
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
    if (linear->groupCount() > 0) {
      EXPECT_EQ(linear->replacingMatches(row.text, "<$1>"), icu->replacingMatches(row.text, "<$1>"));
    }
  }
}

// The class escapes and "." mean what ICU's do for every scalar there is:
// the runs each finds agree, over texts holding every scalar once (in
// pieces, since ICU's own loops stop on a run of a million).
TEST(LinearRegex, ClassesAgreeWithTheBacktrackingEngineOnEveryScalar) {
  std::vector<std::string> pieces(1);
  for (UChar32 c = 1; c <= 0x10FFFF; ++c) {
    if (c == 0xD800) c = 0xE000;
    if (c % 4096 == 0) pieces.emplace_back();
    icu::UnicodeString(c).toUTF8String(pieces.back());
  }
  for (const char* pattern : {"\\s+", "\\S+", "\\w+", "\\W+", "\\d+", "\\D+", ".+", "[\\w\\s]+", "\\p{Lu}+"}) {
    SCOPED_TRACE(pattern);
    const auto linear = LinearRegex::compile(pattern);
    const auto icu = UnicodeRegex::compile(pattern);
    ASSERT_TRUE(linear);
    ASSERT_TRUE(icu);
    for (const std::string& piece : pieces) ASSERT_EQ(spans(linear->matches(piece)), spans(icu->matches(piece)));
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

// What only backtracking offers, and what RE2 would read another way, is
// refused rather than given another meaning.
TEST(LinearRegex, RefusesWhatItWouldReadAnotherWay) {
  const struct {
    const char* pattern;
    bool caseInsensitive;
  } rows[] = {
      {"(?<=a)b", false}, {"(?<!a)b", false}, {"a(?=b)", false}, {"a(?!b)", false}, {"(a)\\1", false},
      {"\\bword\\b", false}, {"a\\B", false}, {"(", false}, {")", false}, {"\\u20", false}, {"[\\b]", false},
      // ICU's alone, or another meaning in RE2.
      {"\\v", false}, {"\\h", false}, {"\\Z", false}, {"\\R", false}, {"\\X", false}, {"\\0", false},
      {"[a[b]]", false}, {"[[:alpha:]]", false}, {"[a&&b]", false}, {"(?s).", false}, {"(?m)a$", false},
      {"(?x)a", false}, {"(?>a)", false}, {"a*+", false}, {"a{,3}", false},
      // Full case folding: ß, ﬁ and İ against "ss", "fi" and "i̇".
      {"\u00DF", true}, {"SS", true}, {"x\u00DFy", true}, {"fi", true}, {"\uFB01", true}, {"(?i)st", false},
      {"\u0130", true},
      // A "$" followed by what could take the line end before it.
      {"a$\\n", false}, {"(\\s$)+", false}, {"$^", false}, {"$\\z", false}, {"$?", false}, {"a$b", false},
      {"(?:a$)x\\s*$", false},
      // A group repeated although it can match empty: the engines part on
      // what an empty round leaves.
      {"(a?)+", false}, {"(?:x*|y)*", false}, {"(?:$)+", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_FALSE(LinearRegex::compile(
        row.pattern, row.caseInsensitive ? LinearRegex::Options::caseInsensitive : LinearRegex::Options::none));
  }
  for (const char* pattern : {"(?<name>a)", "[\\S]", "[^\\W\\d]", "\\Qa.b\\E", "ss", "(?i:k)$", "[\u00DF]"}) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(LinearRegex::compile(pattern));
  }
}

}  // namespace
}  // namespace foundation
