#pragma once
// TtsArrays: the tensor conversions every synthesiser's model calls need:
// new packed int32, fp16 and fp32 arrays from value lists or from another
// array (of any type and layout), and reading an array as floats in
// row-major order. Contiguous arrays are copied in bulk or converted as
// planes; anything else goes element by element. Pure functions; any thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "coreml/ml_multi_array.h"

namespace aurelo {

struct TtsArrays {
  using Array = std::shared_ptr<coreml::MLMultiArray>;

  // The shape's element count (an empty shape is one element) must equal the
  // value count; throws coreml::MLModelError otherwise.
  static Array int32Array(const std::vector<int64_t>& shape, const std::vector<int32_t>& values);
  static Array float16Array(const std::vector<int64_t>& shape, const std::vector<float>& values);
  static Array float32Array(const std::vector<int64_t>& shape, const std::vector<float>& values);

  // A packed copy of `source` in `shape`; the element counts must match.
  static Array float16Array(const std::vector<int64_t>& shape, const coreml::MLMultiArray& source);
  static Array float32Array(const std::vector<int64_t>& shape, const coreml::MLMultiArray& source);

  static std::vector<float> readFloats(const coreml::MLMultiArray& array);
  // The first `count` values (0 <= count <= the array's count).
  static std::vector<float> readFloats(const coreml::MLMultiArray& array, int64_t count);

  // Row-major with every dimension above 1 at its packed stride.
  static bool isContiguous(const coreml::MLMultiArray& array);
};

}  // namespace aurelo
