/*
 * Assembles each float from its bytes by shifting, so the host's byte order plays no part.
 */
#include "aurelo/shared/little_endian_floats.h"

#include <cstdint>
#include <cstring>

namespace aurelo {

std::vector<float> littleEndianFloats(std::string_view bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    // The uint8_t cast keeps a byte such as 0x80 from sign-extending over the higher bits; 00 00
    // 80 3f becomes 0x3f800000, which is 1.0f.
    for (int b = 0; b < 4; ++b) bits |= uint32_t(uint8_t(bytes[i * 4 + size_t(b)])) << (8 * b);
    std::memcpy(&values[i], &bits, 4);
  }
  return values;
}

}  // namespace aurelo
