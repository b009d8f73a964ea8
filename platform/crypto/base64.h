#pragma once
// Base64 (standard alphabet, "=" padding) decoding as the platform's data
// decoder does it. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

enum class Base64Characters {
  strict,         // anything outside the alphabet and the padding fails
  ignoreUnknown,  // characters outside the alphabet (line breaks, spaces) are skipped
};

// The bytes `text` encodes; none when it is not whole Base64 (a length that
// is not a multiple of four, padding before the end, a stray character in
// strict mode).
std::optional<std::string> base64Decode(std::string_view text, Base64Characters characters = Base64Characters::strict);

}  // namespace crypto
