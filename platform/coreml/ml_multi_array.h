#pragma once
// MLMultiArray: a typed n-dimensional array over one block of memory.
//
// Shapes and strides are outermost first; strides count elements. Three kinds
// of storage: owning (allocated and zero-filled by the array), caller-owned
// memory with an optional release action run when the last array using it is
// destroyed, and views that share another array's memory. Every view is
// bounds-checked against the memory it looks into.
//
// An array is not synchronised: readers may share it, a writer must be alone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace coreml {

// Raw values as the platform numbers them (they appear in error texts).
enum class MLMultiArrayDataType : int32_t {
  float16 = 0x10000 | 16,
  float32 = 0x10000 | 32,
  float64 = 0x10000 | 64,
  int32 = 0x20000 | 32,
};

size_t elementSize(MLMultiArrayDataType type) noexcept;
std::string dataTypeName(MLMultiArrayDataType type);  // "Float32", "Float16", "Double", "Int32"

class MLMultiArray {
 public:
  using Deallocator = std::function<void(void*)>;

  // A contiguous row-major array, zero-filled. Throws MLModelError for a
  // negative dimension or a size that does not fit in memory.
  MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType);

  // An array over caller memory laid out by `strides`. `deallocator`, when
  // given, runs once with `dataPointer` after the last array sharing the
  // memory is gone. `storageBytes` bounds later views; 0 means the extent
  // the strides reach.
  MLMultiArray(void* dataPointer, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<int64_t> strides, Deallocator deallocator = nullptr,
               size_t storageBytes = 0);

  // A view of `source`'s memory starting `offset` elements in. It keeps the
  // memory alive. Throws MLModelError when any element it can reach lies
  // outside the source's memory.
  static MLMultiArray view(const MLMultiArray& source, int64_t offset, std::vector<int64_t> shape,
                           std::vector<int64_t> strides);

  const std::vector<int64_t>& shape() const noexcept { return shape_; }
  const std::vector<int64_t>& strides() const noexcept { return strides_; }
  MLMultiArrayDataType dataType() const noexcept { return dataType_; }
  int64_t count() const noexcept { return count_; }
  void* dataPointer() const noexcept { return data_; }
  // Bytes from dataPointer() to the end of the memory the array may use.
  size_t storageBytes() const noexcept { return storageBytes_; }
  bool isContiguous() const noexcept;

  // The element at a row-major logical index (through the strides), as a
  // double. Throws MLModelError for an index outside [0, count).
  double operator[](int64_t index) const;
  double value(const std::vector<int64_t>& indices) const;
  void setValue(int64_t index, double value);

  // The storage offset, in elements, of a row-major logical index.
  int64_t storageOffset(int64_t index) const noexcept;

  // Contiguous row-major strides of a shape.
  static std::vector<int64_t> rowMajorStrides(const std::vector<int64_t>& shape);

 private:
  struct Memory;
  MLMultiArray() = default;
  void finishInit();

  std::shared_ptr<Memory> memory_;
  void* data_ = nullptr;
  size_t storageBytes_ = 0;
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
  int64_t count_ = 0;
};

// Copies `source` into `destination` element by element (any layouts, any of
// the four data types, converting between them). Shapes must have the same
// element count; throws MLModelError otherwise.
void copyElements(const MLMultiArray& source, MLMultiArray& destination);

}  // namespace coreml
