/*
 * Runs one table of single updates through the meter, each from its own starting level, to pin the
 * scale, the decay and the floor.
 */
#include "stenor/dictation/dictation_meter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace stenor {
namespace {

TEST(DictationMeterTest, ScaleDecayAndFloor) {
  struct Row {
    const char* name;
    float previous;
    float rms;
    double duration;
    float expected;
  };
  // The NaN row passes a zero duration, so nothing decays and 0.5 stays. In the last row 0.01
  // decays over one time constant to about 0.0037, under the 0.008 floor, and reads 0.
  const Row rows[] = {
      {"full-scale sine", 0, 0.7071f, 0.064, 1.0f},
      {"-48 dBFS reads zero", 0, 0.004f, 0.064, 0.0f},
      {"-14 dBFS reaches the top", 0, 0.19953f, 0.064, 1.0f},
      {"-31 dBFS is half way on the power curve", 0, 0.028184f, 0.064, std::pow(0.5f, 1.5f)},
      {"a peak decays over silence", 1, 0, 0.064, std::exp(-0.064f / 0.07f)},
      {"a louder buffer replaces the held level", 0.2f, 0.7071f, 0.064, 1.0f},
      {"a negative duration keeps the level", 0.5f, 0, -1, 0.5f},
      {"nonsense reads as silence", 0.5f, std::numeric_limits<float>::quiet_NaN(), 0, 0.5f},
      {"a decayed peak below the floor is zero", 0.01f, 0, 0.07, 0.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DictationMeter meter{row.previous};
    const float returned = meter.update(row.rms, row.duration);
    // The tolerance absorbs the rounded amplitudes in the table.
    EXPECT_NEAR(returned, row.expected, 1e-3);
    EXPECT_EQ(meter.level, returned);  // the level kept is the level answered
  }
}

}  // namespace
}  // namespace stenor
