#pragma once
// SeededRNG: the deterministic generator of the PocketTTS flow noise,
// xoshiro256** seeded through SplitMix64, so that one seed reproduces one
// utterance exactly. A copy is an independent generator at the same point.
//
// A plain value; one owner advances it.

#include <array>
#include <cstdint>

namespace aurelo {

struct SeededRNG {
  std::array<std::uint64_t, 4> state{};

  explicit SeededRNG(std::uint64_t seed);
  std::uint64_t next();
  // A uniform value r / 2^24 with r uniform in 0 ... 2^24 (inclusive),
  // drawn by bounded multiply-and-reject on the low 32 bits of next().
  float nextUnitFloat();
};

}  // namespace aurelo
