#pragma once
// The mel frames an English Nemotron chunk carries to the next: the encoder
// sees the last preEncodeCache frames of the previous chunk's mel in front
// of the new chunk's.

#include <memory>

#include "aurelo/asr/streaming/nemotron/nemotron_streaming_config.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

// The encoder's mel input [1, melFeatures, totalMelFrames]: the cache's
// frames from column 0 (none when `melCache` is null), the chunk's first
// frames from column preEncodeCache, zeros elsewhere.
std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& mel,
                                                      const coreml::MLMultiArray* melCache,
                                                      const NemotronStreamingConfig& config);

// The chunk's last min(F, preEncodeCache) mel frames, [1, melFeatures, c].
std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& mel,
                                                      const NemotronStreamingConfig& config);

// The same from the sizes alone, for the multilingual recogniser and for
// work done off the recogniser. Both throw ASRError.processingFailed when
// `mel` (or the cache) is not [1, >= melFeatures, F] or the sizes cannot
// describe a window (totalMelFrames < preEncodeCache, a negative size).
std::shared_ptr<coreml::MLMultiArray> prependMelCachePure(const coreml::MLMultiArray* melCache,
                                                          const coreml::MLMultiArray& chunkMel,
                                                          int64_t totalMelFrames, int64_t melFeatures,
                                                          int64_t preEncodeCache);
std::shared_ptr<coreml::MLMultiArray> extractMelCachePure(const coreml::MLMultiArray& chunkMel, int64_t melFeatures,
                                                          int64_t preEncodeCache);

}  // namespace aurelo
