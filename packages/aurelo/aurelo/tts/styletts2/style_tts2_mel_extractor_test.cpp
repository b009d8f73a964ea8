/*
 * Checks the mel extractor against an independent double-precision version, and its frame counts,
 * silence level, window, bank and padding against known values. The slow reference repeats the
 * whole path, from padding to normalisation, with its sizes written out as numbers. The extractor
 * under test takes them from the shared constants, so a changed constant shows up as a mismatch.
 */
#include "aurelo/tts/styletts2/style_tts2_mel_extractor.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/styletts2/style_tts2_constants.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"

namespace aurelo {
namespace {

namespace C = StyleTTS2Constants;

// Built with the constants the synthesiser's settings define, not with numbers of the test's own.
StyleTTS2MelExtractor makeExtractor() {
  return StyleTTS2MelExtractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate,
                               C::melLogMean, C::melLogStd, C::melLogEpsilon);
}

// The whole front end in double precision with a direct DFT: the reference
// the single-precision path must match.
std::vector<double> referenceMel(const std::vector<float>& audio, int* framesOut) {
  // Literal on purpose of independence: nothing here is read from the constants or from the class
  // under test.
  const int nFFT = 2048, win = 1200, hop = 300, mels = 80, bins = nFFT / 2 + 1, pad = nFFT / 2;
  const int n = int(audio.size());
  std::vector<double> padded;
  for (int k = 0; k < pad; ++k) padded.push_back(audio[size_t(std::min(n - 1, pad - k))]);
  padded.insert(padded.end(), audio.begin(), audio.end());
  for (int l = 0; l < pad; ++l) padded.push_back(audio[size_t(std::max(0, n - 2 - l))]);
  std::vector<double> window(nFFT, 0.0);
  // 424 is (2048 - 1200) / 2, the zeros before the centred window.
  for (int i = 0; i < win; ++i) window[size_t(424 + i)] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / win));
  auto mel = [](double f) { return 2595 * std::log10(1 + f / 700); };
  auto hz = [](double m) { return 700 * (std::pow(10, m / 2595) - 1); };
  std::vector<double> points(mels + 2);
  // The lowest edge is 0 Hz, which is 0 mel, so the points are plain fractions of mel(8000).
  for (int j = 0; j < mels + 2; ++j) points[size_t(j)] = hz(mel(8000) * j / (mels + 1));
  const int frames = int(padded.size() - nFFT) / hop + 1;
  *framesOut = frames;
  std::vector<double> out(size_t(mels * frames));
  std::vector<double> cosTable(nFFT), sinTable(nFFT);
  for (int k = 0; k < nFFT; ++k) {
    cosTable[size_t(k)] = std::cos(2 * std::numbers::pi * k / nFFT);
    sinTable[size_t(k)] = std::sin(2 * std::numbers::pi * k / nFFT);
  }
  std::vector<double> power(bins);
  for (int t = 0; t < frames; ++t) {
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int m = 0; m < nFFT; ++m) {
        const double x = padded[size_t(t * hop + m)] * window[size_t(m)];
        // The angle 2πkm / nFFT repeats every nFFT steps, so the product's remainder finds it in
        // the table.
        const int index = int((int64_t(k) * m) % nFFT);
        re += x * cosTable[size_t(index)];
        im -= x * sinTable[size_t(index)];
      }
      power[size_t(k)] = re * re + im * im;
    }
    for (int b = 0; b < mels; ++b) {
      double energy = 0;
      for (int k = 0; k < bins; ++k) {
        const double f = k * 16000.0 / nFFT, lo = points[size_t(b)], c = points[size_t(b) + 1],
                     hi = points[size_t(b) + 2];
        double w = 0;
        if (f >= lo && f <= c) w = (f - lo) / (c - lo);
        else if (f > c && f <= hi) w = (hi - f) / (hi - c);
        energy += std::max(w, 0.0) * power[size_t(k)];
      }
      // Adding 4 and dividing by 4 is the normalisation for a mean of -4 and a deviation of 4.
      out[size_t(b * frames + t)] = (std::log(energy + 1e-5) + 4) / 4;
    }
  }
  return out;
}

