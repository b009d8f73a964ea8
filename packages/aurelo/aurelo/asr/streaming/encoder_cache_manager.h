#pragma once
// EncoderCacheManager: the caches of cache-aware streaming encoders. Each
// chunk's encoder call takes the attention (channel) and convolution (time)
// caches and the cache length left by the previous chunk and returns new
// ones; at load and at every reset the recognisers start from arrays that
// are entirely zero, made here.
//
// Stateless; every call returns new arrays that nothing else holds.
// Throws the array layer's MLModelError for a shape it cannot allocate
// (a negative dimension, a size past memory).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coreml/ml_feature.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

struct EncoderCacheManager {
  struct CacheConfig {
    std::vector<int64_t> channelShape;  // 32-bit float
    std::vector<int64_t> timeShape;     // 32-bit float
    std::vector<int64_t> lenShape;      // 32-bit signed integer
  };

  // Null members are caches a model output did not hold (as a multi-array).
  struct Caches {
    std::shared_ptr<coreml::MLMultiArray> channel;
    std::shared_ptr<coreml::MLMultiArray> time;
    std::shared_ptr<coreml::MLMultiArray> len;
  };

  static std::shared_ptr<coreml::MLMultiArray> createZeroArray(const std::vector<int64_t>& shape,
                                                               coreml::MLMultiArrayDataType dataType);
  // Channel, time, then length; none is returned when one cannot be made.
  static Caches createInitialCaches(const CacheConfig& config);
  // Never fails.
  static Caches extractCachesFromOutput(const coreml::MLFeatureProvider& output, const std::string& channelKey,
                                        const std::string& timeKey, const std::string& lenKey);
  // The multi-array under `name`, or null.
  static std::shared_ptr<coreml::MLMultiArray> multiArray(const coreml::MLFeatureProvider& output,
                                                          const std::string& name);
};

}  // namespace aurelo
