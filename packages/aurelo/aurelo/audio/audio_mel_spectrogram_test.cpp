/*
 * Checks the log-mel front end against worked frame counts, closed-form window and filter values,
 * and the reference recipe from mel_reference.h. The tests feed an instance a constant or a seeded
 * signal and compare the returned arrays. Layout matters throughout: nested results are read as
 * mel[0][band][frame], mel-major ones as band * numFrames + frame, frame-major ones as frame *
 * nMels + band. The flat calls stay on one thread because they reuse the instance's scratch; the
 * nested path is also run from several.
 */
#include "aurelo/audio/audio_mel_spectrogram.h"

#include <cmath>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "aurelo/audio/mel_reference.h"

namespace aurelo {
namespace {

// 128 bands at 16 kHz, a 400-sample symmetric window, a hop of 160 and a floor of 2^-24; the frame
// counts and floor values expected below are worked from these.
AudioMelSpectrogram streaming(int padTo = 1, float preemph = 0.97f, LogFloorMode mode = LogFloorMode::additive,
                              int nFFT = 512) {
  return AudioMelSpectrogram(16000, 128, nFFT, 160, 400, preemph, padTo, std::ldexp(1.0f, -24), mode, false);
}

// The fixed default seed makes calls of the same length return the same signal. The noise gives
// energy to bands far from the 440 Hz tone.
std::vector<float> noiseAndTone(size_t n, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, 0.05f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = 0.4f * std::sin(2 * M_PI * 440 * i / 16000.0) + noise(rng);
  return out;
}

TEST(AudioMelSpectrogramTest, FrameCounts) {
  auto mel = streaming();
  const std::vector<float> second(16000, 0.1f);
  // Centred, 16000 samples give 1 + 16000 / 160 = 101 frames. Pre-padded, the 512-point transform
  // has to fit: 1 + 15488 / 160 = 97. compute() counts by the 400-sample window: 1 + 15600 / 160 =
  // 98.
  EXPECT_EQ(mel.computeFlat(second).melLength, 101);
  EXPECT_EQ(mel.computeFlatTransposed(second).melLength, 101);
  EXPECT_EQ(mel.computeFlatTransposed(second, 0, PaddingMode::prePadded).melLength, 97);
  EXPECT_EQ(mel.compute(second).melLength, 98);

  struct Row {
    size_t samples;
    int frames;
  };
  // The division truncates toward zero, so a signal a little short of the window still counts: 241
  // gives 1 + (−159 / 160) = 1, while 240 gives 1 + (−160 / 160) = 0.
  for (const Row row : {Row{240, 0}, Row{241, 1}, Row{400, 1}, Row{560, 2}}) {
    SCOPED_TRACE(row.samples);
    const auto result = mel.compute(std::vector<float>(row.samples, 0.1f));
    EXPECT_EQ(result.melLength, row.frames);
    // Without frames the outer vector is empty, so mel[0] may be read only when melLength is above
    // 0.
    EXPECT_EQ(result.mel.size(), row.frames ? 1u : 0u);
  }
  for (const Row row : {Row{300, 0}, Row{351, 0}, Row{400, 1}, Row{512, 1}, Row{672, 2}}) {
    SCOPED_TRACE(row.samples);
    const auto result = mel.computeFlatTransposed(std::vector<float>(row.samples, 0.1f), 0, PaddingMode::prePadded);
    EXPECT_EQ(result.melLength, row.frames);
    // A flat result without frames still carries one frame of zeros: numFrames matches the array's
    // size, melLength says that none of it is signal.
    if (row.frames == 0) {
      EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
      EXPECT_EQ(result.numFrames, 1);
    }
  }
  const auto empty = mel.computeFlat(std::vector<float>{});
  EXPECT_EQ(empty.melLength, 0);
  EXPECT_EQ(empty.numFrames, 1);
  EXPECT_EQ(empty.mel.size(), 128u);
}

TEST(AudioMelSpectrogramTest, PaddingToAMultipleLeavesZeroFrames) {
  auto mel = streaming(8);
  const auto audio = noiseAndTone(16000);
  const auto flat = mel.computeFlat(audio);
  // 101 frames round up to 104, the next multiple of 8. The three added frames hold 0, not the log
  // floor, so melLength is what marks the end of the real ones.
  EXPECT_EQ(flat.melLength, 101);
  EXPECT_EQ(flat.numFrames, 104);
  ASSERT_EQ(flat.mel.size(), 128u * 104);
  const auto transposed = mel.computeFlatTransposed(audio);
  EXPECT_EQ(transposed.numFrames, 104);
  for (int band = 0; band < 128; ++band) {
    for (int frame = 101; frame < 104; ++frame) {
      EXPECT_EQ(flat.mel[band * 104 + frame], 0.0f);
      EXPECT_EQ(transposed.mel[frame * 128 + band], 0.0f);
    }
    // Same values, other layout.
    for (int frame = 0; frame < 101; frame += 10) EXPECT_EQ(flat.mel[band * 104 + frame], transposed.mel[frame * 128 + band]);
  }
}

TEST(AudioMelSpectrogramTest, ExpectedFramesBeyondTheSignalHoldTheFloor) {
  for (LogFloorMode mode : {LogFloorMode::additive, LogFloorMode::clamped}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto mel = streaming(1, 0.97f, mode);
    // 1600 samples make only 1 + 1600 / 160 = 11 centred frames. Frame 39 lies near sample 6240,
    // where the energy is 0, and both modes then agree: log(0 + floor) = log(max(0, floor)).
    const auto result = mel.computeFlatTransposed(noiseAndTone(1600), 0, PaddingMode::center, 40);
    EXPECT_EQ(result.melLength, 40);
    const float floor = std::log(std::ldexp(1.0f, -24));
    for (int band = 0; band < 128; ++band) EXPECT_FLOAT_EQ(result.mel[39 * 128 + band], floor);
  }
}

TEST(AudioMelSpectrogramTest, WindowAndScaleValues) {
  // A symmetric window divides by length − 1, so both ends fall to 0, the last one only up to
  // rounding. A periodic one divides by the length, which puts the peak exactly at index 200.
  const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
  EXPECT_EQ(symmetric.front(), 0.0f);
  EXPECT_NEAR(symmetric.back(), 0.0f, 1e-6);
  const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
  EXPECT_FLOAT_EQ(periodic[200], 1.0f);
  EXPECT_FLOAT_EQ(periodic[100], 0.5f);
  EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, true).empty());

