/*
 * Lends out arrays and takes them back, grouped by shape and data type under one mutex. getArray
 * pops a spare or allocates, and returnArray zeroes the elements before storing, so a reused array
 * reads as zero like a new one. The keys present share maxCacheSize evenly when an array is
 * returned.
 */
#include "aurelo/shared/ml_array_cache.h"

#include <algorithm>

#include "aurelo/shared/ane_memory_utils.h"

namespace aurelo {

using coreml::MLMultiArray;

std::shared_ptr<MLMultiArray> MLArrayCache::getArray(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache.find(CacheKey{shape, dataType});
    if (it != cache.end() && !it->second.empty()) {
      auto array = std::move(it->second.back());
      // The key stays in the map when its list runs empty, and still counts in returnArray's
      // split.
      it->second.pop_back();
      return array;
    }
  }
  // Allocates after the lock is released, so other callers need not wait for it.
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(std::shared_ptr<MLMultiArray> array) {
  if (!array) return;
  std::lock_guard lock(mutex_);
  CacheKey key{array->shape(), array->dataType()};
  // Counted before a new key is added: with a maximum of 100 and 4 keys present, a list takes
  // arrays until it holds 25.
  int64_t keys = int64_t(cache.size());
  int64_t limit = keys <= 1 ? maxCacheSize : maxCacheSize / keys;
  auto it = cache.find(key);
  size_t held = it == cache.end() ? 0 : it->second.size();
  if (int64_t(held) >= limit) return;
  for (int64_t k = 0; k < array->count(); ++k) array->setValue(k, 0);
  cache[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, coreml::MLMultiArrayDataType>>& shapes) {
  if (shapes.empty()) return;
  // With a maximum of 100, 3 pairs get min(33, 5) = 5 arrays each and 40 pairs get 2.
  int64_t perPair = std::min<int64_t>(maxCacheSize / int64_t(shapes.size()), 5);
  for (const auto& [shape, dataType] : shapes) {
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    try {
      for (int64_t k = 0; k < perPair; ++k) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
    } catch (const std::exception&) {
      continue;  // prewarming is an optimisation: the pair keeps what it had
    }
    std::lock_guard lock(mutex_);
    cache[CacheKey{shape, dataType}] = std::move(arrays);
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache.clear();
}

size_t MLArrayCache::count(const CacheKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = cache.find(key);
  return it == cache.end() ? 0 : it->second.size();
}

MLArrayCache& sharedMLArrayCache() {
  // Never destroyed: a recogniser's thread may still take arrays while the
  // process exits.
  static auto* instance = new MLArrayCache(100);
  return *instance;
}

}  // namespace aurelo
