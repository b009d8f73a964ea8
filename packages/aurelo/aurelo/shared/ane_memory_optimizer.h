#pragma once
// ANEMemoryOptimizer: a pool of aligned arrays by caller-chosen name, plus
// copy and view helpers whose failures are DiarizerError values.
//
// Thread-safe: each pool operation holds bufferLock for its whole length
// (allocation included). The lock guards the map only: callers asking for the
// same name share one array and must not fill it at the same time.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "aurelo/shared/ane_memory_utils.h"
#include "coreml/ml_multi_array.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class ANEMemoryOptimizer {
 public:
  static constexpr size_t aneAlignment = ANEMemoryUtils::aneAlignment;
  static constexpr int64_t aneTileSize = ANEMemoryUtils::aneTileSize;

  ANEMemoryOptimizer() = default;
  ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
  ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

  // A new zero-filled aligned array; throws DiarizerError::memoryAllocationFailed.
  std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape,
                                                           coreml::MLMultiArrayDataType dataType);
  // The pooled array for `key` if its shape and type match, else a fresh one
  // stored under the name. Throws DiarizerError::memoryAllocationFailed.
  std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                        coreml::MLMultiArrayDataType dataType);
  void initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                              coreml::MLMultiArrayDataType dataType);
  void clearBufferPool();

  // Writes source values into the float32 elements from index `offset` (in
  // row-major order, through the strides); zero-fills the elements after
  // them when `pad` is set. A destination that is not float32, or an offset
  // outside [0, count], is left untouched.
  void optimizedCopy(std::span<const float> source, coreml::MLMultiArray& destination, int64_t offset, bool pad);

  // A view of `shape` (optimal strides) at `offset` elements into `source`.
  // Throws DiarizerError::invalidArrayBounds when it would reach past the
  // source's element count (or the offset is negative).
  std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source,
                                                           const std::vector<int64_t>& shape, int64_t offset);

  size_t pooledBufferCount() const;

 private:
  std::shared_ptr<coreml::MLMultiArray> allocate(const std::vector<int64_t>& shape, coreml::MLMultiArrayDataType dataType);

  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool GUARDED_BY(bufferLock);
  mutable std::mutex bufferLock;
};

}  // namespace aurelo