  EXPECT_NEAR(AudioMelSpectrogram::hzToMel(8000), 45.2456, 1e-3);
  // On paper 1000 / (200 / 3) is 15, but the float arithmetic lands one step above. The exact
  // comparison pins that rounding, and the next line shows that the literal is not itself 15.
  EXPECT_EQ(AudioMelSpectrogram::hzToMel(1000), 15.000001f);
  EXPECT_NE(15.000001f, 15.0f);
  EXPECT_NEAR(AudioMelSpectrogram::melToHz(AudioMelSpectrogram::hzToMel(3000)), 3000, 0.01);

  // A bin at exactly a band's centre gets the full scale 2 / (upper − lower).
  const auto bank = AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
  ASSERT_EQ(bank.size(), 128u);
  ASSERT_EQ(bank[0].size(), 257u);
  const auto tiny = AudioMelSpectrogram::createMelFilterbank(8, 1, 8, 0, 4);
  // Points 0, 2, 4 Hz (below 1 kHz the scale is linear); bins at 0, 1, 2, 3, 4 Hz.
  EXPECT_FLOAT_EQ(tiny[0][2], 2.0f / 4.0f);
  // Halfway up the rising side: 0.5 * (1 − 0) / (2 − 0) = 0.25. Bin 4 sits on the upper edge,
  // where the triangle is back at 0.
  EXPECT_FLOAT_EQ(tiny[0][1], 0.25f);
  EXPECT_FLOAT_EQ(tiny[0][4], 0.0f);
}

TEST(AudioMelSpectrogramTest, PreemphasisOffIgnoresTheLastSample) {
  auto mel = streaming(1, 0.0f);
  const auto audio = noiseAndTone(4000);
  EXPECT_EQ(mel.computeFlatTransposed(audio, 0.9f).mel, mel.computeFlatTransposed(audio, -0.3f).mel);
  EXPECT_EQ(mel.computeFlat(audio, 0.9f).mel, mel.computeFlat(audio, -0.3f).mel);
  // With preemphasis the previous chunk's last sample matters.
  auto on = streaming();
  EXPECT_NE(on.computeFlat(audio, 0.9f).mel, on.computeFlat(audio, -0.3f).mel);
}

