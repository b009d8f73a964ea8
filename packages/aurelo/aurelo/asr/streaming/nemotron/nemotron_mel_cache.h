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

}  // namespace aurelo
