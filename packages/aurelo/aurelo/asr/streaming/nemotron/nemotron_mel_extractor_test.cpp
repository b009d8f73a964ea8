/*
 * Compares the extractor with a double-precision reference on a synthetic signal, then pins down
 * frame counts, the values for silence and for empty input, and the absence of any carry-over
 * between calls.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_mel_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "aurelo/audio/mel_reference.h"

namespace aurelo {
namespace {

// Speech-like: two tones, a glide and noise.
std::vector<float> signal(size_t count, unsigned seed) {
  // The fixed seed gives the same noise for the same arguments, so the error limits below are
  // tested on one unchanging signal.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, 0.05f);
  std::vector<float> samples(count);
  for (size_t n = 0; n < count; ++n) {
    const double t = double(n) / 16000;
    // The glide's frequency is the derivative of (1000 + 2000 t) t, that is 1000 + 4000 t: over
    // 17920 samples (1.12 s) it climbs from 1000 to 5480 Hz.
    samples[n] = float(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * (1000 + 2000 * t) * t)) +
                 noise(random);
  }
  return samples;
}

TEST(NemotronMelExtractor, MatchesTheDoublePrecisionReference) {
  const NemotronMelExtractor extractor;
  const std::vector<float> audio = signal(17920, 7);
  const auto mel = extractor.melSpectrogram(audio);
  // 17920 samples are 112 hops of 160, and the centred frames add one more.
  ASSERT_EQ(mel->shape(), (std::vector<int64_t>{1, 128, 113}));
  const auto reference = testing::referenceLogMel({16000, 128, 512, 160, 400, 0.97, 5.9604645e-8, false, false},
                                                  audio, 0, true);
  ASSERT_EQ(reference.size(), 113u);
  // Within 60 dB of a frame's loudest band the front end matches to 1e-4;
  // further down, 32-bit rounding in the transform is of the size of the
  // band's own energy and the log may differ by a few 1e-4.
  double worst = 0, worstQuiet = 0;
  for (int64_t t = 0; t < 113; ++t) {
    const auto& frame = reference[size_t(t)];
    const double loudest = *std::max_element(frame.begin(), frame.end());
    for (int64_t m = 0; m < 128; ++m) {
      // Each error goes into one of two maxima. The values are natural logs of power, so 60 dB
      // below the loudest band is ln(1e6), about 13.8 lower.
      const double error = std::abs(mel->value({0, m, t}) - frame[size_t(m)]);
      (frame[size_t(m)] >= loudest - std::log(1e6) ? worst : worstQuiet) =
          std::max(frame[size_t(m)] >= loudest - std::log(1e6) ? worst : worstQuiet, error);
    }
  }
  EXPECT_LT(worst, 1e-4);
  EXPECT_LT(worstQuiet, 5e-4);
}

TEST(NemotronMelExtractor, FrameCountsSilenceAndEmptyInput) {
  const NemotronMelExtractor extractor;
  const auto silent = extractor.melSpectrogram(std::vector<float>(17920, 0.0f));
  ASSERT_EQ(silent->shape(), (std::vector<int64_t>{1, 128, 113}));
  // With no energy, just the constant added before the logarithm is left, so every band shows its
  // log.
  for (int64_t k = 0; k < silent->count(); ++k) ASSERT_NEAR((*silent)[k], std::log(5.9604645e-8), 1e-4);
  EXPECT_NEAR((*silent)[0], -16.6355, 1e-4);

  // Empty input is not treated as silence: its single column holds 0, not -16.6355.
  const auto empty = extractor.melSpectrogram({});
  ASSERT_EQ(empty->shape(), (std::vector<int64_t>{1, 128, 1}));
  for (int64_t k = 0; k < empty->count(); ++k) EXPECT_EQ((*empty)[k], 0.0);

  // 56 frames are 8960 samples, and (8960 + 112) / 160 rounds down to 56, plus one gives 57.
  for (int64_t frames : {56, 112, 224}) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(size_t(frames * 160), 0.1f))->shape()[2], frames + 1);
  }
  EXPECT_EQ(NemotronMelExtractor(80).melSpectrogram(signal(1600, 1))->shape(), (std::vector<int64_t>{1, 80, 11}));
}

TEST(NemotronMelExtractor, EveryCallStartsAfreshWhateverCameBefore) {
  const NemotronMelExtractor extractor;
  const NemotronMelExtractor copy = extractor;  // shares the front end
  const std::vector<float> first = signal(8960, 3), other = signal(17920, 4);
  // The other signal then runs through both objects before `first` is repeated, so anything left
  // in the shared scratch would change the second result.
  const auto before = extractor.melSpectrogram(first);
  (void)copy.melSpectrogram(other);
  (void)extractor.melSpectrogram(other);
  const auto after = copy.melSpectrogram(first);
  ASSERT_EQ(before->count(), after->count());
  // Exact equality is meant: the same samples must give the same values, without a tolerance.
  for (int64_t k = 0; k < before->count(); ++k) ASSERT_EQ((*before)[k], (*after)[k]) << k;
}

}  // namespace
}  // namespace aurelo
