/*
 * Builds the encoder's mel window from a cached tail and a new chunk, and cuts the tail that the
 * following chunk will need. The config forms just unpack their sizes for the Pure forms, which
 * check sizes and shapes before copyColumns touches raw memory. Nothing is stored here: the caller
 * keeps the extracted cache and passes it back with the next chunk.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_mel_cache.h"

#include <algorithm>
#include <string>

#include "aurelo/asr/asr_error.h"

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Columns [from, from + count) of `source` into columns [to, to + count) of
// the contiguous `destination`, band by band, through the source's strides.
void copyColumns(const MLMultiArray& source, int64_t from, int64_t count, MLMultiArray& destination, int64_t to,
                 int64_t bands) {
  auto* out = static_cast<float*>(destination.dataPointer());
  // Band m starts at m * width, which holds because both callers pass a float32 array they have
  // just made.
  const int64_t width = destination.shape()[2];
  // The strides matter when rows are padded: with strides 128 and 1, band 2 of column 5 is element
  // 2 * 128 + 5 = 261.
  if (source.dataType() == MLMultiArrayDataType::float32) {
    const auto* in = static_cast<const float*>(source.dataPointer());
    const int64_t bandStride = source.strides()[1], frameStride = source.strides()[2];
    for (int64_t m = 0; m < bands; ++m)
      for (int64_t j = 0; j < count; ++j) out[m * width + to + j] = in[m * bandStride + (from + j) * frameStride];
    return;
  }
  // Other element types are read one value at a time by index and converted to float.
  for (int64_t m = 0; m < bands; ++m)
    for (int64_t j = 0; j < count; ++j)
      out[m * width + to + j] = static_cast<float>(source.value({0, m, from + j}));
}

// The geometry both forms rely on; a model output of another rank would
// send the copies outside the arrays.
void checkMel(const MLMultiArray& mel, int64_t melFeatures, const char* what) {
  // Extra bands are accepted and ignored, since the copies stop at melFeatures and read batch 0
  // only.
  const auto& shape = mel.shape();
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < melFeatures)
    throw ASRError::processingFailed(std::string("Mel cache: ") + what + " is not [1, " + std::to_string(melFeatures) +
                                     ", frames]");
}

void checkSizes(int64_t totalMelFrames, int64_t melFeatures, int64_t preEncodeCache) {
  // The last test keeps totalMelFrames - preEncodeCache, the room for new frames, from going
  // negative.
  if (melFeatures < 0 || preEncodeCache < 0 || totalMelFrames < preEncodeCache)
    throw ASRError::processingFailed("Mel cache: the window sizes do not fit together");
}

}  // namespace

std::shared_ptr<MLMultiArray> prependMelCachePure(const MLMultiArray* melCache, const MLMultiArray& chunkMel,
                                                  int64_t totalMelFrames, int64_t melFeatures,
                                                  int64_t preEncodeCache) {
  checkSizes(totalMelFrames, melFeatures, preEncodeCache);
  checkMel(chunkMel, melFeatures, "the chunk's mel");
  auto input = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, melFeatures, totalMelFrames},
                                              MLMultiArrayDataType::float32);
  if (melCache != nullptr) {
    checkMel(*melCache, melFeatures, "the cached mel");
    // A cache shorter than preEncodeCache stays left-aligned: 2 cached frames for 3 columns leave
    // column 2 unwritten, and so zero.
    const int64_t cached = std::min(melCache->shape()[2], preEncodeCache);
    copyColumns(*melCache, 0, cached, *input, 0, melFeatures);
  }
  // With 121 columns and a cache of 9 there is room for 112 frames, so a chunk mel of 113 loses
  // its last one here; extractMelCachePure can still carry that frame over.
  const int64_t frames = std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]);
  copyColumns(chunkMel, 0, frames, *input, preEncodeCache, melFeatures);
  return input;
}

std::shared_ptr<MLMultiArray> extractMelCachePure(const MLMultiArray& chunkMel, int64_t melFeatures,
                                                  int64_t preEncodeCache) {
  // Passing preEncodeCache as the total makes the width test hold trivially, leaving just the
  // checks for negative sizes.
  checkSizes(preEncodeCache, melFeatures, preEncodeCache);
  checkMel(chunkMel, melFeatures, "the chunk's mel");
  const int64_t frames = chunkMel.shape()[2];
  const int64_t kept = std::min(frames, preEncodeCache);
  auto cache = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, melFeatures, kept},
                                              MLMultiArrayDataType::float32);
  // With 113 frames and a cache of 9, columns 104 to 112 are kept.
  copyColumns(chunkMel, frames - kept, kept, *cache, 0, melFeatures);
  return cache;
}

std::shared_ptr<MLMultiArray> prependMelCache(const MLMultiArray& mel, const MLMultiArray* melCache,
                                              const NemotronStreamingConfig& config) {
  return prependMelCachePure(melCache, mel, config.totalMelFrames, config.melFeatures, config.preEncodeCache);
}

std::shared_ptr<MLMultiArray> extractMelCache(const MLMultiArray& mel, const NemotronStreamingConfig& config) {
  return extractMelCachePure(mel, config.melFeatures, config.preEncodeCache);
}

}  // namespace aurelo
