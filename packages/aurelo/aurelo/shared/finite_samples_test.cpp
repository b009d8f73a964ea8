/*
 * Plants one value at a time in an otherwise ordinary buffer and puts it through two predicates
 * and a throwing check. The table clusters around kMaxSampleMagnitude and gives each value a range
 * flag and a finiteness flag. The throwing check has to follow the range flag, so a finite but
 * huge value such as 1e20 is rejected as well.
 */
#include "aurelo/shared/finite_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace aurelo {
namespace {

// Where audio stops being audio: hot and clipped recordings and unscaled
// 16-bit values pass, values whose square overflows do not.
TEST(FiniteSamples, AudioPassesUpToTheBoundAndNothingBeyond) {
  // nextafter yields the adjacent representable float, so the rows beside the bound show that it
  // is inclusive with no untested value in between.
  const float below = std::nextafter(kMaxSampleMagnitude, 0.0f);
  const float above = std::nextafter(kMaxSampleMagnitude, INFINITY);
  struct Row {
    const char* name;
    float sample;
    bool audio;  // allSamplesInRange
    bool finite;  // allSamplesFinite
  };
  const Row rows[] = {
      {"silence", 0.0f, true, true},
      {"negative zero", -0.0f, true, true},
      {"a subnormal", std::numeric_limits<float>::denorm_min(), true, true},
      {"full scale", -1.0f, true, true},
      {"a hot recording", 8.0f, true, true},
      {"an unscaled 16-bit sample", -32768.0f, true, true},
      {"just below the bound", below, true, true},
      {"the bound", kMaxSampleMagnitude, true, true},
      {"minus the bound", -kMaxSampleMagnitude, true, true},
      {"just above the bound", above, false, true},
      {"1e20", 1e20f, false, true},
      {"the largest float", -std::numeric_limits<float>::max(), false, true},
      {"an infinity", INFINITY, false, false},
      {"minus infinity", -INFINITY, false, false},
      {"a NaN", NAN, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The odd sample sits among ordinary ones, past any unrolled prologue.
    std::vector<float> samples(37, 0.25f);
    // Only index 29 of 37 differs, so a scan that stops early or skips elements would miss it.
    samples[29] = row.sample;
    EXPECT_EQ(allSamplesInRange(samples), row.audio);
    EXPECT_EQ(allSamplesFinite(samples), row.finite);
    bool thrown = false;
    try {
      // The callable turns the message into an exception, so the caller picks the type thrown.
      requireFiniteSamples(samples, [](const std::string& text) { return std::runtime_error(text); });
    } catch (const std::runtime_error& error) {
      thrown = true;
      EXPECT_STREQ(error.what(), "audio holds samples that are not finite numbers or are out of range");
    }
    EXPECT_EQ(thrown, !row.audio);
  }
  // An empty buffer has nothing out of range and passes.
  EXPECT_TRUE(allSamplesInRange({}));
}

}  // namespace
}  // namespace aurelo
