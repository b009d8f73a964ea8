/*
 * Prints floating-point values through std::to_chars, which ignores the locale. Each formatter
 * turns away NaN and the infinities first, so the steps after that see finite values only.
 */
#include "foundation/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace foundation {
namespace {

// Keeps float and double apart: 0.1f widened to double would print as 0.10000000149011612.
template <typename T>
std::string shortest(T value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string nonFinite(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

bool looksWhole(const std::string& text) {
  return text.find_first_of(".eEn") == std::string::npos;
}

}  // namespace

std::string formatDouble(double value) {
  if (!std::isfinite(value)) return nonFinite(value);
  std::string text = shortest(value);
  if (looksWhole(text)) text += ".0";
  return text;
}

std::string formatFloat(float value) {
  if (!std::isfinite(value)) return nonFinite(value);
  std::string text = shortest(value);
  if (looksWhole(text)) text += ".0";
  return text;
}

std::string formatJSONNumber(double value) {
  if (!std::isfinite(value)) return nonFinite(value);
  // The shortest form alone would turn 100000 into "1e+05"; fixed notation writes the digits out,
  // at most 15 of them below this limit.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
    std::string text(buffer, result.ptr);
    return text == "-0" ? "-0" : text;
  }
  return shortest(value);
}

std::string formatFixed(double value, int digits) {
  if (!std::isfinite(value)) return nonFinite(value);
  char buffer[512];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  // Reached when the digits do not fit the buffer, as with a very large `digits`; the value then
  // comes back in shortest form.
  if (result.ec != std::errc()) return shortest(value);
  return std::string(buffer, result.ptr);
}

}  // namespace foundation
