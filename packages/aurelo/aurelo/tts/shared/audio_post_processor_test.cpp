/*
 * Checks the three filters one by one and then as a chain, at a sample rate of 24000 Hz. Expected
 * values come from hand-computed coefficients, from recurrences repeated in the test, or from the
 * peak of a filtered sine. The chain is compared exactly with the same filters called in sequence.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/audio_post_processor.h"

namespace aurelo {
namespace {

using Samples = std::vector<float>;

Samples sine(double hz, double rate, size_t count) {
  Samples out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  return out;
}

// Skipping the first samples leaves out the filter's settling phase. The result is 0 when from is
// at or past the end.
float peakOfTail(const Samples& samples, size_t from) {
  float peak = 0;
  for (size_t i = from; i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

TEST(AudioPostProcessorTest, ShortBuffers) {
  for (const Samples& input : {Samples{}, Samples{0.5f}}) {
    Samples samples = input;
    AudioPostProcessor::applyTtsPostProcessing(samples, 24000, -3, true);
    EXPECT_EQ(samples, input);
  }
  // The two samples must differ, because the low-pass would return a constant pair unchanged. Two
  // samples are enough for the first-order filters but below the shelf's minimum of three.
  Samples two{0.25f, 1.0f};
  Samples highPassed = two;
  AudioPostProcessor::removeRumble(highPassed, 24000, 80);
  EXPECT_NE(highPassed, two);
  Samples lowPassed = two;
  AudioPostProcessor::smoothHighFrequencies(lowPassed, 24000, 10000);
  EXPECT_NE(lowPassed, two);
  Samples shelved = two;
  AudioPostProcessor::deEss(shelved, 24000, 6000, -6);
  EXPECT_EQ(shelved, two);
}

TEST(AudioPostProcessorTest, HighPassCoefficientAndConstantInput) {
  // A unit step after a zero: the first output is the coefficient itself.
  Samples step{0.0f, 1.0f};
  AudioPostProcessor::removeRumble(step, 24000, 80);
  EXPECT_FLOAT_EQ(step[0], 0.0f);
  EXPECT_NEAR(step[1], 0.9794857f, 5e-7f);

  Samples ones(64, 1.0f);
  AudioPostProcessor::removeRumble(ones, 24000, 80);
  EXPECT_EQ(ones[0], 1.0f);
  // Exact zero holds because the difference of equal inputs is 0 and the output starts at 0.
  for (size_t i = 1; i < ones.size(); ++i) EXPECT_EQ(ones[i], 0.0f) << i;
}

TEST(AudioPostProcessorTest, LowPassFollowsItsRecurrence) {
  Samples samples{2.0f, 0.0f, 0.0f, 1.0f};
  AudioPostProcessor::smoothHighFrequencies(samples, 24000, 10000);
  const float dt = 1.0f / 24000;
  const float rc = 1.0f / (6.283185f * 10000);
  // Alpha is about 0.7236, so the outputs run 2, 0.553, 0.153 and 0.766.
  const float alpha = dt / (dt + rc);
  float y = 2.0f;
  EXPECT_EQ(samples[0], 2.0f);
  y = (1 - alpha) * y;
  EXPECT_FLOAT_EQ(samples[1], y);
  y = (1 - alpha) * y;
  EXPECT_FLOAT_EQ(samples[2], y);
  y = (1 - alpha) * y + alpha;
  EXPECT_FLOAT_EQ(samples[3], y);
}

TEST(AudioPostProcessorTest, ShelfImpulseResponseMatchesItsCoefficients) {
  // The -3 dB shelf at 6 kHz of the PocketTTS setting.
  const double b0 = 0.8413951, b1 = 0.0850316, b2 = 0.1458187, a1 = -0.1010604, a2 = 0.1733059;
  Samples impulse(6, 0.0f);
  impulse[0] = 1.0f;
  AudioPostProcessor::deEss(impulse, 24000, 6000, -3);
  std::vector<double> expected(6);
  // This is the direct recurrence on past outputs, a different route from the filter's two state
  // variables. From index 3 on, the impulse has left the input terms and only feedback remains.
  expected[0] = b0;
  expected[1] = b1 - a1 * expected[0];
  expected[2] = b2 - a1 * expected[1] - a2 * expected[0];
  for (size_t i = 3; i < expected.size(); ++i) expected[i] = -a1 * expected[i - 1] - a2 * expected[i - 2];
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(impulse[i], expected[i], 1e-6) << i;
}

TEST(AudioPostProcessorTest, ShelfGainsAtTheEndsOfTheBand) {
  const float rate = 24000;
  // Near the top of the band the shelf's gain reaches the full cut.
  for (float gainDb : {-3.0f, -6.0f}) {
    SCOPED_TRACE(gainDb);
    // 11500 Hz repeats every 48 samples and 200 Hz every 120, and both cycles include the crest.
    // The peak over the 2400 samples of the tail therefore gives the true amplitude.
    Samples top = sine(11500, rate, 4800);
    AudioPostProcessor::deEss(top, rate, 6000, gainDb);
    EXPECT_NEAR(20 * std::log10(peakOfTail(top, 2400)), gainDb, 0.1);
    Samples low = sine(200, rate, 4800);
    AudioPostProcessor::deEss(low, rate, 6000, gainDb);
    EXPECT_NEAR(20 * std::log10(peakOfTail(low, 2400)), 0.0, 0.05);
  }
}

TEST(AudioPostProcessorTest, ChainStages) {
  Samples input = sine(7000, 24000, 512);
  // This adds a tone of about 38 Hz, below the high-pass cutoff, to the 7000 Hz tone above the
  // shelf's corner, so the stages have something to change.
  for (size_t i = 0; i < input.size(); ++i) input[i] += 0.3f * static_cast<float>(std::sin(i * 0.01));

  Samples highPassOnly = input;
  AudioPostProcessor::removeRumble(highPassOnly, 24000, 80);

  // Zero, positive and not-a-number amounts skip the shelf; smoothing off.
  for (float amount : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    Samples chained = input;
    AudioPostProcessor::applyTtsPostProcessing(chained, 24000, amount, false);
    EXPECT_EQ(chained, highPassOnly);
  }

  Samples stepwise = highPassOnly;
  AudioPostProcessor::deEss(stepwise, 24000, 6000, -4);
  AudioPostProcessor::smoothHighFrequencies(stepwise, 24000, 10000);
  Samples chained = input;
  AudioPostProcessor::applyTtsPostProcessing(chained, 24000, -4, true);
  // Exact equality of floats also pins the order of the stages and their cutoffs.
  EXPECT_EQ(chained, stepwise);
}

}  // namespace
}  // namespace aurelo
