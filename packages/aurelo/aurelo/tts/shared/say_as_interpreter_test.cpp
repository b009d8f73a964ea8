/*
 * Checks say-as readings through tables of rows and compares the number speller with ICU.
 * expectRows sends each row through SayAsInterpreter::interpret, so the internal helpers are
 * tested only by their visible results. The speller tests call SpellOutFormatter directly, first
 * against icuSpellOut for fixed and pseudo-random values, then against literal words for
 * magnitudes beyond that comparison.
 */
#include <unicode/rbnf.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/say_as_interpreter.h"
#include "aurelo/tts/shared/spell_out_formatter.h"

namespace aurelo {
namespace {

struct Row {
  std::string content;
  std::string interpretAs;
  // Left empty by most rows, which makes dates fall back to month-day-year.
  std::optional<std::string> format;
  std::string expected;
};

void expectRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    // Names the row in a failure message, since all rows share one expectation line.
    SCOPED_TRACE(row.content + " as " + row.interpretAs);
    EXPECT_EQ(SayAsInterpreter::interpret(row.content, row.interpretAs, row.format), row.expected);
  }
}

// Covers the usual form of each interpretation, including both aliases, the date layouts and an
// upper-case format. The "verbatim" rows pin that an unknown name returns the content with its
// blanks.
TEST(SayAsInterpreterTest, Interpretations) {
  expectRows({
      {"ABC", "characters", {}, "A B C"},
      {"ok", "spell-out", {}, "o k"},
      {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
      {"21", "number", {}, "twenty-one"},
      {"21", "ordinal", {}, "twenty-first"},
      {"2024", "digits", {}, "two zero two four"},
      {"555-1234", "telephone", {}, "five five five one two three four"},
      {"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
      {"2024-03-05", "date", "ymd", "twenty twenty-four March fifth"},
      {"25.12.1984", "date", "DMY", "twenty-fifth December nineteen eighty-four"},
      {"3/4", "date", "md", "March fourth"},
      {"4/3", "date", "dm", "fourth March"},
      {"1905", "date", "y", "nineteen oh five"},
      {"7", "date", "m", "July"},
      {"22", "date", "d", "twenty-second"},
      {"1/2/2003", "date", "other", "January second two thousand three"},
      {"3:05", "time", {}, "three oh five"},
      {"12:00", "time", {}, "twelve o'clock"},
      {"14:30", "time", {}, "fourteen thirty"},
      {"2'30\"", "time", {}, "two minutes thirty seconds"},
      {"1'", "time", {}, "one minute"},
      {"1\"", "time", {}, "one second"},
      {"3/4", "fraction", {}, "three quarters"},
      {"1/4", "fraction", {}, "one quarter"},
      {"1/2", "fraction", {}, "one half"},
      {"3/2", "fraction", {}, "three halves"},
      {"1 1/2", "fraction", {}, "one and one half"},
      {"2+3/8", "fraction", {}, "two and three eighths"},
      {"2/3", "fraction", {}, "two thirds"},
      {"1/3", "fraction", {}, "one third"},
      {"hello", "verbatim", {}, "hello"},
      {"  spaced  ", "verbatim", {}, "  spaced  "},
  });
}

// Mostly content that cannot be read and must come back trimmed but otherwise unchanged, such as
// an integer too large for 64 bits, month 13 or a zero denominator. "digits" without any digit is
// the exception and gives an empty string.
TEST(SayAsInterpreterTest, EdgeCases) {
  expectRows({
      {"12.5", "cardinal", {}, "one hundred twenty-five"},
      {"-7", "cardinal", {}, "minus seven"},
      {"-3", "ordinal", {}, "third"},
      {"3-4", "cardinal", {}, "3-4"},
      {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
      {"abc", "digits", {}, ""},
      {"12:00 pm", "time", {}, "12:00 pm"},
      {"9:05:30", "time", {}, "nine oh five"},
      {"0'0\"", "time", {}, "0'0\""},
      {"noon", "time", {}, "noon"},
      {"13/25/2024", "date", {}, "13/25/2024"},
      {"12/25", "date", {}, "12/25"},
      {"none", "date", {}, "none"},
      {"1/0", "fraction", {}, "1/0"},
      {"3/1", "fraction", {}, "three firsts"},
      {"a 1/2", "fraction", {}, "a 1/2"},
      {"A B", "characters", {}, "A   B"},
      {" 7\t", " CARDINAL\t", {}, "seven"},
  });
}

// Takes the ordinal endings one by one, with 111, 112 and 213 for the teens that follow a hundred.
// The year rows sit on the borders of the reading rules: 999 and 1000, 2000, 2005 and 2010, 10000.
TEST(SayAsInterpreterTest, OrdinalsAndYears) {
  expectRows({
      {"0", "ordinal", {}, "zeroth"},
      {"19", "ordinal", {}, "nineteenth"},
      {"20", "ordinal", {}, "twentieth"},
      {"100", "ordinal", {}, "one hundredth"},
      {"101", "ordinal", {}, "one hundred first"},
      {"111", "ordinal", {}, "one hundred eleventh"},
      {"112", "ordinal", {}, "one hundred twelfth"},
      {"213", "ordinal", {}, "two hundred thirteenth"},
      {"32", "ordinal", {}, "thirty-second"},
      {"43", "ordinal", {}, "forty-third"},
      {"54", "ordinal", {}, "fifty-fourth"},
      {"65", "ordinal", {}, "sixty-fifth"},
      {"76", "ordinal", {}, "seventy-sixth"},
      {"87", "ordinal", {}, "eighty-seventh"},
      {"98", "ordinal", {}, "ninety-eighth"},
      {"29", "ordinal", {}, "twenty-ninth"},
      {"2000", "date", "y", "two thousand"},
      {"2005", "date", "y", "two thousand five"},
      {"1900", "date", "y", "nineteen hundred"},
      {"1000", "date", "y", "ten hundred"},
      {"2010", "date", "y", "twenty ten"},
      {"999", "date", "y", "nine hundred ninety-nine"},
      {"10000", "date", "y", "ten thousand"},
  });
}

std::string icuSpellOut(std::int64_t value) {
  UErrorCode status = U_ZERO_ERROR;
  // Static, so the rules are built once and not for each of the more than three hundred values;
  // status therefore matters only on the first call.
  static icu::RuleBasedNumberFormat formatter(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
  icu::UnicodeString out;
  formatter.format(static_cast<int64_t>(value), out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

TEST(SpellOutFormatterTest, AgreesWithTheICUSpellOut) {
  std::vector<std::int64_t> values = {0, 1, 9, 10, 11, 19, 20, 21, 99, 100, 101, 110, 999, 1000, 1001, 1234, 10000,
                                      100000, 1000000, 1000001, 2000000000, 999999999999999999LL, -1, -7, -1234};
  // The fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(42);
  for (int i = 0; i < 300; ++i) {
    // Cycles through 1 to 18 digits so that short numbers are tested as often as long ones. The
    // largest limit, 10^18, still fits a signed 64-bit integer.
    const int digits = 1 + i % 18;
    std::int64_t limit = 1;
    for (int d = 0; d < digits; ++d) limit *= 10;
    // The remainder is taken unsigned and is below the limit, so the cast cannot overflow; every
    // third value is then negated.
    values.push_back(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(limit)) * (i % 3 == 0 ? -1 : 1));
  }
  for (std::int64_t value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(SpellOutFormatter::spellOut(value), icuSpellOut(value));
  }
}

// Covers 10^18 and the smallest 64-bit integer. The latter has no positive counterpart in the
// type, so a speller that simply negated its argument would overflow.
TEST(SpellOutFormatterTest, WordsBeyondAQuadrillion) {
  EXPECT_EQ(SpellOutFormatter::spellOut(1000000000000000000LL), "one quintillion");
  EXPECT_EQ(SpellOutFormatter::spellOut(std::numeric_limits<std::int64_t>::min()),
            "minus nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion "
            "thirty-six billion eight hundred fifty-four million seven hundred seventy-five thousand eight "
            "hundred eight");
}

}  // namespace
}  // namespace aurelo
