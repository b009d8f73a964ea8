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
    if (groups[2] == "x") return std::nullopt;
    return "[" + groups[0] + "]";
  });
  EXPECT_EQ(result, "[ab]-axb-[ab]");
  // Last match first; a group that took no part is empty.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"ab", "a", "", "b"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"axb", "a", "x", "b"}));
}

TEST(EnglishTextNormalizerTest, ApplyMeasuresInUTF16) {
  // A scalar outside the basic plane before the match shifts UTF-16 and
  // byte offsets differently.
  auto pattern = ttstext::compilePattern("[0-9]+");
  std::string result = EnglishTextNormalizer::apply(
      *pattern, "😀 12 é 3", [](const std::vector<std::string>& groups) -> std::optional<std::string> {
        return "<" + groups[0] + ">";
      });
  EXPECT_EQ(result, "😀 <12> é <3>");
}

TEST(EnglishTextNormalizerTest, ContainsDigit) {
  EXPECT_TRUE(EnglishTextNormalizer::containsDigit("abc 4"));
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
  const Case cases[] = {{"NASA", true},  {"USA", true},     {"AI", true},  {"US", true},  {"AIR", true},
                        {"ABCDE", true}, {"A", false},      {"ABCDEF", false}, {"AbC", false},
                        {"A1", false},   {"ÉU", false},     {"Ai", false}, {"", false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.token);
    EXPECT_EQ(EnglishInitialisms::isCandidate(row.token), row.expected);
  }
  EXPECT_EQ(EnglishInitialisms::letterNameOverrides, (std::set<std::string>{"AI", "US"}));
}

}  // namespace
}  // namespace aurelo
