#pragma once
// MLArrayCache: spare aligned arrays by (shape, data type), so per-chunk
// arrays are reused instead of allocated for every prediction.
//
// Thread-safe: operations run one at a time. An array taken from the cache
// belongs to the caller alone until it is handed back.
// `sharedMLArrayCache()` is the process-wide instance (maxCacheSize 100).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "coreml/ml_multi_array.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<int64_t> shape;
    coreml::MLMultiArrayDataType dataType;
    bool operator==(const CacheKey&) const = default;
    bool operator<(const CacheKey& other) const {
      return std::tie(dataType, shape) < std::tie(other.dataType, other.shape);
    }
  };

  explicit MLArrayCache(int64_t maxCacheSize = 100) : maxCacheSize(maxCacheSize) {}

  // The most recently returned spare, else a new zero-filled aligned array;
  // throws what ANEMemoryUtils::createAlignedArray throws.
  std::shared_ptr<coreml::MLMultiArray> getArray(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType);
  // Keeps the array (zero-filled) if its key's list is under the per-key
  // limit, else drops it.
  void returnArray(std::shared_ptr<coreml::MLMultiArray> array);
  // Fills the cache in advance: min(maxCacheSize / n, 5) arrays per pair,
  // replacing what the cache held for that key; a failed pair is skipped.
  void prewarm(const std::vector<std::pair<std::vector<int64_t>, coreml::MLMultiArrayDataType>>& shapes);
  void clear();

  // Spare arrays held for a key (for tests and diagnostics).
  size_t count(const CacheKey& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>> cache GUARDED_BY(mutex_);
  const int64_t maxCacheSize;
};

// Process-wide; created on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace aurelo
