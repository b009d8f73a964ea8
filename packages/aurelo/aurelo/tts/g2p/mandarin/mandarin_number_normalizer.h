#pragma once
// MandarinNumberNormalizer: rewrites the numbers in Mandarin text (dates,
// years, clock times, money, percentages, fractions, decimals, integers) as
// hanzi numerals so that the pinyin dictionaries can read them. Stateless.
#include <cstdint>
#include <string>
#include <string_view>

namespace aurelo {

class MandarinNumberNormalizer {
 public:
  MandarinNumberNormalizer() = delete;

  // Applies the fourteen number rules in order, each to the previous output.
  static std::string normalize(std::string_view text);
  // A signed 64-bit value as its hanzi numeral.
  static std::string cardinal(int64_t value);
  // A digit string with at most one "." as its hanzi reading.
  static std::string decimal(std::string_view text);
  // Read character by character: digits, "-" as 负, "." as 点; others dropped.
  static std::string digitString(std::string_view text);
};

}  // namespace aurelo
