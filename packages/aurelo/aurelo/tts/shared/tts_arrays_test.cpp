/*
 * Checks the packed array conversions by building small arrays with hand-written strides,
 * converting them and reading them back through `readFloats`. The expected lists are in row-major
 * order, so a conversion that ignored strides or misread an element type would show up as wrong
 * values.
 */
#include "aurelo/tts/shared/tts_arrays.h"

#include <gtest/gtest.h>

#include <cmath>

#include "coreml/half.h"
#include "coreml/ml_error.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(TtsArrays, ContiguityIgnoresUnitDimensions) {
  std::vector<float> storage(64);
  struct Row {
    std::vector<int64_t> shape, strides;
    bool contiguous;
  };
  // For shape {2, 3} the packed strides are {3, 1}; for {3, 2} they are {2, 1}, which is why {1,
  // 3} counts as not contiguous.
  const Row rows[] = {
      {{2, 3}, {3, 1}, true},
      {{1, 3}, {99, 1}, true},       // a unit dimension's stride plays no part
      {{2, 3}, {4, 1}, false},       // padded rows
      {{2, 1, 3}, {3, 7, 1}, true},
      {{3, 2}, {1, 3}, false},       // column-major
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.strides));
    const MLMultiArray array(storage.data(), r.shape, MLMultiArrayDataType::float32, r.strides, nullptr,
                             storage.size() * 4);
    EXPECT_EQ(TtsArrays::isContiguous(array), r.contiguous);
  }
}

TEST(TtsArrays, PackedCopiesOfEveryTypeAndLayout) {
  // A 2 x 3 array whose rows are padded to 4 elements.
  std::vector<float> padded = {1, 2, 3, -1, 4, 5, 6.5f, -1};
  // Element [1][2] sits at 1 * 4 + 2 = 6, the 6.5. A copy that ignored the strides would pick up
  // the -1 at index 3.
  const MLMultiArray strided(padded.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1}, nullptr, padded.size() * 4);
  const std::vector<float> expected = {1, 2, 3, 4, 5, 6.5f};
  const auto packed32 = TtsArrays::float32Array({2, 3}, strided);
  EXPECT_TRUE(TtsArrays::isContiguous(*packed32));
  EXPECT_EQ(TtsArrays::readFloats(*packed32), expected);
  EXPECT_EQ(TtsArrays::readFloats(strided), expected);
  const auto packed16 = TtsArrays::float16Array({2, 3}, strided);
  EXPECT_EQ(packed16->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(TtsArrays::readFloats(*packed16), expected);
  // The shape may change as long as the count stays 6, here from {2, 3} to {6}.
  EXPECT_EQ(TtsArrays::readFloats(*TtsArrays::float32Array({6}, *packed16)), expected);
  const auto ints = TtsArrays::int32Array({1, 3}, {7, -2, 9});
  EXPECT_EQ(TtsArrays::readFloats(*TtsArrays::float16Array({3}, *ints)), (std::vector<float>{7, -2, 9}));
  // Six elements cannot fill a shape of four, and below, three values cannot fill 2 x 2.
  EXPECT_THROW(TtsArrays::float32Array({4}, strided), coreml::MLModelError);
  EXPECT_THROW(TtsArrays::int32Array({2, 2}, {1, 2, 3}), coreml::MLModelError);
}

TEST(TtsArrays, HalfConversionRoundsToNearest) {
  // 65504 is the largest finite half, so 70000 becomes infinity; 0.1 and 1/3 have no exact half
  // and must be rounded.
  const std::vector<float> values = {0.1f, 65504.0f, 70000.0f, -0.0f, 1.0f / 3};
  const auto array = TtsArrays::float16Array({5}, values);
  const auto back = TtsArrays::readFloats(*array);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back[i], coreml::roundToHalf(values[i])) << i;
  EXPECT_TRUE(std::isinf(back[2]));
  // An empty shape holds one element and is stored as shape {1}.
  EXPECT_EQ(TtsArrays::float32Array({}, std::vector<float>{2.5f})->shape(), (std::vector<int64_t>{1}));
}

}  // namespace
}  // namespace aurelo
