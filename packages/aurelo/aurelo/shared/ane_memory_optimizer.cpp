/*
 * Hands out aligned arrays, keeps a pool of them by key, and copies or views data by element
 * position. Pool access is serialised by bufferLock, while the copy and view functions take no
 * lock. Allocation for both pooled and unpooled arrays goes through allocate, so they fail in the
 * same way.
 */
#include "aurelo/shared/ane_memory_optimizer.h"

#include <algorithm>
#include <cstring>

#include "aurelo/shared/diarizer_error.h"

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::allocate(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (...) {
    // Every failure, whatever its kind, reaches callers as this one case.
    throw DiarizerError::memoryAllocationFailed();
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType) {
  return allocate(shape, dataType);
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                                  MLMultiArrayDataType dataType) {
  // Held during the allocation too, so two threads asking for the same new key get one array.
  std::lock_guard lock(bufferLock);
  auto it = bufferPool.find(key);
  // A reused array still has its earlier contents. Another shape or type under the same key
  // replaces the entry, while holders of the old array keep it.
  if (it != bufferPool.end() && it->second->shape() == shape && it->second->dataType() == dataType) return it->second;
  auto array = allocate(shape, dataType);
  bufferPool[key] = array;
  return array;
}

// Replaces the entry even when shape and type already match. Allocation comes before the
// assignment, so if it throws the old entry stays.
void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock);
  auto array = allocate(shape, dataType);
  bufferPool[key] = std::move(array);
}

// Drops the pool's references; an array still held elsewhere lives on.
void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock);
  bufferPool.clear();
}

size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard lock(bufferLock);
  return bufferPool.size();
}

// Another element type or an offset out of range returns silently, and surplus source values are
// dropped. With 10 elements, offset 4 and 3 values, elements 4 to 6 are written and, if pad is
// set, 7 to 9 become zero.
void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MLMultiArray& destination, int64_t offset, bool pad) {
  if (destination.dataType() != MLMultiArrayDataType::float32) return;
  const int64_t count = destination.count();
  if (offset < 0 || offset > count) return;
  const int64_t copyCount = std::min<int64_t>(count - offset, int64_t(source.size()));
  float* storage = static_cast<float*>(destination.dataPointer());
  // Element positions go through the strides: a padded array keeps its
  // values in the right rows and its padding untouched.
  const float* from = source.data();
  ANEMemoryUtils::forEachStorageRun(destination, offset, copyCount, [&](int64_t at, int64_t length) {
    std::memcpy(storage + at, from, size_t(length) * sizeof(float));
    // The source is contiguous, so it advances by run length alone while the destination may skip
    // padding.
    from += length;
  });
  if (!pad) return;
  ANEMemoryUtils::forEachStorageRun(destination, offset + copyCount, count - offset - copyCount,
                                    [&](int64_t at, int64_t length) { std::fill(storage + at, storage + at + length, 0.0f); });
}

std::shared_ptr<MLMultiArray> ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& source, const std::vector<int64_t>& shape,
                                                                     int64_t offset) {
  auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  // The extent includes row padding: shape {2, 10} with strides {16, 1} spans 32 elements, so at
  // offset 8 the source needs at least 40.
  int64_t extent = shape.empty() ? 0 : strides[0] * shape[0];
  if (offset < 0 || offset + extent > source.count()) throw DiarizerError::invalidArrayBounds();
  return std::make_shared<MLMultiArray>(MLMultiArray::view(source, offset, shape, strides));
}

}  // namespace aurelo
