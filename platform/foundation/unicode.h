#pragma once
// Small Unicode helpers over ICU shared by every package.

#include <string>
#include <string_view>

namespace foundation {

// Canonical composition (NFC). Invalid UTF-8 is replaced by U+FFFD first.
std::string normalizeNFC(std::string_view utf8);

// Compatibility decomposition (NFKD). Invalid UTF-8 is replaced by U+FFFD first.
std::string normalizeNFKD(std::string_view utf8);

// True when `bytes` is well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string repairUTF8(std::string_view bytes);

}  // namespace foundation
