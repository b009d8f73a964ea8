/*
 * Compares the mel front end with a separate double-precision recipe and checks its window layout,
 * its normalisation and the feature providers that name the model inputs. The front end is built
 * for one window length, and each window goes in with a count of real samples. The frame counts
 * expected here are samples / 160 rounded down for the valid frames, and one more than
 * windowSamples / 160 for the whole window. Frames past the valid ones must read exactly 0. The
 * provider test stands apart and uses marker arrays instead of audio.
 */
#include "aurelo/asr/unified/unified_mel_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "aurelo/asr/unified/unified_feature_providers.h"
#include "aurelo/audio/mel_reference.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;

// Noise under a slow swell: every band varies, and no bin is so far below
// the loudest that float rounding in the transform dominates it.
std::vector<float> speechLike(size_t count, unsigned seed) {
  // The fixed seed makes every run see the same samples. The swell factor stays between 0.2 and
  // 2.2, so the noise is never silenced altogether.
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> samples(count);
  for (size_t n = 0; n < count; ++n) samples[n] = noise(random) * float(1.2 + std::sin(9.0 * double(n) / 16000));
  return samples;
}

// The log-mel recipe in double precision, normalised band by band over the
// valid frames, frame-major.
std::vector<std::vector<double>> referenceFeatures(const std::vector<float>& window, int validFrames) {
  const testing::MelRecipe recipe{16000, 128, 512, 160, 400, 0.97, std::ldexp(1.0, -24), false, false};
  auto frames = testing::referenceLogMel(recipe, window, 0, true);
  for (int m = 0; m < 128; ++m) {
    double mean = 0;
    for (int f = 0; f < validFrames; ++f) mean += frames[f][m];
    mean /= validFrames;
    double squares = 0;
    for (int f = 0; f < validFrames; ++f) squares += (frames[f][m] - mean) * (frames[f][m] - mean);
    // Sample deviation: the sum is divided by n - 1, held to at least 1 so that a single valid
    // frame does not divide by zero. The added 1e-5 keeps a constant band finite.
    const double scale = std::sqrt(squares / std::max(validFrames - 1, 1)) + 1e-5;
    for (size_t f = 0; f < frames.size(); ++f)
      frames[f][m] = int(f) < validFrames ? (frames[f][m] - mean) / scale : 0.0;
  }
  return frames;
}

// Takes band before frame, as the [1, 128, T] array does; the reference is indexed the other way
// round, [frame][band].
float melAt(const MLMultiArray& mel, int band, int frame) { return float(mel.value({0, band, frame})); }

TEST(UnifiedMelExtractor, MatchesTheDoublePrecisionRecipeOverTheValidFramesAndZerosTheRest) {
  const int windowSamples = 24000, validCount = 20000;
  std::vector<float> window = speechLike(validCount, 7);
  // Samples 20000 to 23999 are zero padding, which the extractor is told about only through
  // validCount.
  window.resize(windowSamples, 0.0f);
  const UnifiedMelExtractor extractor = UnifiedMelExtractor::make(128, windowSamples);
  // 24000 / 160 + 1 = 151 frames in all, of which 20000 / 160 = 125 are valid.
  ASSERT_EQ(extractor.totalFrames(), 151);
  const auto features = extractor.features(window, validCount);
  ASSERT_EQ(features.mel->shape(), (std::vector<int64_t>{1, 128, 151}));
  ASSERT_EQ(features.length->shape(), (std::vector<int64_t>{1}));
  EXPECT_EQ(features.length->dataType(), coreml::MLMultiArrayDataType::int32);
  EXPECT_EQ((*features.length)[0], 125);

  const auto expected = referenceFeatures(window, 125);
  double worst = 0;
  for (int f = 0; f < 151; ++f)
    for (int m = 0; m < 128; ++m) worst = std::max(worst, std::abs(melAt(*features.mel, m, f) - expected[f][m]));
  EXPECT_LT(worst, 1e-4);
  // The tolerance above would let small leftovers through, so one band is also held to exact zeros
  // in the padding.
  for (int f = 125; f < 151; ++f) EXPECT_EQ(melAt(*features.mel, 40, f), 0.0f) << f;
}

