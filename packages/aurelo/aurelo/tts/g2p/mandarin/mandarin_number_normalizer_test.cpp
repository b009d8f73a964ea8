/*
 * Table-driven checks that run text and values through the normalizer's static functions and
 * compare the exact hanzi that come back. Whole sentences go through the ordered rules first, then
 * the per-byte numeral marks are checked, and last the number readers are called directly. The
 * tables share no state, so a row can be added to one without touching the others.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_number_normalizer.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

struct TextRow {
  const char* input;
  const char* expected;
};

// Neighbouring rows show where one reading gives way to another. 2024年 is read digit by digit but
// 300年 as a cardinal, and 10000000000000000 falls back to single digits while a twenty-digit run
// stays as typed. The minus of -5 is kept as a character, and full-width digits are left alone
// unless a rule such as the percentage takes them.
TEST(MandarinNumberNormalizerTest, NormalizeRewritesNumbersInRuleOrder) {
  const TextRow rows[] = {
      {"2024年3月15日", "二零二四年三月十五日"},
      {"2024年3月15号", "二零二四年三月十五日"},
      {"2024-03-15", "二零二四年三月十五日"},
      {"2024/3/15", "二零二四年三月十五日"},
      {"2024年3月", "二零二四年三月"},
      {"2024年", "二零二四年"},
      {"300年", "三百年"},
      {"14:30", "十四点三十分"},
      {"08:05:09", "八点五分九秒"},
      {"12:00", "十二点零分"},
      {"¥12.50", "十二点五元"},
      {"￥12.50", "十二点五元"},
      {"$3", "三美元"},
      {"€7.05", "七点零五欧元"},
      {"£2", "二英镑"},
      {"50%", "百分之五十"},
      {"12.5%", "百分之十二点五"},
      {"3/4", "四分之三"},
      {"3.14", "三点一四"},
      {"3.0", "三"},
      {"3.00", "三"},
      {"0.5", "零点五"},
      {"10", "十"},
      {"110", "一百一十"},
      {"10000", "一万"},
      {"100000000", "一亿"},
      {"-5", "-五"},
      {"我有3个苹果。", "我有三个苹果。"},
      {"没有数字", "没有数字"},
      {"", ""},
      {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
      {"9223372036854775807", "九二二三三七二零三六八五四七七五八零七"},
      {"99999999999999999999", "99999999999999999999"},
      {"１２", "１２"},
      {"1月1号", "一月一号"},
      {"第1次", "第一次"},
      {"123月", "一百二十三月"},
      {"１２%", "百分之一二"},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(MandarinNumberNormalizer::normalize(row.input), row.expected);
  }
}

// Long runs of digits, which no number word reads, are still read whole by
// every rule that takes them.
TEST(MandarinNumberNormalizerTest, LongRunsOfDigitsAreReadByTheirRule) {
  std::string digits, ones;
  for (int k = 0; k < 3000; ++k) {
    digits += "1";
    ones += "一";
  }
  // A percentage or an amount of money spells such a run digit by digit, while a fraction or a
  // bare number leaves the Arabic digits in place. Both sides of the fraction here are equal, so
  // it is the 3/4 row above that pins the denominator coming first.
  EXPECT_EQ(MandarinNumberNormalizer::normalize(digits + "%"), "百分之" + ones);
  EXPECT_EQ(MandarinNumberNormalizer::normalize(digits + "/" + digits), digits + "分之" + digits);
  EXPECT_EQ(MandarinNumberNormalizer::normalize("¥" + digits + ".5"), ones + "点五元");
  EXPECT_EQ(MandarinNumberNormalizer::normalize(digits), digits);
}

// In 1/11, read 十一分之一, the 一 that ends 十一 is marked and the lone numerator is not, which gives
// .n... as the letters.
TEST(MandarinNumberNormalizerTest, MarksTheNumeralsThatKeepTheirTone) {
  // One letter per character of the output: n for a marked numeral.
  const TextRow rows[] = {
      {"2011年", "nnnn."},       {"1月1日", "n.n."},     {"2011年1月1日", "nnnn.n.n."},
      {"第1次", ".n."},          {"第100次", "...."},     {"3.14", "nnnn"},
      {"11个", ".n."},           {"1个", ".."},          {"101", "...n"},
      {"12:01", "....."},         {"¥1", ".."},           {"1.5%", "...nnn"},
      {"1/11", ".n..."},         {"没有", ".."},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.input);
    const auto marked = MandarinNumberNormalizer::normalizeMarked(row.input);
    // The loop below indexes the flags by byte offsets of the text, so a size mismatch has to stop
    // the row here.
    ASSERT_EQ(marked.numeral.size(), marked.text.size());
    std::string letters;
    for (size_t at = 0; at < marked.text.size();) {
      const auto lead = static_cast<unsigned char>(marked.text[at]);
      // The lead byte gives the length of the UTF-8 character: 一 starts with 0xE4, so it spans
      // three bytes. Only the flag of the lead byte is sampled.
      const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      letters += marked.numeral[at] ? 'n' : '.';
      at += length;
    }
    EXPECT_EQ(letters, row.expected);
  }
}

// A leading 一 is dropped before 十 in 15 but kept in 1015 and 100015. A skipped place gives one 零,
// as in 100000001, yet 100001000 has none because its last group starts with a full thousand.
TEST(MandarinNumberNormalizerTest, CardinalPlacesZerosAndGroupWords) {
  const struct {
    int64_t value;
    const char* expected;
  } rows[] = {
      {0, "零"},          {15, "十五"},         {105, "一百零五"},         {1015, "一千零一十五"},
      {1205, "一千二百零五"}, {10086, "一万零八十六"}, {100000001, "一亿零一"}, {100001000, "一亿一千"},
      {20000, "二万"},      {150000, "十五万"},     {-12, "负十二"},          {1000000000000, "一兆"},
      {100015, "十万零一十五"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(row.value), row.expected);
  }
}

// Trailing zeros of the fraction go, and the point goes with them when nothing follows it, so 12.
// reads 十二. An absent whole part adds no 零. The digit reader also takes Arabic-Indic digits and
// skips the x.
TEST(MandarinNumberNormalizerTest, DecimalAndDigitString) {
  const TextRow decimals[] = {
      {"12.50", "十二点五"}, {"12.", "十二"}, {".5", "点五"}, {"7", "七"}, {"1.200", "一点二"},
  };
  for (const TextRow& row : decimals) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(MandarinNumberNormalizer::decimal(row.input), row.expected);
  }
  const TextRow strings[] = {{"2024", "二零二四"}, {"-1.5x", "负一点五"}, {"١٢", "一二"}, {"", ""}};
  for (const TextRow& row : strings) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(MandarinNumberNormalizer::digitString(row.input), row.expected);
  }
}

}  // namespace
}  // namespace aurelo
