/*
 * Pins the seeded state words and checks that two generators with the same seed stay in step.
 */
#include "aurelo/tts/pocket/seeded_rng.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(PocketTtsSeededRNGTest, SeedsLikeSplitMix64AndRepeats) {
  // The first four SplitMix64 outputs from 0.
  const SeededRNG zero(0);
  EXPECT_EQ(zero.state[0], 0xE220A8397B1DCDAFull);
  EXPECT_EQ(zero.state[1], 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(zero.state[2], 0x06C45D188009454Full);
  EXPECT_EQ(zero.state[3], 0xF88BB8A8724C81ECull);
  SeededRNG a(42), b(42);
  for (int k = 0; k < 1000; ++k) {
    const float u = a.nextUnitFloat();
    ASSERT_EQ(u, b.nextUnitFloat());
    ASSERT_GE(u, 0.0f);
    // 1 itself is allowed, because a draw of 2^24 divides to exactly 1.
    ASSERT_LE(u, 1.0f);
  }
}

}  // namespace
}  // namespace aurelo
