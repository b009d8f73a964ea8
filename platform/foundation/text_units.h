#pragma once
// Text measured and cut the way users see it: user-perceived characters
// (grapheme clusters), Unicode white space and case mapping, over ICU.
// Invalid UTF-8 is read as U+FFFD. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// Number of user-perceived characters.
std::size_t graphemeCount(std::string_view utf8);

// The first `count` user-perceived characters (all of them when fewer).
std::string graphemePrefix(std::string_view utf8, std::size_t count);
// The last `count` user-perceived characters (all of them when fewer).
std::string graphemeSuffix(std::string_view utf8, std::size_t count);

// `utf8` without Unicode white space and line breaks at either end.
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Full Unicode lower-casing (locale-independent).
std::string lowercased(std::string_view utf8);
// Each word (a run between white space) with its first letter in title
// case and the rest in lower case, white space kept: "élan VITAL" gives
// "Élan Vital".
std::string capitalized(std::string_view utf8);

// The Unicode scalars of `utf8`.
std::vector<char32_t> unicodeScalars(std::string_view utf8);

// True for general categories letter (L*), mark (M*) and number (N*).
bool isLetterMarkOrNumber(char32_t scalar);

}  // namespace foundation
