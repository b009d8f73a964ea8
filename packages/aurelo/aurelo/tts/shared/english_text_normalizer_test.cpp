/*
 * Runs whole strings through the normalizer and compares the complete output, so text that must
 * stay untouched is checked together with the rewritten numbers. Further tests call apply directly
 * with small patterns to pin what a transform receives and how offsets are counted. The last tests
 * cover the digit check and the initialism rule.
 */
#include <string>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/english_initialisms.h"
#include "aurelo/tts/shared/english_text_normalizer.h"
#include "aurelo/tts/shared/tts_text_support.h"

namespace aurelo {
namespace {

struct Row {
  std::string input;
  std::string expected;
};

TEST(EnglishTextNormalizerTest, Rewrites) {
  // The times cover minutes below ten, a full hour and a meridiem without its last full stop. 11th
  // and 112th check that the teens take "th" whatever their last digit. The final row mixes time,
  // ordinal, leading zeros and cardinal in one sentence.
  const Row rows[] = {
      {"3:05 pm", "three oh five p m"},
      {"10:30pm", "ten thirty p m"},
      {"12:00 a.m.", "twelve o'clock a m"},
      {"7:45 P.M", "seven forty five p m"},
      {"2.50", "two point five zero"},
      {"0.5", "zero point five"},
      {"21.75", "twenty one point seven five"},
      {"1st", "first"},
      {"21st", "twenty first"},
      {"11th", "eleventh"},
      {"112th", "one hundred twelfth"},
      {"22nd and 23rd", "twenty second and twenty third"},
      {"007", "zero zero seven"},
      {"42", "forty two"},
      {"2024", "two thousand twenty four"},
      {"Meet at 3:05 pm on the 21st, room 007, 42 seats.",
       "Meet at three oh five p m on the twenty first, room zero zero seven, forty two seats."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(EnglishTextNormalizer::normalize(row.input), row.expected);
  }
}

TEST(EnglishTextNormalizerTest, EdgeCases) {
  // In "1,234" the 1 is refused for the comma and digit after it, and 234 for the comma before it;
  // "3:05" fails on its colon in the same way. "01st" is taken as an ordinal, since the letter
  // after 01 rules out the leading-zero form. The 20-digit number is beyond 64 bits and must come
  // back unchanged. ½ stays, yet does not stop the 5 from being rewritten.
  const Row rows[] = {
      {"1,234", "1,234"},
      {"1.5.3", "1.5.3"},
      {"a1, 1a", "a1, 1a"},
      {"$5", "$five"},
      {"-5", "-five"},
      {"12:30 am.", "twelve thirty a m."},
      {"13:00 pm", "13:00 pm"},
      {"3:05", "3:05"},
      {"1th, 2st", "1th, 2st"},
      {"01st", "first"},
      {"0", "zero"},
      {"00", "zero zero"},
      {"12345678901234567890", "12345678901234567890"},
      {"no digits here", "no digits here"},
      {"", ""},
      {"v2 and 3D", "v2 and 3D"},
      {"½ cup and 5", "½ cup and five"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(EnglishTextNormalizer::normalize(row.input), row.expected);
  }
}

TEST(EnglishTextNormalizerTest, ApplyHandsGroupsAndKeepsDeclinedMatches) {
  auto pattern = ttstext::compilePattern("(a)(x)?(b)");
  std::vector<std::vector<std::string>> seen;
  std::string result = EnglishTextNormalizer::apply(*pattern, "ab-axb-ab", [&](const std::vector<std::string>& groups)
                                                                             -> std::optional<std::string> {
    seen.push_back(groups);
    // Declines the middle match, which must then reach the output together with the hyphens around
    // it.
    if (groups[2] == "x") return std::nullopt;
    return "[" + groups[0] + "]";
  });
  EXPECT_EQ(result, "[ab]-axb-[ab]");
  // In text order; a group that took no part is empty.
  ASSERT_EQ(seen.size(), 3u);
  // The unused group keeps its place as an empty string, so b is at index 3 in each match.
  EXPECT_EQ(seen[0], (std::vector<std::string>{"ab", "a", "", "b"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"axb", "a", "x", "b"}));
  EXPECT_EQ(seen[2], (std::vector<std::string>{"ab", "a", "", "b"}));
}

TEST(EnglishTextNormalizerTest, ApplyMeasuresInUTF16) {
  // A scalar outside the basic plane before the match shifts UTF-16 and
  // byte offsets differently.
  auto pattern = ttstext::compilePattern("[0-9]+");
  // The emoji is two UTF-16 units but four bytes, so 12 starts at unit 3 and byte 5. After é, the
  // 3 is at unit 8 and byte 11.
  std::string result = EnglishTextNormalizer::apply(
      *pattern, "😀 12 é 3", [](const std::vector<std::string>& groups) -> std::optional<std::string> {
        return "<" + groups[0] + ">";
      });
  EXPECT_EQ(result, "😀 <12> é <3>");
}

// Ordinary text full of numbers keeps the output it had when the matches
// were replaced in place from the last to the first; a scalar outside the
// basic plane and accented letters shift UTF-16 and byte offsets apart.
TEST(EnglishTextNormalizerTest, RealisticTextKeepsItsOutput) {
  // Slashes and hyphens do not block a number: 3/4 gives two cardinals, and 10:30am is still found
  // after "2024-1-". In $1,299.99 the comma and the full stop block every part. The full stop
  // after $5.50 is harmless because no digit follows it.
  const Row rows[] = {
      {"Call 555-1234 at 10:30 on 3/4, pay $5.50. Call 555-1234 at 10:30 on 3/4, pay $5.50. ",
       "Call five hundred fifty five-one thousand two hundred thirty four at 10:30 on three/four, pay $five point "
       "five zero. Call five hundred fifty five-one thousand two hundred thirty four at 10:30 on three/four, pay "
       "$five point five zero. "},
      {"Meet me at 7:45 pm on the 21st of March, 2024; room 007 has 42 seats and costs $1,299.99. "
       "The 3rd quarter grew 12.5% over the 2nd, and the 11th, 12th and 13th were 0.75 up.",
       "Meet me at seven forty five p m on the twenty first of March, two thousand twenty four; room zero zero "
       "seven has forty two seats and costs $1,299.99. The third quarter grew twelve point five% over the second, "
       "and the eleventh, twelfth and thirteenth were zero point seven five up."},
      {"(555) 123-4567 (555) 123-4567 2024-1-2024-1-10:30am 10:30am 12:00 A.M. and 1:15p.m.",
       "(five hundred fifty five) one hundred twenty three-four thousand five hundred sixty seven (five hundred "
       "fifty five) one hundred twenty three-four thousand five hundred sixty seven two thousand twenty four-one-"
       "two thousand twenty four-one-ten thirty a m ten thirty a m twelve o'clock a m and one fifteen p m"},
      {"\U0001F600 3 caf\u00E9s at 9:00 PM, na\u00EFve 08 stops, \u00BD of 64 v2 3D 1.5.3 1,000 4.20",
       "\U0001F600 three caf\u00E9s at nine o'clock p m, na\u00EFve zero eight stops, \u00BD of sixty four v2 3D "
       "1.5.3 1,000 four point two zero"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(EnglishTextNormalizer::normalize(row.input), row.expected);
  }
}

TEST(EnglishTextNormalizerTest, ContainsDigit) {
  EXPECT_TRUE(EnglishTextNormalizer::containsDigit("abc 4"));
  // Neither ½ nor ² is an ASCII digit, so a test for 0 to 9 alone would miss both.
  EXPECT_TRUE(EnglishTextNormalizer::containsDigit("½"));
  EXPECT_TRUE(EnglishTextNormalizer::containsDigit("x²"));
  EXPECT_FALSE(EnglishTextNormalizer::containsDigit("four"));
  EXPECT_FALSE(EnglishTextNormalizer::containsDigit(""));
}

TEST(EnglishInitialismsTest, Candidates) {
  struct Case {
    const char* token;
    bool expected;
  };
  // ABCDE and ABCDEF sit on either side of the upper limit, AI and A on either side of the lower.
  // ÉU has two characters but fails because É is not ASCII.
  const Case cases[] = {{"NASA", true},  {"USA", true},     {"AI", true},  {"US", true},  {"AIR", true},
                        {"ABCDE", true}, {"A", false},      {"ABCDEF", false}, {"AbC", false},
                        {"A1", false},   {"ÉU", false},     {"Ai", false}, {"", false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.token);
    EXPECT_EQ(EnglishInitialisms::isCandidate(row.token), row.expected);
  }
  // Both overrides also pass as candidates in the table above, so the set does not widen the rule;
  // it marks tokens to spell out before the lexicon is asked.
  EXPECT_EQ(EnglishInitialisms::letterNameOverrides, (std::set<std::string>{"AI", "US"}));
}

}  // namespace
}  // namespace aurelo
