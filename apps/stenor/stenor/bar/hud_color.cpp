/*
 * Turns colour texts into channel values and back, and computes luminance. Parsing trims the text,
 * widens the short form and folds the digits into one integer, from which the channels are cut as
 * bytes over 255. Printing clamps and rounds the channels back to bytes. The JSON reader uses the
 * same parser and only adds the errors.
 */
#include "stenor/bar/hud_color.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace stenor {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// std::lround rounds halves away from zero.
unsigned byteOf(double channel) {
  // Clamping comes before the cast, so a negative channel gives 0 instead of a huge unsigned
  // number.
  return static_cast<unsigned>(std::lround(std::clamp(channel, 0.0, 1.0) * 255.0));
}

// The sRGB curve: a straight line near black, a power above it.
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

std::optional<HUDColor> HUDColor::fromHexString(std::string_view text) {
  text = trimSpacesAndTabs(text);
  if (text.empty() || text.front() != '#') return std::nullopt;
  text.remove_prefix(1);
  std::string digits;
  if (text.size() == 3) {
    // Doubles each digit: "abc" becomes "aabbcc". Four digits are not widened and fail the length
    // check.
    for (char c : text) digits.append(2, c);
  } else {
    digits = text;
  }
  if (digits.size() != 6 && digits.size() != 8) return std::nullopt;
  // Eight digits fill 32 bits, so the shifts below can't overflow.
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = hexDigit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  const auto byte = [&](int shift) { return static_cast<double>((value >> shift) & 0xFF) / 255.0; };
  // Alpha sits in the lowest byte, which moves the colours up by eight bits.
  if (digits.size() == 8) return HUDColor{byte(24), byte(16), byte(8), byte(0)};
  return HUDColor{byte(16), byte(8), byte(0), 1.0};
}

std::string HUDColor::hexString() const {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string text = "#";
  const auto append = [&](double channel) {
    const unsigned b = byteOf(channel);
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  };
  append(red);
  append(green);
  append(blue);
  // Tests the value before rounding, so 0.999 still prints an alpha of "FF".
  if (alpha < 1) append(alpha);
  return text;
}

double HUDColor::luminance() const {
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

HUDColor HUDColor::fromJSON(const foundation::JSONValue& value, std::string_view key) {
  const std::string* text = value.asString();
  if (!text) throw DecodingError(std::string(key), "it isn't a string");
  if (auto color = fromHexString(*text)) return *color;
  throw HUDColorDecodingError(std::string(key), *text);
}

}  // namespace stenor
