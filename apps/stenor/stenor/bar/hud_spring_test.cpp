#include "stenor/bar/hud_spring.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

TEST(HUDSpring, StartsWhereItWasAndSettlesWhereItGoesWithASlightOvershoot) {
  EXPECT_EQ(springProgress(0, 0.34, 0.86), 0);
  EXPECT_EQ(springProgress(-1, 0.34, 0.86), 0);
  double peak = 0, previous = 0;
  bool rising = true;
  for (double t = 0.001; t < 0.54; t += 0.001) {
    const double p = springProgress(t, 0.34, 0.86);
    if (rising && p < previous) rising = false;
    peak = std::max(peak, p);
    previous = p;
  }
  EXPECT_GT(peak, 1);
  EXPECT_LT(peak, 1.01);  // damped to under 1 % past the target
  EXPECT_NEAR(springProgress(0.54, 0.34, 0.86), 1, 0.01);  // settled by the time the window shrinks
  EXPECT_LT(springProgress(0.05, 0.34, 0.86), springProgress(0.1, 0.34, 0.86));
}

}  // namespace
}  // namespace stenor
