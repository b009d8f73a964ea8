#pragma once
// SHA-256 of a byte string. Safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace crypto
