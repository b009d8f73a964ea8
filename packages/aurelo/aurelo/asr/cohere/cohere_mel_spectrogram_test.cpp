/*
 * Compares the float front end with a slow double-precision model of the same steps, then pins
 * down its edge cases. referenceFeatures() repeats the whole chain with a direct DFT, and
 * noiseAndTones() supplies its input from a given seed. The remaining tests cover frame counts,
 * window placement, when normalisation applies, the cut or extension to a set width, and refused
 * configurations.
 */
#include "aurelo/asr/cohere/cohere_mel_spectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

namespace aurelo {
namespace {

// The front end in double precision, straight from its definition: a plain
// DFT, the Slaney filters in exact arithmetic, n - 1 standard deviation.
std::vector<std::vector<double>> referenceFeatures(const std::vector<float>& audio,
                                                   const CohereMelSpectrogram::Config& c, int n) {
  // The same two-part scale as the code under test, with 3 / 200 and ln(6.4) / 27 worked out in
  // double instead of rounded float constants.
  const auto hzToMel = [](double hz) { return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4); };
  const auto melToHz = [](double mel) { return mel < 15 ? mel * 200 / 3 : 1000 * std::exp((mel - 15) * std::log(6.4) / 27); };
  const int bins = n / 2 + 1, count = int(audio.size());
  // n / 2 zeros before the signal and n / 2 after it, matching the centred frames of compute().
  std::vector<double> y(size_t(count + n), 0.0);
  for (int i = 0; i < count; ++i)
    y[size_t(n / 2 + i)] = (i > 0 && c.preemph != 0) ? audio[size_t(i)] - double(c.preemph) * audio[size_t(i - 1)]
                                                     : audio[size_t(i)];
  std::vector<double> window(size_t(n), 0.0);
  for (int k = 0; k < c.winLength; ++k)
    window[size_t((n - c.winLength) / 2 + k)] = 0.5 * (1 - std::cos(2 * M_PI * k / (c.winLength - 1)));
  std::vector<double> points(size_t(c.nMels + 2));
  for (int i = 0; i < c.nMels + 2; ++i)
    points[size_t(i)] = melToHz(hzToMel(c.fMin) + i * (hzToMel(c.fMax) - hzToMel(c.fMin)) / (c.nMels + 1));