TEST(UnifiedMelExtractor, OfflineWindowLayoutAndDegenerateValidCounts) {
  const UnifiedMelExtractor offline = UnifiedMelExtractor::make(128, 240000);
  EXPECT_EQ(offline.totalFrames(), 1501);
  struct Row {
    int validCount;
    int validFrames;
  };
  // The rows sit on the edges of the division by 160: 159 samples give no frame and 160 give one.
  // A full window of 240000 gives 1500, so even then the last of the 1501 frames is padding and
  // must be 0.
  for (const Row row : {Row{239360, 1496}, Row{159, 0}, Row{0, 0}, Row{160, 1}, Row{240000, 1500}}) {
    SCOPED_TRACE(row.validCount);
    std::vector<float> window = speechLike(size_t(row.validCount), 3);
    window.resize(240000, 0.0f);
    const auto features = offline.features(window, row.validCount);
    EXPECT_EQ((*features.length)[0], row.validFrames);
    // One valid frame has no spread: it normalises to 0, like no frame at all.
    if (row.validFrames <= 1) {
      for (int m = 0; m < 128; m += 9) EXPECT_EQ(melAt(*features.mel, m, 0), 0.0f);
    }
    for (int f = row.validFrames; f < 1501; f += 97) EXPECT_EQ(melAt(*features.mel, 64, f), 0.0f);
  }
}

TEST(UnifiedMelExtractor, ABandConstantOverTheValidFramesNormalisesToZero) {
  // Frame-major values: band 0 constant, band 1 varying.
  std::vector<float> values{2, 1, 2, 3, 2, 5, 9, 9};
  // Two bands, four frames, three of them valid. The values are rewritten in place, and the fourth
  // frame (9, 9) must neither enter the mean nor survive.
  UnifiedMelExtractor::normalizePerFeature(values, 2, 4, 3);
  EXPECT_EQ(values[0], 0.0f);
  EXPECT_EQ(values[2], 0.0f);
  EXPECT_EQ(values[4], 0.0f);
  // Band 1 over 1, 3, 5: mean 3, deviation 2.
  EXPECT_NEAR(values[1], -2 / (2 + 1e-5), 1e-6);
  // The squares 4 + 0 + 4 over n - 1 = 2 give 4, hence the deviation 2; the small term in the
  // divisor is the same 1e-5 as in the reference.
  EXPECT_NEAR(values[5], 2 / (2 + 1e-5), 1e-6);
  EXPECT_EQ(values[6], 0.0f);
  EXPECT_EQ(values[7], 0.0f);
}

TEST(UnifiedMelExtractor, RefusesAWindowOfAnotherLength) {
  const UnifiedMelExtractor extractor = UnifiedMelExtractor::make(128, 16000);
  // One sample short is already refused, whatever the valid count says.
  EXPECT_THROW(extractor.features(std::vector<float>(15999), 100), std::exception);
}

TEST(UnifiedFeatureProviders, AnswerEveryNameByItsLengthAndFirstCharacter) {
  // Each array carries its own number, so the value read back shows which constructor argument a
  // name was answered with.
  auto array = [](int32_t marker) {
    auto a = std::make_shared<MLMultiArray>(std::vector<int64_t>{1}, coreml::MLMultiArrayDataType::int32);
    a->setValue(0, marker);
    return a;
  };
  const UnifiedEncoderFeatureProvider encoder(array(1), array(2));
  const UnifiedDecoderFeatureProvider decoder(array(3), array(4), array(5), array(6));
  const UnifiedJointDecisionFeatureProvider joint(array(7), array(8));
  struct Row {
    const coreml::MLFeatureProvider& provider;
    std::string name;
    int marker;
  };
  const Row rows[] = {{encoder, "mel", 1},         {encoder, "mel_length", 2},   {encoder, "e\u0301xy", 1},
                      {decoder, "h_in", 3},        {decoder, "c_in", 4},         {decoder, "x_in", 4},
                      {decoder, "targets", 5},     {decoder, "target_length", 6}, {decoder, "", 6},
                      {joint, "encoder_step", 7}, {joint, "decoder_step", 8},   {joint, "", 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto value = row.provider.featureValue(row.name);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value->multiArrayValue())[0], row.marker);
  }
  // The declared names are just the real inputs, although lookups answer other names too.
  EXPECT_EQ(encoder.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
  EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
  EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
}

}  // namespace
}  // namespace aurelo
