#pragma once
// English cardinal words of whole numbers, in the form of the platform's
// English spell-out ("en_US_POSIX"): words separated by blanks, tens and
// units joined by a hyphen-minus, no "and", negatives led by "minus"
// (1234 gives "one thousand two hundred thirty-four"). Pure; any thread.

#include <cstdint>
#include <string>

namespace aurelo {

struct SpellOutFormatter {
  static std::string spellOut(std::int64_t value);
};

}  // namespace aurelo
