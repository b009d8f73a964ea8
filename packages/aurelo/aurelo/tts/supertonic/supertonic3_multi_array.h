#pragma once
// Supertonic3MultiArray: model tensors from flat Float or Int32 values and
// back. New arrays are packed row-major and filled with one block copy;
// reading widens half, narrows double and converts int32, in row-major
// order. Pure functions; any thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "coreml/ml_multi_array.h"

namespace aurelo {

struct Supertonic3MultiArray {
  using Array = std::shared_ptr<coreml::MLMultiArray>;

  // The shape's element count (1 for an empty shape) must equal the value
  // count, else invalidTensorShape "makeFloat32" / "makeInt32".
  static Array makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape);
  static Array makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);

  static std::vector<float> extractFloats(const coreml::MLMultiArray& array);
};

}  // namespace aurelo
