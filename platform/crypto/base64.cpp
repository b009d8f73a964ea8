/*
 * Decodes Base64 in two passes: the first filters the text down to alphabet characters and "=",
 * the second turns each group of four symbols into three bytes, or fewer where padding closes the
 * last group.
 */
#include "crypto/base64.h"

#include <cstdint>

namespace crypto {
namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text, Base64Characters characters) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (valueOf(c) >= 0 || c == '=')
      symbols += c;
    else if (characters == Base64Characters::strict)
      return std::nullopt;
  }
  // Measured after filtering, so skipped characters do not count. Empty text passes and decodes to
  // an empty string.
  if (symbols.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(symbols.size() / 4 * 3);
  for (size_t i = 0; i < symbols.size(); i += 4) {
    const bool last = i + 4 == symbols.size();
    int padding = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = symbols[i + k];
      if (c == '=') {
        // Padding only closes the last group, at most two of it, at its end.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        // Padding still shifts, which keeps the real bits in place: "TQ==" builds 0x4D0000, whose
        // top byte is "M".
        group <<= 6;
        continue;
      }
      if (padding > 0) return std::nullopt;
      group = group << 6 | uint32_t(valueOf(c));
    }
    bytes += char(group >> 16 & 0xff);
    if (padding < 2) bytes += char(group >> 8 & 0xff);
    if (padding < 1) bytes += char(group & 0xff);
  }
  return bytes;
}

}  // namespace crypto
