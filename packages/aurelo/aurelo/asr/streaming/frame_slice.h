#pragma once
// Frames cut out of [1, C, T] model outputs (encoder frames, prediction
// network steps). Models may return arrays with any strides, so the copy
// goes element by element through the source's strides.

#include <cstdint>
#include <memory>

#include "coreml/ml_multi_array.h"

namespace aurelo {

// A new contiguous [1, C, 1] 32-bit float array holding source[0, c, frame]
// for every c < C. Throws MLModelError when `source` is not three-dimensional
// or `frame` is outside it.
std::shared_ptr<coreml::MLMultiArray> frameSlice(const coreml::MLMultiArray& source, int64_t frame);

}  // namespace aurelo