TEST(AudioMelSpectrogramTest, UnplannableLengthGivesTheFloorEverywhere) {
  AudioMelSpectrogram mel(16000, 4, 0, 160, 0, 0.97f, 1, 1e-5f, LogFloorMode::clamped, false);
  const auto result = mel.compute(std::vector<float>(1000, 0.5f));
  // Must stop the test on failure, since the loop reads result.mel[0].
  ASSERT_GT(result.melLength, 0);
  for (const auto& row : result.mel[0]) {
    for (float v : row) EXPECT_FLOAT_EQ(v, std::log(1e-5f));
  }
}

TEST(AudioMelSpectrogramTest, MatchesTheDoublePrecisionRecipe) {
  struct Row {
    PaddingMode padding;
    bool periodic;
    LogFloorMode mode;
  };
  const Row rows[] = {
      {PaddingMode::center, false, LogFloorMode::additive},
      {PaddingMode::prePadded, true, LogFloorMode::clamped},
  };
  const auto audio = noiseAndTone(8000);
  const float last = 0.2f;
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.padding));
    AudioMelSpectrogram mel(16000, 80, 512, 160, 400, 0.97f, 1, 1e-6f, row.mode, row.periodic);
    const testing::MelRecipe recipe{16000, 80, 512, 160, 400, 0.97, 1e-6, row.mode == LogFloorMode::clamped,
                                    row.periodic};
    const auto expected = testing::referenceLogMel(recipe, audio, last, row.padding == PaddingMode::center);
    const auto got = mel.computeFlatTransposed(audio, last, row.padding);
    ASSERT_EQ(static_cast<size_t>(got.melLength), expected.size());
    double worst = 0;
    for (size_t f = 0; f < expected.size(); ++f) {
      for (int b = 0; b < 80; ++b) worst = std::max(worst, std::fabs(got.mel[f * 80 + b] - expected[f][b]));
    }
    // The values are natural logs, so 2e-3 allows an energy difference of about 0.2%.
    EXPECT_LT(worst, 2e-3);
  }
  // The nested reference path agrees with the same recipe without padding or preemphasis.
  AudioMelSpectrogram mel(16000, 80, 512, 160, 400, 0.0f, 1, 1e-6f, LogFloorMode::additive, false);
  const auto nested = mel.compute(audio);
  const auto expected =
      testing::referenceLogMel({16000, 80, 512, 160, 400, 0.0, 1e-6, false, false}, audio, 0, false, true);
  ASSERT_EQ(static_cast<size_t>(nested.melLength), expected.size());
  for (size_t f = 0; f < expected.size(); f += 7) {
    for (int b = 0; b < 80; b += 3) EXPECT_NEAR(nested.mel[0][b][f], expected[f][b], 2e-3);
  }
}

// A weight beside a band edge is small; an edge a little off changes it by
// a large fraction, and a tone at that bin carries the error into the band.
TEST(AudioMelSpectrogramTest, FilterbankIsTheExactTriangleRoundedToFloat) {
  const auto bank = AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
  const double top = testing::referenceHzToMel(8000);
  double worst = 0;
  for (int m = 0; m < 128; ++m) {
    // 129 equal mel steps give 130 points; band m rises from point m to m + 1 and falls to m + 2,
    // so each band overlaps its neighbour.
    const double lo = testing::referenceMelToHz(top * m / 129), centre = testing::referenceMelToHz(top * (m + 1) / 129),
                 hi = testing::referenceMelToHz(top * (m + 2) / 129), scale = 2 / (hi - lo);
    for (int k = 0; k < 257; ++k) {
      const double f = 16000.0 * k / 512;
      const double w = f >= lo && f < centre ? scale * (f - lo) / (centre - lo)
                       : f >= centre && f <= hi ? scale * (hi - f) / (hi - centre)
                                                : 0.0;
      // Divided by the band's peak, so that narrow low bands, whose peaks are higher, do not
      // dominate the worst error.
      worst = std::max(worst, std::abs(bank[size_t(m)][size_t(k)] - w) / scale);
    }
  }
  EXPECT_LT(worst, 1e-6);
}

TEST(AudioMelSpectrogramTest, NestedPathRunsOnSeveralThreads) {
  const AudioMelSpectrogram mel(16000, 40, 512, 160, 400, 0.97f, 1, 1e-6f, LogFloorMode::additive, false);
  const auto audio = noiseAndTone(4000);
  const auto alone = mel.compute(audio).mel;
  std::vector<std::thread> threads;
  // Not vector<bool>: it packs flags into shared words, and threads writing neighbouring ones
  // would race.
  std::vector<char> same(4, 0);
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { same[t] = mel.compute(audio).mel == alone; });
  for (auto& thread : threads) thread.join();
  for (bool s : same) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace aurelo
