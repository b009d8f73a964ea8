/*
 * Copies flat vectors into newly made CoreML arrays after checking that the shape fits the number
 * of values, and reads arrays back as floats through the shared reader.
 */
#include "aurelo/tts/styletts2/style_tts2_multi_array.h"

#include <cstring>
#include <string>

#include "aurelo/tts/shared/tts_arrays.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// The product of the dimensions must equal `count`: {2, 3} needs 6 values. An empty shape has the
// product 1, so it takes exactly one value and becomes {1}.
std::vector<int64_t> packedShape(const std::vector<int64_t>& shape, size_t count) {
  int64_t elements = 1;
  for (int64_t d : shape) elements *= d;
  if (elements != int64_t(count))
    throw StyleTTS2Error::invalidTensorShape("multi_array", std::to_string(elements) + " values",
                                             std::to_string(count));
  return shape.empty() ? std::vector<int64_t>{1} : shape;
}

// `type` must have the element size of T, since the bytes are copied unconverted; the two callers
// below pair them.
template <typename T>
StyleTTS2MultiArray::Array make(const std::vector<T>& values, const std::vector<int64_t>& shape,
                                MLMultiArrayDataType type) {
  auto array = std::make_shared<MLMultiArray>(packedShape(shape, values.size()), type);
  // The data pointer of an empty vector may be null, which memcpy does not allow even for zero
  // bytes.
  if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
  return array;
}

}  // namespace

StyleTTS2MultiArray::Array StyleTTS2MultiArray::makeFloat32(const std::vector<float>& values,
                                                            const std::vector<int64_t>& shape) {
  return make(values, shape, MLMultiArrayDataType::float32);
}

StyleTTS2MultiArray::Array StyleTTS2MultiArray::makeInt32(const std::vector<int32_t>& values,
                                                          const std::vector<int64_t>& shape) {
  return make(values, shape, MLMultiArrayDataType::int32);
}

// Read as every synthesiser's arrays are read.
std::vector<float> StyleTTS2MultiArray::extractFloats(const MLMultiArray& array) {
  return TtsArrays::readFloats(array);
}

}  // namespace aurelo
