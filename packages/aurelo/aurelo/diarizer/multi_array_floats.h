#pragma once
// The diarizers' one way to read a model output: every element of a
// multi-array of any layout and data type, in row-major order, as 32-bit
// floats. Stateless; safe from any thread.

#include <vector>

#include "coreml/ml_multi_array.h"

namespace aurelo {

std::vector<float> floatValues(const coreml::MLMultiArray& array);

}  // namespace aurelo
