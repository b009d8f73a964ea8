#pragma once
// Trimming white space at both ends of UTF-8 text, with the platform's two
// character sets: white space alone (space separators and tab) or white space
// and line breaks (every Unicode White_Space character).

#include <string>
#include <string_view>

namespace foundation {

std::string trimmingWhitespace(std::string_view utf8);
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

// True for the characters trimmingWhitespaceAndNewlines removes.
bool isWhitespaceOrNewline(char32_t c);

}  // namespace foundation
