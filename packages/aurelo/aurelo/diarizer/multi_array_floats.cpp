/*
 * Copies a multi-array into a fresh vector by presenting that vector as a flat float32 array with
 * stride 1.
 */
#include "aurelo/diarizer/multi_array_floats.h"

namespace aurelo {

std::vector<float> floatValues(const coreml::MLMultiArray& array) {
  std::vector<float> values(static_cast<size_t>(array.count()));
  if (values.empty()) return values;
  coreml::MLMultiArray flat(values.data(), {array.count()}, coreml::MLMultiArrayDataType::float32, {1});
  coreml::copyElements(array, flat);
  return values;
}

}  // namespace aurelo
