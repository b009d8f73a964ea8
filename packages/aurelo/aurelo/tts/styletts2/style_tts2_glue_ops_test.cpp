/*
 * Tests the numeric helpers around the StyleTTS2 models: the seeded noise source, the Karras
 * schedule, the glue functions and the multi-array conversions. Expected values are small enough
 * to work out by hand or come from the defining formula. Error cases check the exception type, and
 * for durations the full message too.
 */
#include "aurelo/tts/styletts2/style_tts2_glue_ops.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/styletts2/style_tts2_diffusion_schedule.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_multi_array.h"
#include "aurelo/tts/styletts2/style_tts2_noise_source.h"
#include "coreml/half.h"

namespace aurelo {
namespace {

using Glue = StyleTTS2GlueOps;

// Logit x with sigmoid(x) = p.
float logit(float p) { return std::log(p / (1 - p)); }

// One request for 512 values must equal two for 256, which shows that the generator's state
// carries over between calls and that the request size does not alter the sequence.
TEST(StyleTTS2NoiseSourceTest, SeededSequencesRepeatAndZeroMeansTheFallback) {
  StyleTTS2NoiseSource a(42), b(42);
  const auto whole = a.nextGaussianArray(512);
  auto first = b.nextGaussianArray(256);
  const auto second = b.nextGaussianArray(256);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(whole, first);

  StyleTTS2NoiseSource zero(0), fallback(StyleTTS2NoiseSource::fallbackSeed);
  EXPECT_EQ(zero.nextGaussianArray(64), fallback.nextGaussianArray(64));
  EXPECT_TRUE(StyleTTS2NoiseSource(7).nextGaussianArray(0).empty());
  EXPECT_NE(StyleTTS2NoiseSource(1).nextGaussianArray(8), StyleTTS2NoiseSource(2).nextGaussianArray(8));
}

TEST(StyleTTS2NoiseSourceTest, DrawsFollowSplitMixAndBoxMuller) {
  // SplitMix64 from seed 1: its first outputs are well known.
  StyleTTS2NoiseSource source(1);
  const uint64_t s1 = 0x910A2DEC89025CC1ull, s2 = 0xBEEB8DA1658EEC67ull;
  // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53 into
  // the range from 0 up to but not including 1.
  const double u1 = double(s1 >> 11) * 0x1.0p-53, u2 = double(s2 >> 11) * 0x1.0p-53;
  const float expected = float(std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2));
  EXPECT_EQ(source.nextGaussian(), expected);
  // One Gaussian uses two uniform draws, so the state has moved by two increments. The unsigned
  // arithmetic wraps modulo 2^64, as the generator's does.
  EXPECT_EQ(source.state(), 1 + 2 * 0x9E3779B97F4A7C15ull);

  // The fixed seed makes this repeatable. Over 20000 draws the mean has a standard error near
  // 0.007 and the mean square one near 0.01, so the tolerances leave four to five of them.
  StyleTTS2NoiseSource many(99);
  double sum = 0, squares = 0;
  const auto draws = many.nextGaussianArray(20000);
  for (float x : draws) sum += x, squares += double(x) * x;
  EXPECT_NEAR(sum / 20000, 0, 0.03);
  EXPECT_NEAR(squares / 20000, 1, 0.05);
}

TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmas) {
  const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 1e-4, 3.0, 9.0);
  const double expected[] = {3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0};
  ASSERT_EQ(sigmas.size(), 6u);
  // The tolerance is relative, since the levels span several orders of magnitude. The added 1e-12
  // leaves some room for the last level, where a share of 0 would allow none.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5 + 1e-12) << i;

  // Two steps is the smallest accepted count: just the two limits, then 0.
  const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 1e-4, 3.0, 9.0);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NEAR(two[0], 3.0, 1e-12);
  EXPECT_NEAR(two[1], 1e-4, 1e-16);
  EXPECT_EQ(two[2], 0);
  EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 1e-4, 3.0, 9.0), StyleTTS2Error);
}

TEST(StyleTTS2GlueOpsTest, BlendStyleWeighsEachHalf) {
  std::vector<float> pred(256), ref(256);
  // No value occurs twice across the two vectors, so reading a wrong index or the wrong vector
  // changes the result.
  for (int i = 0; i < 256; ++i) pred[size_t(i)] = float(i), ref[size_t(i)] = -1.0f - float(i);
  const struct {
    float alpha, beta;
  } rows[] = {{1, 1}, {0, 0}, {0.25f, 0.75f}};
  // Weights of 1 and 0 select one input whole, and the unequal pair exposes swapped weights. With
  // it, ref128[0] is 0.25 * 0 + 0.75 * -1 = -0.75 and s128[0] is 0.75 * 128 + 0.25 * -129 = 63.75.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.alpha);
    const auto blended = Glue::blendStyle(pred, ref, row.alpha, row.beta);
    ASSERT_EQ(blended.ref128.size(), 128u);
    ASSERT_EQ(blended.s128.size(), 128u);
    for (size_t i = 0; i < 128; ++i) {
      EXPECT_FLOAT_EQ(blended.ref128[i], row.alpha * pred[i] + (1 - row.alpha) * ref[i]);
      EXPECT_FLOAT_EQ(blended.s128[i], row.beta * pred[128 + i] + (1 - row.beta) * ref[128 + i]);
    }
  }
  EXPECT_THROW(Glue::blendStyle(std::vector<float>(255), ref, 0.3f, 0.7f), StyleTTS2Error);
}

