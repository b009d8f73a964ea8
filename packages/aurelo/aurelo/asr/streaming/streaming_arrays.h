#pragma once
// Small arrays the streaming recognisers hand to and take from their
// models: frames cut out of [1, C, T] outputs (encoder frames, prediction
// network steps), which may have any strides, so the copy goes element by
// element through them; and one-value integer inputs.

#include <cstdint>
#include <memory>
#include <vector>

#include "coreml/ml_multi_array.h"

namespace aurelo {

// A new contiguous [1, C, 1] 32-bit float array holding source[0, c, frame]
// for every c < C. Throws MLModelError when `source` is not three-dimensional
// or `frame` is outside it.
std::shared_ptr<coreml::MLMultiArray> frameSlice(const coreml::MLMultiArray& source, int64_t frame);

// A new 32-bit integer array of `shape` whose first element is `value`.
std::shared_ptr<coreml::MLMultiArray> int32Array(std::vector<int64_t> shape, int64_t value);

}  // namespace aurelo
