/*
 * Spreads one seed over four state words and then steps them with xors, shifts and rotations. A
 * float draw takes at least one step, and more when a value is rejected, so the count of steps per
 * float is not fixed.
 */
#include "aurelo/tts/pocket/seeded_rng.h"

namespace aurelo {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
  for (std::uint64_t k = 1; k <= 4; ++k) {
    std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state[k - 1] = z ^ (z >> 31);
  }
}

std::uint64_t SeededRNG::next() {
  auto& s = state;
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

float SeededRNG::nextUnitFloat() {
  constexpr std::uint32_t bound = (1u << 24) + 1;
  std::uint64_t m = std::uint64_t(std::uint32_t(next())) * bound;
  // The remainder is computed only when rejection is possible, as the threshold, 16776961 here, is
  // below the bound of 16777217.
  if (std::uint32_t(m) < bound) {
    const std::uint32_t threshold = (0u - bound) % bound;  // (2^32 - bound) mod bound
    while (std::uint32_t(m) < threshold) m = std::uint64_t(std::uint32_t(next())) * bound;
  }
  return float(std::uint32_t(m >> 32)) / float(1u << 24);
}

}  // namespace aurelo