TEST(StyleTTS2GlueOpsTest, DurationsRoundSigmoidSums) {
  // Each token's sum is split over two classes.
  const float sums[] = {0.2f, 1.5f, 2.49f, 7.6f};
  std::vector<float> logits;
  for (float s : sums) {
    // The sum is shared equally by eight classes. Each share must stay strictly between 0 and 1
    // for logit to be finite; the largest here is 7.6 / 8 = 0.95.
    const float each = s / 8;
    for (int j = 0; j < 8; ++j) logits.push_back(logit(each));
  }
  const auto array = StyleTTS2MultiArray::makeFloat32(logits, {1, 4, 8});
  // 0.2 is lifted to 1, 1.5 rounds away from zero to 2, 2.49 drops to 2 and 7.6 rises to 8.
  EXPECT_EQ(Glue::roundDurations(*array), (std::vector<int>{1, 2, 2, 8}));

  const auto flat = StyleTTS2MultiArray::makeFloat32(std::vector<float>(57), {1, 57});
  try {
    Glue::roundDurations(*flat);
    FAIL();
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.description(), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 57]");
  }
  // No tokens is not an error, unlike the empty batch with two tokens below.
  EXPECT_TRUE(Glue::roundDurations(*StyleTTS2MultiArray::makeFloat32({}, {1, 0, 4})).empty());

  // What a model may hand back that no duration can be made of.
  const struct {
    const char* name;
    std::vector<float> values;
    std::vector<int64_t> shape;
    const char* description;
  } refused[] = {
      {"no batch", {}, {0, 2, 4}, "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [0, 2, 4]"},
      {"a NaN logit", {0, 0, NAN, 0, 0, 0, 0, 0}, {1, 2, 4},
       "StyleTTS2 duration_predictor inference failed: duration of token 0 is not a usable number"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    try {
      Glue::roundDurations(*StyleTTS2MultiArray::makeFloat32(row.values, row.shape));
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const StyleTTS2Error& e) {
      EXPECT_EQ(e.description(), row.description);
    }
  }
}

TEST(StyleTTS2GlueOpsTest, AlignmentProductTransposeAndShift) {
  const auto alignment = Glue::buildAlignmentMatrix({2, 1, 3});
  EXPECT_EQ(alignment.totalFrames, 6);
  // Read as three rows of six: token 0 covers frames 0 and 1, token 1 frame 2, token 2 frames 3 to
  // 5.
  EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));

  // Two channels of three tokens: each frame takes its token's column.
  const std::vector<float> features = {1, 2, 3, 10, 20, 30};
  EXPECT_EQ(Glue::matmulAligned(features, 2, 3, alignment.matrix, 6),
            (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
  // Two channels of two tokens would need 4 feature values, but 6 are passed.
  EXPECT_THROW(Glue::matmulAligned(features, 2, 2, alignment.matrix, 6), StyleTTS2Error);

  EXPECT_EQ(Glue::transposeLast2D(features, 2, 3), (std::vector<float>{1, 10, 2, 20, 3, 30}));
  EXPECT_EQ(Glue::hifiganShift({1, 2, 3}, 1, 3), (std::vector<float>{1, 1, 2}));
  // Each row repeats its own first frame; the 3 that ends row one must not leak into row two.
  EXPECT_EQ(Glue::hifiganShift(features, 2, 3), (std::vector<float>{1, 1, 2, 10, 10, 20}));
  // With no channels the result is empty instead of an error.
  EXPECT_TRUE(Glue::hifiganShift({}, 0, 3).empty());
  EXPECT_THROW(Glue::buildAlignmentMatrix({1, -1}), StyleTTS2Error);
}

TEST(StyleTTS2MultiArrayTest, MakesAndReadsEveryElementType) {
  const auto array = StyleTTS2MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
  EXPECT_EQ(array->dataType(), coreml::MLMultiArrayDataType::float32);
  EXPECT_EQ(array->value({0, 1, 2}), 6);
  EXPECT_EQ(StyleTTS2MultiArray::shape(*array), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*array), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_THROW(StyleTTS2MultiArray::makeFloat32({1, 2}, {1, 3}), StyleTTS2Error);
  // An empty shape describes a scalar, so it holds one element.
  EXPECT_EQ(StyleTTS2MultiArray::makeInt32({9}, {})->count(), 1);

  const auto ints = StyleTTS2MultiArray::makeInt32({-3, 7}, {1, 2});
  EXPECT_EQ(ints->dataType(), coreml::MLMultiArrayDataType::int32);
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*ints), (std::vector<float>{-3, 7}));

  // 0.5 and -2 are exact in half precision, so the comparison needs no tolerance.
  coreml::MLMultiArray half({2}, coreml::MLMultiArrayDataType::float16);
  half.setValue(0, 0.5);
  half.setValue(1, -2);
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(half), (std::vector<float>{0.5f, -2}));
  coreml::MLMultiArray wide({2}, coreml::MLMultiArrayDataType::float64);
  wide.setValue(0, 0.25);
  wide.setValue(1, 3);
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(wide), (std::vector<float>{0.25f, 3}));
}

}  // namespace
}  // namespace aurelo
