/*
 * Copies one frame out of a three-dimensional model output, or builds an integer input array, each
 * time in newly allocated storage that shares nothing with its source.
 */
#include "aurelo/asr/streaming/streaming_arrays.h"

#include "coreml/ml_error.h"

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> frameSlice(const MLMultiArray& source, int64_t frame) {
  const auto& shape = source.shape();
  // Checked before any pointer arithmetic, since the float path below reads raw memory without
  // bounds checks.
  if (shape.size() != 3 || shape[0] < 1 || frame < 0 || frame >= shape[2])
    throw coreml::MLModelError(coreml::MLModelErrorCode::generic,
                               "frame " + std::to_string(frame) + " is outside a model output of rank " +
                                   std::to_string(shape.size()));
  const int64_t width = shape[1];
  auto slice = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, width, 1}, MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(slice->dataPointer());
  const auto& strides = source.strides();
  if (source.dataType() == MLMultiArrayDataType::float32) {
    // Strides count elements, not bytes. With strides {15, 5, 1} and frame 3, channel 2 is read at
    // offset 3 + 2 * 5 = 13.
    const auto* in = static_cast<const float*>(source.dataPointer()) + frame * strides[2];
    for (int64_t c = 0; c < width; ++c) out[c] = in[c * strides[1]];
  } else {
    for (int64_t c = 0; c < width; ++c) out[c] = static_cast<float>(source.value({0, c, frame}));
  }
  return slice;
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<int64_t> shape, int64_t value) {
  auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::int32);
  // A double holds each 32-bit integer exactly.
  array->setValue(0, double(value));
  return array;
}

}  // namespace aurelo
