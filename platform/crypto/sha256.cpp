/*
 * Hashes a byte string with a single OpenSSL call and spells each digest byte as two hexadecimal
 * digits.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

namespace crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : sha256(bytes)) {
    // High half first, so the byte 0x3a becomes "3a".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace crypto
