/*
 * Lays out, allocates, views and copies multi-arrays whose rows are padded to a tile width. The
 * stride calculation is the base: allocation sizes its memory from it, and views fall back on it
 * when no strides are given. Because padding makes logical and storage positions differ, the
 * copying and converting code goes through strides or storageOffset. Arguments are checked before
 * memory is touched, and failures are thrown as ANEMemoryError.
 */
#include "aurelo/shared/ane_memory_utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "coreml/half.h"

namespace aurelo {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Error = ANEMemoryUtils::ANEMemoryError;

// The number is the position of the case in the enum, so invalidShape reads "error 1.". Reordering
// the cases changes the text.
std::string ANEMemoryUtils::ANEMemoryError::description() const {
  return "The operation couldn\u2019t be completed. (Aurelo.ANEMemoryUtils.ANEMemoryError error " +
         std::to_string(code()) + ".)";
}

// {3, 17} gives {32, 1}: 17 / 16 + 1 = 2 tiles of 16. The padding shows up only in the strides;
// the shape keeps its 17. With one dimension the widened value goes unused.
std::vector<int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<int64_t>& shape) {
  if (shape.empty()) return {};
  std::vector<int64_t> strides(shape.size(), 1);
  int64_t width = shape.back();
  if (width % aneTileSize != 0) width = (width / aneTileSize + 1) * aneTileSize;
  if (shape.size() >= 2) strides[shape.size() - 2] = width;
  // The decrement in the condition makes the first pass work on the third dimension from the end.
  // The rank test must precede it, because size() - 2 wraps around for rank 1.
  for (size_t k = shape.size() - 2; shape.size() >= 3 && k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
  return strides;
}

size_t ANEMemoryUtils::getElementSize(MLMultiArrayDataType dataType) { return coreml::elementSize(dataType); }

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createAlignedArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType,
                                                                 bool zeroClear) {
  auto strides = calculateOptimalStrides(shape);
  size_t element = getElementSize(dataType);
  size_t bytes = 0;
  if (!shape.empty()) {
    if (shape[0] < 0 || strides[0] < 0) throw Error(Error::Case::allocationFailed);
    // The 128-bit product cannot wrap, so an oversized request is seen as such. Capping it at half
    // of size_t also leaves room for the rounding up below.
    unsigned __int128 wide = (unsigned __int128)uint64_t(strides[0]) * uint64_t(shape[0]) * element;
    if (wide > std::numeric_limits<size_t>::max() / 2) throw Error(Error::Case::allocationFailed);
    bytes = size_t(wide);
  }
  // aligned_alloc expects a multiple of the alignment: 32 bytes become 64 and 384 stay 384. Empty
  // arrays get one block, so they have a valid pointer too.
  size_t size = bytes == 0 ? aneAlignment : (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  void* memory = std::aligned_alloc(aneAlignment, size);
  if (memory == nullptr) throw Error(Error::Case::allocationFailed);
  if (zeroClear) std::memset(memory, 0, size);
  // The array owns the memory from here; if it cannot be made, free at once.
  try {
    return std::make_shared<MLMultiArray>(memory, shape, dataType, strides, [](void* p) { std::free(p); }, size);
  } catch (...) {
    std::free(memory);
    throw;
  }
}

namespace {
// Counts the padding after the last row as well: {3, 17} with strides {32, 1} gives 96, although
// the last element is at position 80.
int64_t leadingExtent(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  return shape.empty() ? 0 : strides[0] * shape[0];
}
}  // namespace

std::shared_ptr<MLMultiArray> ANEMemoryUtils::createZeroCopyView(const MLMultiArray& source, int64_t offset,
                                                                 const std::vector<int64_t>& shape,
                                                                 const std::optional<std::vector<int64_t>>& strides) {
  std::vector<int64_t> chosen = strides ? *strides : calculateOptimalStrides(shape);
  // The rank check comes before leadingExtent, which reads strides[0] whenever the shape is not
  // empty.
  if (offset < 0 || chosen.size() != shape.size()) throw Error(Error::Case::invalidShape);
  int64_t needed = leadingExtent(shape, chosen);
  int64_t available = leadingExtent(source.shape(), source.strides());
  if (offset + needed > available) throw Error(Error::Case::invalidShape);
  return std::make_shared<MLMultiArray>(MLMultiArray::view(source, offset, shape, chosen));
}

void ANEMemoryUtils::strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
  const auto& shape = source.shape();
  if (shape != destination.shape() || source.dataType() != destination.dataType()) throw Error(Error::Case::invalidShape);
  if (shape.empty()) return;
  if (source.strides().back() != 1 || destination.strides().back() != 1) throw Error(Error::Case::invalidShape);
  size_t element = getElementSize(source.dataType());
  // Number of storage elements up to and including the farthest one: {2, 3, 17} with strides {96,
  // 32, 1} gives 96 + 64 + 16 + 1 = 177. An extent of 0 means nothing is touched.
  auto reach = [&](const MLMultiArray& a) {
    int64_t last = 0;
    for (size_t d = 0; d < shape.size(); ++d) {
      if (shape[d] == 0) return int64_t(0);
      last += (shape[d] - 1) * a.strides()[d];
    }
    return last + 1;
  };
  if (size_t(reach(source)) * element > source.storageBytes() || size_t(reach(destination)) * element > destination.storageBytes())
    throw Error(Error::Case::invalidShape);
  auto* from = static_cast<const char*>(source.dataPointer());
  auto* to = static_cast<char*>(destination.dataPointer());
  // Equal strides mean equal layouts, so one block move does it, carrying the source's padding
  // along.
  if (source.strides() == destination.strides()) {
    size_t bytes = size_t(source.strides()[0] * shape[0]) * element;
    // The leading extent may exceed the reachable bytes of a view; copy what both hold.
    bytes = std::min({bytes, source.storageBytes(), destination.storageBytes()});
    std::memmove(to, from, bytes);
    return;
  }
  if (shape.size() == 1) {
    std::memmove(to, from, size_t(shape[0]) * element);
    return;
  }
  size_t outer = shape.size() - 1;
  std::vector<int64_t> index(outer, 0);
  int64_t rows = 1;
  for (size_t d = 0; d < outer; ++d) rows *= shape[d];
  for (int64_t r = 0; r < rows; ++r) {
    int64_t s = 0, t = 0;
    for (size_t d = 0; d < outer; ++d) s += index[d] * source.strides()[d], t += index[d] * destination.strides()[d];
    std::memmove(to + size_t(t) * element, from + size_t(s) * element, size_t(shape.back()) * element);
    // Advances the index like an odometer, last outer dimension first: for {2, 3, 17} it goes
    // (0,0), (0,1), (0,2), (1,0). From strides {51, 17, 1} to {96, 32, 1}, that fourth row moves
    // from 51 to 96.
    for (size_t d = outer; d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

void ANEMemoryUtils::forEachStorageRun(const MLMultiArray& array, int64_t first, int64_t count,
                                       const std::function<void(int64_t, int64_t)>& run) {
  if (count <= 0) return;
  if (array.isContiguous()) {
    run(first, count);
    return;
  }
  const int64_t end = first + count;
  const int64_t width = array.shape().back();
  const bool rows = array.strides().back() == 1;
  for (int64_t k = first; k < end;) {
    // A stretch ends at the row end or the range end. For shape {2, 5} with strides {16, 1},
    // elements 4 to 8 give the runs (4, 1) and (16, 4).
    const int64_t length = rows ? std::min(width - k % width, end - k) : 1;
    run(array.storageOffset(k), length);
    k += length;
  }
}

std::shared_ptr<MLMultiArray> ANEMemoryUtils::convertToFloat16(const MLMultiArray& input) {
  if (input.dataType() != MLMultiArrayDataType::float32) throw Error(Error::Case::unsupportedDataType);
  auto output = createAlignedArray(input.shape(), MLMultiArrayDataType::float16, false);
  auto* half = static_cast<uint16_t*>(output->dataPointer());
  auto* single = static_cast<const float*>(input.dataPointer());
  // Input and output may be padded differently, so each side uses its own offset. The output's
  // padding is never written and holds arbitrary values.
  for (int64_t k = 0; k < input.count(); ++k) half[output->storageOffset(k)] = coreml::floatToHalf(single[input.storageOffset(k)]);
  return output;
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
  if (array.count() == 0) return;
  // volatile keeps the compiler from dropping reads whose results go unused.
  volatile double first = array[0];
  volatile double last = array[array.count() - 1];
  (void)first;
  (void)last;
}

}  // namespace aurelo
