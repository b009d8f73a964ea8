/*
 * Checks the stateless step functions on small arrays whose values encode their own position, so a
 * read along the wrong axis or stride shows up as a wrong number. Inputs are built with floats and
 * results are flattened with contents, both by linear index. The best-index tests put one rule for
 * ties and for missing maxima through 32-bit, 16-bit, strided and empty scores. The last test
 * compares whole error texts, so the wording of a refusal is part of what is pinned.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_step_tensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelo/asr/asr_error.h"
#include "coreml/half.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Steps = NemotronMultilingualStepTensors;

constexpr float kInf = std::numeric_limits<float>::infinity();

// `values` may be shorter than the shape. Elements past its end are not written here, so a call
// with {} suits only tests that look at the shape or fill the array before reading it.
std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, const std::vector<float>& values,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
  for (size_t k = 0; k < values.size(); ++k) array->setValue(int64_t(k), values[k]);
  return array;
}

std::vector<float> contents(const MLMultiArray& array) {
  std::vector<float> out;
  for (int64_t k = 0; k < array.count(); ++k) out.push_back(float(array[k]));
  return out;
}

TEST(NemotronMultilingualStepTensors, BestIndexReadsEveryTypeAndLayoutWithOneTieRule) {
  constexpr int64_t blank = 9;
  // The maximum 0.7 stands at 1 and 2 and the lower index wins; a scan that replaced its best on
  // equality would answer 2.
  EXPECT_EQ(Steps::findMaxIndex(*floats({4}, {0.1f, 0.7f, 0.7f, 0.2f}), blank), 1);
  EXPECT_EQ(Steps::findMaxIndex(*floats({1, 1, 1, 4}, {0.1f, 0.7f, 0.7f, 0.9f}, MLMultiArrayDataType::float16), blank), 3);
  // A transposed view: logical order, not storage order.
  const auto base = floats({2, 3}, {0, 5, 1, 2, 3, 4});
  // Element (i, j) reads storage i + 3j, so the 5 stored at 1 has logical index 2. A scan in
  // storage order would answer 1.
  const MLMultiArray transposed = MLMultiArray::view(*base, 0, {3, 2}, {1, 3});
  EXPECT_EQ(Steps::findMaxIndex(transposed, blank), 2);  // logical [0, 2, 5, 3, 1, 4]
  // No finite maximum is a blank on every path: contiguous, strided, half.
  EXPECT_EQ(Steps::findMaxIndex(*floats({3}, {-kInf, -kInf, -kInf}), blank), blank);
  // NaN compares false with everything, so no element ever beats the starting value and blank is
  // left as the answer.
  EXPECT_EQ(Steps::findMaxIndex(*floats({2}, {NAN, NAN}, MLMultiArrayDataType::float16), blank), blank);
  // Stride 2 selects elements 0 and 2, both -infinity. The zeros between them lie outside the view
  // and would win if the stride were ignored.
  EXPECT_EQ(Steps::findMaxIndex(MLMultiArray::view(*floats({4}, {-kInf, 0, -kInf, 0}), 0, {2}, {2}), blank), blank);
  EXPECT_EQ(Steps::findMaxIndex(MLMultiArray({0}, MLMultiArrayDataType::float32), blank), blank);
}

TEST(NemotronMultilingualStepTensors, BatchedRowsAreScannedThroughTheirStrides) {
  constexpr int64_t blank = 3;
  // [1, 2, 1, 4]: row 0 best at 2, row 1 all -infinity.
  const auto scores = floats({1, 2, 1, 4}, {0, 1, 5, 2, -kInf, -kInf, -kInf, -kInf}, MLMultiArrayDataType::float16);
  EXPECT_EQ(Steps::findRowMaxIndex(*scores, 0, blank), 2);
  EXPECT_EQ(Steps::findRowMaxIndex(*scores, 1, blank), blank);
  // Rows run from 0 to 1, so 2 is the first row past the end. The next call asks for row 0 but on
  // a rank 2 array, so there it is the rank that is refused.
  EXPECT_THROW(Steps::findRowMaxIndex(*scores, 2, blank), ASRError);
  EXPECT_THROW(Steps::findRowMaxIndex(*floats({2, 4}, {}), 0, blank), ASRError);
}

TEST(NemotronMultilingualStepTensors, FramesComeFromTheirOwnAxis) {
  // "encoded" [1, 2, 3]: channel c, frame t holds 10c + t.
  const auto encoded = floats({1, 2, 3}, {0, 1, 2, 10, 11, 12});
  // Frame 2 is storage elements 2 and 5, one per channel; two neighbours in storage would belong
  // to the same channel.
  EXPECT_EQ(contents(*Steps::extractEncoderStep(*encoded, 2)), (std::vector<float>{2, 12}));
  // "encoder_proj" [1, 3, 2]: frame t, value j holds 10t + j.
  const auto projection = floats({1, 3, 2}, {0, 1, 10, 11, 20, 21}, MLMultiArrayDataType::float16);
  EXPECT_EQ(contents(*Steps::extractEncoderProjStep(*projection, 1)), (std::vector<float>{10, 11}));
  auto buffer = floats({1, 2, 1}, {});
  // One buffer serves both fills although its shape is [1, 2, 1]: the element count has to match,
  // not the axis order. Each fill overwrites both elements, so nothing of the earlier frame
  // remains.
  Steps::fillEncoderStep(*buffer, *encoded, 1);
  EXPECT_EQ(contents(*buffer), (std::vector<float>{1, 11}));
  Steps::fillEncoderProjStep(*buffer, *projection, 2);
  EXPECT_EQ(contents(*buffer), (std::vector<float>{20, 21}));
  // decoder_out [1, 2, 2]: column 0.
  EXPECT_EQ(contents(*Steps::sliceDecoderOutput(*floats({1, 2, 2}, {4, 5, 6, 7}))), (std::vector<float>{4, 6}));
}

TEST(NemotronMultilingualStepTensors, ShapesThatDoNotFitAreRefusedNamingTheStage) {
  const auto encoded = floats({1, 2, 3}, {});
  const struct {
    std::function<void()> call;
    std::string description;
  } rows[] = {
      {[&] { Steps::extractEncoderStep(*encoded, 3); },
       "ASR processing failed: Encoder step: `encoded` has shape [1, 2, 3]; expected rank 3 holding frame 3"},
      {[&] { Steps::extractEncoderStep(*floats({2, 3}, {}), 0); },
       "ASR processing failed: Encoder step: `encoded` has shape [2, 3]; expected rank 3 holding frame 0"},
      {[&] {
         auto small = floats({1, 1, 1}, {});
         Steps::fillEncoderStep(*small, *encoded, 0);
       },
       "ASR processing failed: Encoder step: `step buffer` has shape [1, 1, 1]; expected 2 contiguous 32-bit floats"},
      {[&] {
         auto buffer = floats({1, 1, 640}, {});
         Steps::fillEncoderProjStep(*buffer, *floats({1, 3, 2}, {}), 0);
       },
       "ASR processing failed: Encoder projection step: `step buffer` has shape [1, 1, 640]; expected 2 contiguous "
       "32-bit floats"},
      {[&] { Steps::sliceDecoderOutput(*floats({1, 2, 0}, {})); },
       "ASR processing failed: Decoder output: `decoder_out` has shape [1, 2, 0]; expected rank 3 holding frame 0"},
  };
  for (const auto& row : rows) {
    // A missing throw is recorded with ADD_FAILURE, which does not leave the test, so the
    // remaining rows still run.
    try {
      row.call();
      ADD_FAILURE() << row.description;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.description(), row.description);
    }
  }
}

}  // namespace
}  // namespace aurelo