TEST(StyleTTS2MelExtractorTest, MatchesDoublePrecisionReference) {
  std::vector<float> audio(3000);
  // A fixed seed and wrapping unsigned arithmetic give the same noise on every run. The top 24
  // bits fit a float exactly, and the scaled noise stays within ±0.025. It gives energy to bands
  // that the 220 Hz tone hardly reaches.
  uint32_t noise = 12345;
  for (size_t i = 0; i < audio.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    audio[i] = 0.4f * std::sin(2 * std::numbers::pi_v<float> * 220.0f * float(i) / 24000.0f) +
               0.05f * (float(noise >> 8) / float(1 << 24) - 0.5f);
  }
  int frames = 0;
  const auto expected = referenceMel(audio, &frames);
  auto extractor = makeExtractor();
  const auto mel = extractor.compute(audio);
  ASSERT_EQ(mel.frames, frames);
  ASSERT_EQ(mel.mel.size(), expected.size());
  double worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(double(mel.mel[i]) - expected[i]));
  // Measured after normalisation, so 1e-4 here is 4e-4 in the natural logarithm of the energy.
  EXPECT_LT(worst, 1e-4);
}

TEST(StyleTTS2MelExtractorTest, FrameCountsFollowTheHop) {
  auto extractor = makeExtractor();
  const struct {
    size_t samples;
    int frames;
  } rows[] = {{24000, 81}, {299, 1}, {300, 2}, {1, 1}};
  // With centred frames the count is samples / 300 + 1, rounded down: 24000 gives 81, 299 still 1,
  // and 300 the second frame. A single sample is stretched by clamped padding to one frame.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.samples);
    const auto mel = extractor.compute(std::vector<float>(row.samples, 0.1f));
    EXPECT_EQ(mel.frames, row.frames);
    EXPECT_EQ(mel.mel.size(), size_t(row.frames) * 80);
  }
}

TEST(StyleTTS2MelExtractorTest, SilenceGivesTheFloorEverywhere) {
  auto extractor = makeExtractor();
  // No samples at all are padded to 2048 zeros, exactly one frame.
  const auto mel = extractor.compute({});
  ASSERT_EQ(mel.frames, 1);
  // ln(1e-5) is about -11.51, which normalises to about -1.88.
  const float floor = (std::log(1e-5f) + 4) / 4;
  for (float v : mel.mel) EXPECT_FLOAT_EQ(v, floor);
}

TEST(StyleTTS2MelExtractorTest, WindowBankAndPaddingShapes) {
  const auto window = StyleTTS2MelExtractor::hannWindowPadded(1200, 2048);
  ASSERT_EQ(window.size(), 2048u);
  EXPECT_EQ(window[423], 0.0f);
  // A Hann window starts at zero, so its first sample looks like the padding before it.
  EXPECT_EQ(window[424], 0.0f);
  EXPECT_FLOAT_EQ(window[1024], 1.0f);
  // The last window sample, number 1199. It is above zero because the window is periodic; a
  // symmetric one would end in zero here.
  EXPECT_GT(window[1623], 0.0f);
  EXPECT_EQ(window[1624], 0.0f);

  const auto bank = StyleTTS2MelExtractor::htkMelFilterbank(80, 2048, 16000, 0, 8000);
  ASSERT_EQ(bank.size(), 80u * 1025);
  // Bin 0 is 0 Hz, the lower edge of the first triangle, where the weight is zero.
  EXPECT_EQ(bank[0], 0.0f);
  for (int b = 0; b < 80; ++b) {
    float sum = 0;
    for (int k = 0; k < 1025; ++k) {
      EXPECT_GE(bank[size_t(b * 1025 + k)], 0.0f);
      sum += bank[size_t(b * 1025 + k)];
    }
    // A band so narrow that it fell between two bins would sum to zero and report the floor for
    // any audio.
    EXPECT_GT(sum, 0.0f) << "band " << b;
  }

  const std::vector<float> x = {1, 2, 3, 4};
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(x, 0), x);
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({}, 2), (std::vector<float>(4, 0.0f)));
  // With one sample there is nothing to mirror, so both sides clamp to it.
  EXPECT_EQ(StyleTTS2MelExtractor::reflectPad({7}, 3), (std::vector<float>(7, 7.0f)));
}

TEST(StyleTTS2MelExtractorTest, RejectsAWindowLongerThanTheTransform) {
  EXPECT_THROW(StyleTTS2MelExtractor(1024, 1200, 300, 80, 16000, -4, 4, 1e-5f), StyleTTS2Error);
}

}  // namespace
}  // namespace aurelo
