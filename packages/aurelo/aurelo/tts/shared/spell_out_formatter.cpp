/*
 * Cuts a number into groups of three digits, from the largest scale down, and spells each group in
 * the same way. spellOut settles zero and the sign first, then takes off one group per scale and
 * leaves the rest below a thousand for last. belowThousand words each group, and appendWord joins
 * the pieces with a blank only where text already stands.
 */
#include "aurelo/tts/shared/spell_out_formatter.h"

namespace aurelo {
namespace {

const char* const kUnits[] = {"zero",    "one",     "two",       "three",    "four",
                              "five",    "six",     "seven",     "eight",    "nine",
                              "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                              "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// The two empty entries keep the index equal to the tens digit; belowThousand looks here only from
// 20 up.
const char* const kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

void appendWord(std::string& out, const std::string& word) {
  if (!out.empty()) out += ' ';
  out += word;
}

// 1 ... 999.
std::string belowThousand(unsigned n) {
  std::string out;
  if (n >= 100) {
    out = std::string(kUnits[n / 100]) + " hundred";
    n %= 100;
  }
  // An exact hundred ends here, so 300 gives "three hundred" with no "zero" after it.
  if (n == 0) return out;
  if (n < 20) {
    appendWord(out, kUnits[n]);
  } else {
    std::string tens = kTens[n / 10];
    if (n % 10 != 0) tens += std::string("-") + kUnits[n % 10];
    appendWord(out, tens);
  }
  return out;
}

}  // namespace

std::string SpellOutFormatter::spellOut(std::int64_t value) {
  // Zero has no group to spell, so the code below would return an empty text.
  if (value == 0) return "zero";
  // The magnitude as unsigned, so the most negative value has one too.
  std::uint64_t n = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  static const char* const kScales[] = {"quintillion", "quadrillion", "trillion", "billion", "million",
                                        "thousand"};
  static const std::uint64_t kScaleValues[] = {1000000000000000000ULL, 1000000000000000ULL, 1000000000000ULL,
                                               1000000000ULL, 1000000ULL, 1000ULL};
  std::string out = value < 0 ? "minus" : "";
  for (size_t i = 0; i < std::size(kScales); ++i) {
    // The largest magnitude is a little over nine quintillion, so each group, the first included,
    // stays below 1000 as belowThousand requires.
    std::uint64_t group = n / kScaleValues[i];
    // A group of zeros names no scale: 1000005 gives "one million five".
    if (group == 0) continue;
    appendWord(out, belowThousand(static_cast<unsigned>(group)) + " " + kScales[i]);
    n %= kScaleValues[i];
  }
  if (n > 0) appendWord(out, belowThousand(static_cast<unsigned>(n)));
  return out;
}

}  // namespace aurelo
