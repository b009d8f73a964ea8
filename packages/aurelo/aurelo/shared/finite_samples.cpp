#include "aurelo/shared/finite_samples.h"

#include <cstdint>
#include <cstring>

namespace aurelo {

bool allSamplesFinite(std::span<const float> samples) noexcept {
  // An exponent of all ones is an infinity or a NaN; testing the bits keeps
  // the loop free of branches the compiler cannot vectorise.
  constexpr uint32_t kExponent = 0x7f800000u;
  uint32_t nonFinite = 0;
  for (const float sample : samples) {
    uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    nonFinite |= uint32_t((bits & kExponent) == kExponent);
  }
  return nonFinite == 0;
}

bool allSamplesInRange(std::span<const float> samples) noexcept {
  // Without the sign bit, the bits of a float order as its magnitude does,
  // and infinities and NaNs lie above every finite bound: one comparison.
  uint32_t limit;
  std::memcpy(&limit, &kMaxSampleMagnitude, sizeof limit);
  uint32_t outside = 0;
  for (const float sample : samples) {
    uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    outside |= uint32_t((bits & 0x7fffffffu) > limit);
  }
  return outside == 0;
}

}  // namespace aurelo
