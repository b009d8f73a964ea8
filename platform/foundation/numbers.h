#pragma once
// Locale-independent number printing. Never printf: a toolkit's setlocale
// could turn "." into ",".

#include <string>

namespace foundation {

// A double in text: shortest round-trip form, keeping ".0" for whole values
// ("2.0", "0.1", "1e+20" prints "1e+20"); "nan", "inf", "-inf" otherwise.
std::string formatDouble(double value);

// A 32-bit float in its own shortest form (0.1f gives "0.1"), ".0" kept.
std::string formatFloat(float value);

// A double as the platform's JSON encoder writes it: whole values without
// ".0" ("2"), everything else in shortest round-trip form.
std::string formatJSONNumber(double value);

// A double with exactly `digits` digits after the point ("%.2f" without printf).
std::string formatFixed(double value, int digits);

}  // namespace foundation
