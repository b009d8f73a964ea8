#pragma once
// Text helpers the vocabulary code shares: user-perceived characters and
// compatibility composition, over ICU. Invalid UTF-8 reads as U+FFFD.

#include <string>
#include <string_view>
#include <vector>

namespace aurelo::vocabulary_text {

// The user-perceived characters (extended grapheme clusters) of `utf8`, in order.
std::vector<std::string> characters(std::string_view utf8);

// How many there are; plain ASCII without a carriage return (the one pair
// of ASCII characters that is one cluster, "\r\n") counts its bytes.
bool isPlainAscii(std::string_view utf8);
int characterCount(std::string_view utf8);

// Unicode compatibility composition (NFKC).
std::string nfkc(std::string_view utf8);

}  // namespace aurelo::vocabulary_text
