/*
 * Stores typed tensors in shared memory blocks and reads, writes and copies their elements through
 * strides. The constructors and view() check the layout before an array can be used, so element
 * access has only the index to check. An index passes from value() through operator[] to
 * storageOffset(), which turns a row-major position into an offset counted in elements. An array
 * and its views hold one Memory together, and its release action runs when the last of them lets
 * go. copyElements() moves contiguous data in bulk where it can and otherwise goes one element at
 * a time through double.
 */
#include "coreml/ml_multi_array.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "coreml/half.h"
#include "coreml/ml_error.h"

namespace coreml {

// Keeps the pointer the release action needs apart from data_, because a view's data_ may point
// into the middle of the block.
struct MLMultiArray::Memory {
  void* pointer = nullptr;
  Deallocator release;
  ~Memory() {
    if (release) release(pointer);
  }
};

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw MLModelError(MLModelErrorCode::generic, message);
}

int64_t checkedCount(const std::vector<int64_t>& shape) {
  // Starting at 1 gives an empty shape, a scalar, one element.
  int64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) fail("multi-array shape has a negative dimension");
    // Dividing the limit by d detects overflow before the multiplication, and the zero test keeps
    // the division defined.
    if (d != 0 && count > std::numeric_limits<int64_t>::max() / d) fail("multi-array shape is too large");
    count *= d;
  }
  return count;
}

// Bytes from the base that elements of (shape, strides) can reach; strides
// must be non-negative.
size_t reachBytes(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                  size_t element) {
  if (shape.size() != strides.size()) fail("multi-array strides do not match its shape");
  int64_t last = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    if (strides[i] < 0) fail("multi-array strides must not be negative");
    if (strides[i] != 0 && shape[i] - 1 > (std::numeric_limits<int64_t>::max() - last) / strides[i])
      fail("multi-array strides are too large");
    // The farthest element has the last index in every dimension: shape {2, 3} with strides {4, 1}
    // gives 1*4 + 2*1 = 6, so 7 elements, or 28 bytes of float32. Callers run checkedCount()
    // first, so shape[i] is not negative here.
    last += (shape[i] - 1) * strides[i];
  }
  return size_t(last + 1) * element;
}

}  // namespace

size_t elementSize(MLMultiArrayDataType type) noexcept {
  switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    default: return 4;
  }
}

std::string dataTypeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "Float16";
    case MLMultiArrayDataType::float32: return "Float32";
    case MLMultiArrayDataType::float64: return "Double";
    case MLMultiArrayDataType::int32: return "Int32";
  }
  return "Unknown(" + std::to_string(static_cast<int32_t>(type)) + ")";
}

std::vector<int64_t> MLMultiArray::rowMajorStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // Works from the innermost dimension outwards: {2, 3, 4} gives {12, 4, 1}. A zero dimension
  // counts as 1, so the outer strides do not collapse to 0.
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * std::max<int64_t>(shape[i], 1);
  return strides;
}

MLMultiArray::MLMultiArray(std::vector<int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
  count_ = checkedCount(shape_);
  strides_ = rowMajorStrides(shape_);
  // An array with no elements still gets room for one, so its data pointer is not null.
  size_t bytes = size_t(std::max<int64_t>(count_, 1)) * elementSize(dataType_);
  // aligned_alloc wants a size that is a multiple of the alignment: 24 bytes become 64, and 65
  // become 128.
  size_t rounded = (bytes + 63) / 64 * 64;
  void* pointer = std::aligned_alloc(64, rounded);
  if (pointer == nullptr) fail("cannot allocate a multi-array of " + std::to_string(bytes) + " bytes");
  std::memset(pointer, 0, rounded);
  memory_ = std::make_shared<Memory>();
  memory_->pointer = pointer;
  memory_->release = [](void* p) { std::free(p); };
  data_ = pointer;
  storageBytes_ = rounded;
}

MLMultiArray::MLMultiArray(void* dataPointer, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<int64_t> strides, Deallocator deallocator, size_t storageBytes)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
  // The holder takes the deallocator before any check, so if a check below throws, destroying
  // memory_ still releases the caller's memory.
  memory_ = std::make_shared<Memory>();
  memory_->pointer = dataPointer;
  memory_->release = std::move(deallocator);
  count_ = checkedCount(shape_);
  size_t reach = reachBytes(shape_, strides_, elementSize(dataType_));
  if (reach > 0 && dataPointer == nullptr) fail("multi-array over a null data pointer");
  if (storageBytes != 0 && reach > storageBytes) fail("multi-array strides reach beyond its memory");
  data_ = dataPointer;
  storageBytes_ = storageBytes != 0 ? storageBytes : reach;
}

