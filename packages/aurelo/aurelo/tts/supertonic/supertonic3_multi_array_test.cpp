/*
 * Tests that the makers reject a value count that does not match the shape, and that extraction
 * yields floats from each of four element types.
 */
#include "aurelo/tts/supertonic/supertonic3_multi_array.h"

#include <gtest/gtest.h>

#include "aurelo/tts/supertonic/supertonic3_error.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(Supertonic3MultiArrayTest, MakersRefuseValuesThatDoNotFillTheShape) {
  try {
    Supertonic3MultiArray::makeFloat32({1, 2, 3}, {1, 2});
    ADD_FAILURE();
  } catch (const Supertonic3Error& e) {
    EXPECT_EQ(e.description(), "Supertonic3 makeFloat32 tensor shape mismatch: expected 2 (shape [1, 2]), got 3");
  }
  try {
    // Too few values are refused as well as too many: {1, 1} holds one element and none is given.
    Supertonic3MultiArray::makeInt32({}, {1, 1});
    ADD_FAILURE();
  } catch (const Supertonic3Error& e) {
    EXPECT_EQ(e.description(), "Supertonic3 makeInt32 tensor shape mismatch: expected 1 (shape [1, 1]), got 0");
  }
  // An empty shape stands for a single element, so one value is accepted.
  const auto scalar = Supertonic3MultiArray::makeFloat32({4.5f}, {});
  EXPECT_EQ(scalar->count(), 1);
  const auto ids = Supertonic3MultiArray::makeInt32({-1, 7}, {1, 2});
  EXPECT_EQ(ids->dataType(), MLMultiArrayDataType::int32);
  // Integers come back as floats in their original order, the negative one included.
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(*ids), (std::vector<float>{-1, 7}));
}

TEST(Supertonic3MultiArrayTest, ExtractsEveryElementType) {
  for (MLMultiArrayDataType type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                                    MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
    SCOPED_TRACE(static_cast<int>(type));
    MLMultiArray array({1, 3}, type);
    // Stores -1, 0 and 1, which all four types represent exactly, so equality needs no tolerance.
    for (int i = 0; i < 3; ++i) array.setValue(i, i - 1.0);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(array), (std::vector<float>{-1, 0, 1}));
  }
}

}  // namespace
}  // namespace aurelo
