/*
 * Makes the zero-filled arrays a stream starts from and picks the updated ones out of each encoder
 * output. Both paths return the same Caches type, so a caller can feed either into the next chunk.
 * Extraction reports a missing cache as null instead of throwing, which leaves that check to the
 * caller.
 */
#include "aurelo/asr/streaming/encoder_cache_manager.h"

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> EncoderCacheManager::createZeroArray(const std::vector<int64_t>& shape,
                                                                   MLMultiArrayDataType dataType) {
  // A new owning array is zero-filled by the array layer.
  return std::make_shared<MLMultiArray>(shape, dataType);
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
  Caches caches;
  caches.channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
  caches.time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
  caches.len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
  return caches;
}

std::shared_ptr<MLMultiArray> EncoderCacheManager::multiArray(const coreml::MLFeatureProvider& output,
                                                              const std::string& name) {
  // Null covers two cases: no feature of this name, and a feature that is not a multi-array, such
  // as a plain integer. Callers cannot tell them apart.
  const auto value = output.featureValue(name);
  return value ? value->multiArrayValue() : nullptr;
}

EncoderCacheManager::Caches EncoderCacheManager::extractCachesFromOutput(const coreml::MLFeatureProvider& output,
                                                                         const std::string& channelKey,
                                                                         const std::string& timeKey,
                                                                         const std::string& lenKey) {
  return Caches{multiArray(output, channelKey), multiArray(output, timeKey), multiArray(output, lenKey)};
}

}  // namespace aurelo