MLMultiArray MLMultiArray::view(const MLMultiArray& source, int64_t offset, std::vector<int64_t> shape,
                                std::vector<int64_t> strides) {
  MLMultiArray result;
  result.dataType_ = source.dataType_;
  result.shape_ = std::move(shape);
  result.strides_ = std::move(strides);
  result.count_ = checkedCount(result.shape_);
  size_t element = elementSize(source.dataType_);
  size_t reach = reachBytes(result.shape_, result.strides_, element);
  if (offset < 0) fail("multi-array view offset is negative");
  size_t start = size_t(offset) * element;
  // The offset is compared by division first, so a start that wrapped in the multiplication is
  // never used: the second test runs only once the offset is known to fit.
  if (size_t(offset) > source.storageBytes_ / element || reach > source.storageBytes_ - start)
    fail("multi-array view reaches beyond its source's memory");
  result.memory_ = source.memory_;
  result.data_ = static_cast<char*>(source.data_) + start;
  result.storageBytes_ = source.storageBytes_ - start;
  return result;
}

// Compares strides exactly, so shape {1, 3} with strides {1, 1} is not contiguous although its
// elements are adjacent; row-major strides would be {3, 1}.
bool MLMultiArray::isContiguous() const noexcept { return strides_ == rowMajorStrides(shape_); }

int64_t MLMultiArray::storageOffset(int64_t index) const noexcept {
  int64_t offset = 0;
  for (size_t d = shape_.size(); d-- > 0;) {
    if (shape_[d] == 0) return 0;
    // Peels off the innermost index first: for shape {2, 3} and strides {4, 1}, index 5 gives 2*1,
    // then 1*4, so offset 6.
    offset += (index % shape_[d]) * strides_[d];
    index /= shape_[d];
  }
  return offset;
}

double MLMultiArray::operator[](int64_t index) const {
  if (index < 0 || index >= count_) fail("multi-array index " + std::to_string(index) + " out of range");
  int64_t at = storageOffset(index);
  switch (dataType_) {
    case MLMultiArrayDataType::float16: return halfToFloat(static_cast<const uint16_t*>(data_)[at]);
    case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[at];
    case MLMultiArrayDataType::float64: return static_cast<const double*>(data_)[at];
    case MLMultiArrayDataType::int32: return static_cast<const int32_t*>(data_)[at];
  }
  return 0;
}

double MLMultiArray::value(const std::vector<int64_t>& indices) const {
  if (indices.size() != shape_.size()) fail("multi-array index has the wrong rank");
  int64_t linear = 0;
  for (size_t d = 0; d < shape_.size(); ++d) {
    if (indices[d] < 0 || indices[d] >= shape_[d]) fail("multi-array index out of range");
    // Folds the indices into a row-major position: {1, 2} in shape {2, 3} gives 1, then 1*3 + 2 =
    // 5. Strides play no part until operator[] applies them.
    linear = linear * shape_[d] + indices[d];
  }
  return (*this)[linear];
}

void MLMultiArray::setValue(int64_t index, double value) {
  if (index < 0 || index >= count_) fail("multi-array index " + std::to_string(index) + " out of range");
  int64_t at = storageOffset(index);
  switch (dataType_) {
    case MLMultiArrayDataType::float16: static_cast<uint16_t*>(data_)[at] = floatToHalf(float(value)); break;
    case MLMultiArrayDataType::float32: static_cast<float*>(data_)[at] = float(value); break;
    case MLMultiArrayDataType::float64: static_cast<double*>(data_)[at] = value; break;
    case MLMultiArrayDataType::int32:
      // NaN becomes 0 and other values are clamped before the cast, because converting an
      // out-of-range double to int32_t is undefined. The cast drops the fraction, so 2.9 stores 2
      // and 3e9 stores 2147483647.
      static_cast<int32_t*>(data_)[at] = value != value ? 0 : int32_t(std::clamp(value, -2147483648.0, 2147483647.0));
      break;
  }
}

void copyElements(const MLMultiArray& source, MLMultiArray& destination) {
  if (source.count() != destination.count()) fail("multi-array copy between different element counts");
  if (source.isContiguous() && destination.isContiguous()) {
    size_t n = size_t(source.count());
    auto from = source.dataType(), to = destination.dataType();
    if (from == to) {
      // Two views may overlap in one block, which memmove allows and memcpy does not.
      std::memmove(destination.dataPointer(), source.dataPointer(), n * elementSize(from));
      return;
    }
    // The float widths a prediction moves most (fp16 states and outputs) convert in bulk.
    if (from == MLMultiArrayDataType::float16 && to == MLMultiArrayDataType::float32) {
      halfToFloat(static_cast<const uint16_t*>(source.dataPointer()), static_cast<float*>(destination.dataPointer()), n);
      return;
    }
    if (from == MLMultiArrayDataType::float32 && to == MLMultiArrayDataType::float16) {
      floatToHalf(static_cast<const float*>(source.dataPointer()), static_cast<uint16_t*>(destination.dataPointer()), n);
      return;
    }
  }
  // Handles strided layouts and the remaining type pairs; double holds every int32, fp16 and fp32
  // value exactly, so only the store can round or clamp.
  for (int64_t i = 0; i < source.count(); ++i) destination.setValue(i, source[i]);
}

}  // namespace coreml