  // Integer division drops a partial hop: 8123 samples at hop 160 give 50 valid frames out of 51.
  const int frames = count / c.hopLength + 1, valid = count / c.hopLength;
  std::vector<std::vector<double>> mel(size_t(c.nMels), std::vector<double>(size_t(frames), 0.0));
  for (int f = 0; f < frames; ++f) {
    std::vector<double> power(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k) {
      std::complex<double> sum = 0;
      // A direct DFT costs n * bins steps per frame, so the inputs that use this reference are
      // kept to a second of audio or less.
      for (int t = 0; t < n; ++t)
        sum += y[size_t(f * c.hopLength + t)] * window[size_t(t)] * std::polar(1.0, -2 * M_PI * k * t / n);
      power[size_t(k)] = std::pow(std::abs(sum), double(c.magPower));
    }
    for (int m = 0; m < c.nMels; ++m) {
      const double lo = points[size_t(m)], mid = points[size_t(m + 1)], hi = points[size_t(m + 2)];
      double energy = 0;
      for (int k = 0; k < bins; ++k) {
        const double hz = double(c.sampleRate) * k / n;
        // There is no floor on the widths here, so the configuration must give distinct edge
        // points. Both edges are included, as in the filter bank, where their weight is zero
        // anyway.
        if (hz >= lo && hz <= hi) energy += (hz <= mid ? (hz - lo) / (mid - lo) : (hi - hz) / (hi - mid)) * 2 / (hi - lo) * power[size_t(k)];
      }
      mel[size_t(m)][size_t(f)] = std::log(energy + double(c.logZeroGuard));
    }
  }
  for (auto& band : mel) {
    if (valid > 1) {
      double mean = 0, squares = 0;
      for (int f = 0; f < valid; ++f) mean += band[size_t(f)] / valid;
      for (int f = 0; f < valid; ++f) squares += (band[size_t(f)] - mean) * (band[size_t(f)] - mean);
      const double sigma = std::sqrt(squares / (valid - 1));
      for (int f = 0; f < valid; ++f) band[size_t(f)] = (band[size_t(f)] - mean) / (sigma + double(c.cmvnEpsilon));
    }
    // Clears the columns past the audio even when too few valid frames exist to normalise.
    for (int f = std::max(valid, 0); f < frames; ++f) band[size_t(f)] = 0;
  }
  return mel;
}

// Noise whose level swells and fades, with a quiet tone over it: every band
// has energy well above the float FFT's rounding.
std::vector<float> noiseAndTones(int count, unsigned seed) {
  // Seeding by argument makes a run repeatable, so a failing comparison can be reproduced.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> audio(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    audio[size_t(i)] = noise(random) * float(1.2 + std::sin(9.0 * i / 16000)) +
                       float(0.05 * std::sin(2 * M_PI * 440 * i / 16000));
  return audio;
}

TEST(CohereMelSpectrogram, MatchesTheDoublePrecisionReference) {
  struct Row {
    const char* name;
    CohereMelSpectrogram::Config config;
    int samples;
  };
  CohereMelSpectrogram::Config fullWindow;
  fullWindow.winLength = 512;
  CohereMelSpectrogram::Config plain;
  plain.preemph = 0;
  plain.magPower = 1;
  plain.nMels = 40;
  // The second row makes the window as long as the FFT, leaving no zero margin, and has a sample
  // count that is no multiple of the hop. The third takes the magnitude branch, skips pre-emphasis
  // and uses 40 bands.
  const Row rows[] = {{"model figures", {}, 16000}, {"window of 512", fullWindow, 8123}, {"no pre-emphasis, magnitude", plain, 4000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> audio = noiseAndTones(row.samples, 5);
    const CohereMelSpectrogram front(row.config);
    const auto got = front.compute(audio);
    const auto want = referenceFeatures(audio, row.config, front.nFFT());
    // All three configurations keep the default hop of 160, so the literal divisor is valid for
    // each row.
    ASSERT_EQ(got.validFrames, row.samples / 160);
    ASSERT_EQ(got.mel.size(), want.size());
    // Only the largest deviation is kept, giving one verdict per row instead of one for every
    // matrix cell.
    double worst = 0;
    for (size_t m = 0; m < want.size(); ++m) {
      ASSERT_EQ(got.mel[m].size(), want[m].size());
      for (size_t f = 0; f < want[m].size(); ++f) worst = std::max(worst, std::abs(got.mel[m][f] - want[m][f]));
    }
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(CohereMelSpectrogram, FrameCountsAndValidFramesFollowTheHop) {
  const CohereMelSpectrogram front;
  EXPECT_EQ(front.nFFT(), 512);
  const std::vector<float>& window = front.paddedWindow();
  // The margin is (512 - 400) / 2 = 56, so indices 0 to 55 are padding, 56 to 455 hold the window
  // and 456 is padding again.
  EXPECT_EQ(window[55], 0.0f);
  EXPECT_EQ(window[56], 0.0f);  // the Hann window's own first value
  EXPECT_GT(window[57], 0.0f);
  EXPECT_GT(window[454], 0.0f);
  EXPECT_EQ(window[456], 0.0f);
  EXPECT_FLOAT_EQ(window[56 + 200], 0.5f * (1 - std::cos(6.2831855f * 200 / 399)));

  struct Row {
    int samples;
    size_t frames;
    int valid;
  };
  // The rows straddle the first hop: 159 samples give no valid frame and 160 give one. The last
  // row is 35 s at 16 kHz, 560000 / 160 = 3500 valid frames plus one.
  const Row rows[] = {{0, 1, 0}, {1, 1, 0}, {159, 1, 0}, {160, 2, 1}, {1600, 11, 10}, {560000, 3501, 3500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    const auto out = front.compute(noiseAndTones(row.samples, 2));
    EXPECT_EQ(out.mel.size(), 128u);
    EXPECT_EQ(out.mel[0].size(), row.frames);
    EXPECT_EQ(out.validFrames, row.valid);
    for (const auto& band : out.mel) EXPECT_EQ(band.back(), 0.0f);  // the frame past the valid ones
  }
  // A negative count is clamped to zero before the division, and 319 / 160 rounds down to 1.
  EXPECT_EQ(front.validFrameCount(-5), 0);
  EXPECT_EQ(front.validFrameCount(319), 1);
}

TEST(CohereMelSpectrogram, NormalisesOnlyOverMoreThanOneValidFrame) {
  const CohereMelSpectrogram front;
  // One valid frame: its log-mel value stays as it is.
  const auto one = front.compute(noiseAndTones(160, 3));
  // Normalising one frame against its own mean would give 0, so a value below -1 shows that the
  // step was skipped.
  EXPECT_LT(one.mel[10][0], -1.0f);
  EXPECT_EQ(one.mel[10][1], 0.0f);
  // Silence: every band is constant over its valid frames, so all zero.
  const auto silence = front.compute(std::vector<float>(3200, 0.0f));
  // Zero energy leaves the log of the guard in each of the 20 valid frames. Subtracting the mean
  // gives 0, and the epsilon keeps the division by a zero deviation defined.
  for (const auto& band : silence.mel)
    for (float value : band) EXPECT_EQ(value, 0.0f);
  // Normalised bands have mean 0 and standard deviation 1 over the valid frames.
  const auto speech = front.compute(noiseAndTones(16000, 4));
  // 16000 samples give 100 valid frames, hence the divisors 100 for the mean and 99 for the
  // deviation. The looser bound on the deviation leaves room for the epsilon added to it.
  double mean = 0, squares = 0;
  for (int f = 0; f < 100; ++f) mean += speech.mel[30][size_t(f)] / 100;
  for (int f = 0; f < 100; ++f) squares += std::pow(speech.mel[30][size_t(f)] - mean, 2);
  EXPECT_NEAR(mean, 0, 1e-5);
  EXPECT_NEAR(std::sqrt(squares / 99), 1, 1e-3);
}

TEST(CohereMelSpectrogram, PadOrTruncateReachesTheFixedFrameCount) {
  const auto matrix = [](size_t frames) { return std::vector<std::vector<float>>(3, std::vector<float>(frames, 1.0f)); };
  // 3501 columns with 3500 valid is what compute() returns for a full 35 s window, so only the
  // zero column is cut.
  const auto cut = CohereMelSpectrogram::padOrTruncate(matrix(3501), 3500, 3500);
  EXPECT_EQ(cut.featureLength, 3500);
  for (const auto& band : cut.mel) EXPECT_EQ(band.size(), 3500u);
  const auto extended = CohereMelSpectrogram::padOrTruncate(matrix(100), 99, 3500);
  EXPECT_EQ(extended.featureLength, 99);
  for (const auto& band : extended.mel) {
    ASSERT_EQ(band.size(), 3500u);
    // Column 99 lies past the 99 valid frames yet keeps its 1, because existing columns are not
    // cleared. Only the added ones are zero.
    EXPECT_EQ(band[99], 1.0f);
    EXPECT_EQ(band[100], 0.0f);
    EXPECT_EQ(band[3499], 0.0f);
  }
  // With the width already right nothing is resized, but a claim of 30 valid frames is still
  // capped at 20.
  const auto same = CohereMelSpectrogram::padOrTruncate(matrix(20), 30, 20);
  EXPECT_EQ(same.featureLength, 20);
  EXPECT_EQ(same.mel[2].size(), 20u);
  EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).featureLength, 0);
  EXPECT_TRUE(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).mel.empty());
}

// A window of 1 would divide by zero in the Hann formula and a hop of 0 in the frame count, so
// both must fail at construction.
TEST(CohereMelSpectrogram, RefusesImpossibleConfigurations) {
  CohereMelSpectrogram::Config shortWindow, noHop;
  shortWindow.winLength = 1;
  noHop.hopLength = 0;
  EXPECT_THROW(CohereMelSpectrogram{shortWindow}, std::invalid_argument);
  EXPECT_THROW(CohereMelSpectrogram{noHop}, std::invalid_argument);
}

}  // namespace
}  // namespace aurelo
