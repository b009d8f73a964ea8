/*
 * Builds packed CoreML arrays from flat vectors and reads arrays back as floats. Both makers go
 * through one template that checks the value count against the shape before allocating, and
 * reading is left to the helper shared with other synthesisers.
 */
#include "aurelo/tts/supertonic/supertonic3_multi_array.h"

#include <cstring>
#include <string>

#include "aurelo/shared/shape_text.h"
#include "aurelo/tts/shared/tts_arrays.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// T must match `type` in size, since the bytes are copied unconverted. `stage` names the calling
// maker in the error.
template <typename T>
Supertonic3MultiArray::Array make(const std::vector<T>& values, const std::vector<int64_t>& shape,
                                  MLMultiArrayDataType type, const char* stage) {
  int64_t elements = 1;
  // An empty shape leaves the product at 1, so it needs exactly one value; {1, 2} needs two.
  for (int64_t d : shape) elements *= d;
  if (elements != int64_t(values.size()))
    throw Supertonic3Error::invalidTensorShape(stage, std::to_string(elements) + " (shape " + shapeText(shape) + ")",
                                               std::to_string(values.size()));
  // A scalar is stored with shape {1}.
  auto array = std::make_shared<MLMultiArray>(shape.empty() ? std::vector<int64_t>{1} : shape, type);
  // Skipped when there are no values, as data() may then be null, which memcpy does not allow.
  if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
  return array;
}

}  // namespace

Supertonic3MultiArray::Array Supertonic3MultiArray::makeFloat32(const std::vector<float>& values,
                                                                const std::vector<int64_t>& shape) {
  return make(values, shape, MLMultiArrayDataType::float32, "makeFloat32");
}

Supertonic3MultiArray::Array Supertonic3MultiArray::makeInt32(const std::vector<int32_t>& values,
                                                              const std::vector<int64_t>& shape) {
  return make(values, shape, MLMultiArrayDataType::int32, "makeInt32");
}

// Read as every synthesiser's arrays are read.
std::vector<float> Supertonic3MultiArray::extractFloats(const MLMultiArray& array) {
  return TtsArrays::readFloats(array);
}

}  // namespace aurelo
