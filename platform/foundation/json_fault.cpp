#include "foundation/json_fault.h"

#include <cmath>
#include <cstdlib>

#include "foundation/unicode.h"

namespace foundation {
namespace {

std::string at(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {  // the bytes after a UTF-8 lead share its column
      ++column;
    }
  }
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string hexByte(unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  return {hex[c >> 4], hex[c & 15]};
}

// The character at `offset`: itself in quotes, the code of a control
// character, or the value of a byte that begins no UTF-8 character.
std::string shown(std::string_view text, std::size_t offset) {
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c < 0x20 || c == 0x7F) return "control character U+00" + hexByte(c);
  const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  const std::string_view character = text.substr(offset, length);
  if (length == 0 || character.size() != length || !isValidUTF8(character))
    return "byte 0x" + hexByte(c) + ", which is not UTF-8";
  return "character \u201c" + std::string(character) + "\u201d";
}

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

// The first byte of the token that ends at `offset`, when one does: a
// string whose closing quote, or a number or word whose last character, is
// at `offset`, as a plain scan from the start sees them. The parser names a
// token it did not expect by its last byte; the user reads it from its first.
std::optional<std::size_t> tokenEndingAt(std::string_view text, std::size_t offset) {
  for (std::size_t i = 0; i <= offset;) {
    const std::size_t start = i;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (isWordByte(text[i])) {
      while (i + 1 < text.size() && isWordByte(text[i + 1])) ++i;
    }
    if (i >= offset) return i == offset && i > start ? std::optional(start) : std::nullopt;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string describeJSONFault(std::string_view text, std::size_t offset) {
  if (offset < text.size()) {
    if (const auto start = tokenEndingAt(text, offset)) {
      const std::string_view token = text.substr(*start, offset + 1 - *start);
      return "unexpected \u201c" + std::string(token.substr(0, 40)) + (token.size() > 40 ? "\u2026" : "") + "\u201d" +
             at(text, *start);
    }
    return "unexpected " + shown(text, offset) + at(text, offset);
  }
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  return (blank ? std::string("no JSON value in the text") : std::string("the text ends before the JSON value is complete")) +
         at(text, text.size());
}

std::optional<std::string> describeOverflowingNumber(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    if (text[i] != '-' && (text[i] < '0' || text[i] > '9')) continue;
    const std::size_t start = i;
    while (i < text.size() && std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos) ++i;
    const std::string number(text.substr(start, i - start));
    if (std::isinf(std::strtod(number.c_str(), nullptr)))
      return "the number " + number + " is too large" + at(text, start);
  }
  return std::nullopt;
}

JSONError jsonReadError(std::string_view text, std::optional<std::size_t> offset) {
  const std::string fault = offset ? describeJSONFault(text, *offset)
                                   : describeOverflowingNumber(text).value_or("a number is too large");
  return JSONError("The data couldn't be read because it isn't in the correct format. (" + fault + ")");
}

}  // namespace foundation
