#pragma once
// MandarinNumberNormalizer: rewrites the numbers in Mandarin text (dates,
// years, clock times, money, percentages, fractions, decimals, integers) as
// hanzi numerals so that the pinyin dictionaries can read them. Stateless.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace aurelo {

class MandarinNumberNormalizer {
 public:
  MandarinNumberNormalizer() = delete;

  // The rewritten text and, per byte of it, whether it belongs to a numeral
  // whose 一 keeps its first tone: digits read one by one (years, decimals,
  // numbers too large for the units), the numbers of a date (a month or a
  // day of the month too), an ordinal's lone 一 and the final 一 of a longer
  // cardinal (十一).
  struct MarkedText {
    std::string text;
    std::vector<bool> numeral;
  };

  // Applies the fourteen number rules in order, each to the previous output
  // (the last, for plain integers, in three steps that write the same text:
  // before 月, 日 or 号, after 第, then elsewhere).
  static MarkedText normalizeMarked(std::string_view text);
  static std::string normalize(std::string_view text);
  // A signed 64-bit value as its hanzi numeral.
  static std::string cardinal(int64_t value);
  // A digit string with at most one "." as its hanzi reading.
  static std::string decimal(std::string_view text);
  // Read character by character: digits, "-" as 负, "." as 点; others dropped.
  static std::string digitString(std::string_view text);
};

}  // namespace aurelo
