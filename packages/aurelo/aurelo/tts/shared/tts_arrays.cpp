/*
 * Builds MLMultiArray objects from vectors or from other arrays, and reads arrays back into float
 * vectors, converting between float32 and float16 on the way. Each builder checks the number of
 * values against the shape before it allocates and fills a new array. Copies from another array
 * and reads use whole-block operations when isContiguous allows it, and otherwise go element by
 * element. That check guards the raw pointer access, since a block copy ignores strides.
 */
#include "aurelo/tts/shared/tts_arrays.h"

#include <cstring>
#include <string>

#include "coreml/half.h"
#include "coreml/ml_error.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// An empty shape gives 1, in line with arrayShape, and a zero dimension gives 0.
int64_t elementCount(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return count;
}

// Must run before any block copy, whose length comes from the values and not from the shape: {2,
// 3} with 5 values throws here.
void requireCount(const std::vector<int64_t>& shape, int64_t count) {
  if (elementCount(shape) != count)
    throw coreml::MLModelError(coreml::MLModelErrorCode::generic,
                               "shape of " + std::to_string(elementCount(shape)) + " elements given " +
                                   std::to_string(count) + " values");
}

// An empty shape stands for one element.
std::vector<int64_t> arrayShape(const std::vector<int64_t>& shape) {
  return shape.empty() ? std::vector<int64_t>{1} : shape;
}

// Works by flat index and leaves strides and element types to MLMultiArray, so it serves the cases
// the block copies cannot.
void genericCopy(const MLMultiArray& source, MLMultiArray& destination, int64_t count) {
  for (int64_t i = 0; i < count; ++i) destination.setValue(i, source[i]);
}

TtsArrays::Array packedCopy(const std::vector<int64_t>& shape, const MLMultiArray& source,
                                  MLMultiArrayDataType type) {
  // Only the counts have to agree, so a source of shape {1, 6} may be copied into shape {2, 3}.
  requireCount(shape, source.count());
  auto array = std::make_shared<MLMultiArray>(arrayShape(shape), type);
  const size_t n = size_t(source.count());
  // Both sides must be packed, because the block branches below walk both pointers in step from
  // start to end.
  if (!TtsArrays::isContiguous(source) || !TtsArrays::isContiguous(*array)) {
    genericCopy(source, *array, source.count());
  } else if (source.dataType() == type) {
    std::memcpy(array->dataPointer(), source.dataPointer(), n * coreml::elementSize(type));
  } else if (source.dataType() == MLMultiArrayDataType::float32 && type == MLMultiArrayDataType::float16) {
    coreml::floatToHalf(static_cast<const float*>(source.dataPointer()),
                        static_cast<uint16_t*>(array->dataPointer()), n);
  } else if (source.dataType() == MLMultiArrayDataType::float16 && type == MLMultiArrayDataType::float32) {
    coreml::halfToFloat(static_cast<const uint16_t*>(source.dataPointer()),
                        static_cast<float*>(array->dataPointer()), n);
  } else {
    // Other type pairs, such as int32 to float16, are converted one element at a time.
    genericCopy(source, *array, source.count());
  }
  return array;
}

}  // namespace

TtsArrays::Array TtsArrays::int32Array(const std::vector<int64_t>& shape,
                                                   const std::vector<int32_t>& values) {
  requireCount(shape, int64_t(values.size()));
  auto array = std::make_shared<MLMultiArray>(arrayShape(shape), MLMultiArrayDataType::int32);
  std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(int32_t));
  return array;
}

TtsArrays::Array TtsArrays::float16Array(const std::vector<int64_t>& shape,
                                                     const std::vector<float>& values) {
  requireCount(shape, int64_t(values.size()));
  auto array = std::make_shared<MLMultiArray>(arrayShape(shape), MLMultiArrayDataType::float16);
  // Half precision holds 11 significant bits, so values may be rounded: 2049 has no exact form.
  coreml::floatToHalf(values.data(), static_cast<uint16_t*>(array->dataPointer()), values.size());
  return array;
}

TtsArrays::Array TtsArrays::float32Array(const std::vector<int64_t>& shape,
                                                     const std::vector<float>& values) {
  requireCount(shape, int64_t(values.size()));
  auto array = std::make_shared<MLMultiArray>(arrayShape(shape), MLMultiArrayDataType::float32);
  std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(float));
  return array;
}

// The result is a new array even when the source already has this type, so later writes to it
// leave the source alone.
TtsArrays::Array TtsArrays::float16Array(const std::vector<int64_t>& shape,
                                                     const MLMultiArray& source) {
  return packedCopy(shape, source, MLMultiArrayDataType::float16);
}

TtsArrays::Array TtsArrays::float32Array(const std::vector<int64_t>& shape,
                                                     const MLMultiArray& source) {
  return packedCopy(shape, source, MLMultiArrayDataType::float32);
}

std::vector<float> TtsArrays::readFloats(const MLMultiArray& array) { return readFloats(array, array.count()); }

// Reads the first `count` elements in flat order; `count` must lie between 0 and array.count().
std::vector<float> TtsArrays::readFloats(const MLMultiArray& array, int64_t count) {
  const size_t n = size_t(count);
  std::vector<float> values(n);
  // With nothing to read, the array's data pointer is not touched.
  if (n == 0) return values;
  if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float32) {
    std::memcpy(values.data(), array.dataPointer(), n * sizeof(float));
  } else if (isContiguous(array) && array.dataType() == MLMultiArrayDataType::float16) {
    coreml::halfToFloat(static_cast<const uint16_t*>(array.dataPointer()), values.data(), n);
  } else {
    for (size_t i = 0; i < n; ++i) values[i] = float(array[int64_t(i)]);
  }
  return values;
}

// Walks from the last dimension to the first, where each stride must equal the product of the
// sizes after it: shape {2, 3, 4} needs strides {12, 4, 1}.
bool TtsArrays::isContiguous(const MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  if (shape.size() != strides.size()) return false;
  int64_t expected = 1;
  for (size_t k = shape.size(); k-- > 0;) {
    // A dimension of size 1 is never stepped along, so its stride does not matter: shape {1, 3}
    // with strides {64, 1} still counts as packed.
    if (shape[k] > 1 && strides[k] != expected) return false;
    expected *= shape[k] > 1 ? shape[k] : 1;
  }
  return true;
}

}  // namespace aurelo
