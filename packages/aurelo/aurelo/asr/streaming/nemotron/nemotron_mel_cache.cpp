#include "aurelo/asr/streaming/nemotron/nemotron_mel_cache.h"

#include <algorithm>

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Columns [from, from + count) of `source` into columns [to, to + count) of
// the contiguous `destination`, band by band, through the source's strides.
void copyColumns(const MLMultiArray& source, int64_t from, int64_t count, MLMultiArray& destination, int64_t to,
                 int64_t bands) {
  auto* out = static_cast<float*>(destination.dataPointer());
  const int64_t width = destination.shape()[2];
  if (source.dataType() == MLMultiArrayDataType::float32) {
    const auto* in = static_cast<const float*>(source.dataPointer());
    const int64_t bandStride = source.strides()[1], frameStride = source.strides()[2];
    for (int64_t m = 0; m < bands; ++m)
      for (int64_t j = 0; j < count; ++j) out[m * width + to + j] = in[m * bandStride + (from + j) * frameStride];
    return;
  }
  for (int64_t m = 0; m < bands; ++m)
    for (int64_t j = 0; j < count; ++j)
      out[m * width + to + j] = static_cast<float>(source.value({0, m, from + j}));
}

}  // namespace

std::shared_ptr<MLMultiArray> prependMelCache(const MLMultiArray& mel, const MLMultiArray* melCache,
                                              const NemotronStreamingConfig& config) {
  auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, config.melFeatures, config.totalMelFrames},
                                              MLMultiArrayDataType::float32);
  if (melCache != nullptr) {
    const int64_t cached = std::min(melCache->shape()[2], config.totalMelFrames);
    copyColumns(*melCache, 0, cached, *input, 0, config.melFeatures);
  }
  const int64_t frames = std::min(config.totalMelFrames - config.preEncodeCache, mel.shape()[2]);
  copyColumns(mel, 0, frames, *input, config.preEncodeCache, config.melFeatures);
  return input;
}

std::shared_ptr<MLMultiArray> extractMelCache(const MLMultiArray& mel, const NemotronStreamingConfig& config) {
  const int64_t frames = mel.shape()[2];
  const int64_t kept = std::min(frames, config.preEncodeCache);
  auto cache = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, config.melFeatures, kept},
                                              MLMultiArrayDataType::float32);
  copyColumns(mel, frames - kept, kept, *cache, 0, config.melFeatures);
  return cache;
}

}  // namespace aurelo
