#pragma once
// ANEMemoryUtils: allocating multi-arrays in the layout the engine's models
// like (64-byte aligned base, innermost rows widened to a multiple of 16
// elements), views into existing arrays, stride-aware copies and float16
// conversion. Stateless; every function is safe from any thread.
//
// Arrays made here own their memory (freed with the last array sharing it).
// Views share their source's memory and keep it alive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coreml/ml_multi_array.h"
#include "foundation/error.h"

namespace aurelo {

class ANEMemoryUtils {
 public:
  static constexpr size_t aneAlignment = 64;
  static constexpr int64_t aneTileSize = 16;

  class ANEMemoryError : public foundation::Error {
   public:
    enum class Case { allocationFailed, invalidShape, unsupportedDataType };
    explicit ANEMemoryError(Case c) : case_(c) {}
    Case errorCase() const noexcept { return case_; }
    // The platform's generic wording: the cases carry no text of their own.
    std::string description() const override;
    std::string domain() const override { return "Aurelo.ANEMemoryUtils.ANEMemoryError"; }
    int code() const override { return static_cast<int>(case_); }

   private:
    Case case_;
  };

  // Row-major strides of `shape` with the innermost dimension widened to a
  // multiple of aneTileSize.
  static std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);
  static size_t getElementSize(coreml::MLMultiArrayDataType dataType);

  // Throws ANEMemoryError(allocationFailed), or MLModelError from the array.
  static std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<int64_t>& shape,
                                                                  coreml::MLMultiArrayDataType dataType, bool zeroClear);
  // Throws ANEMemoryError(invalidShape) when the view would reach past the
  // source (or the offset is negative).
  static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source, int64_t offset,
                                                                  const std::vector<int64_t>& shape,
                                                                  const std::optional<std::vector<int64_t>>& strides = std::nullopt);
  // Copies between arrays of equal shape and type whose innermost stride is
  // 1, row by row. Throws ANEMemoryError(invalidShape) for arrays that break
  // those rules rather than reading or writing outside them.
  static void strideAwareCopy(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination);
  // Calls `run(storageOffset, length)` for the logical elements
  // [first, first + count) of `array`, in row-major order, once per stretch
  // that lies consecutively in storage: the whole range of a contiguous
  // array, else row by row (innermost stride 1) or element by element.
  // Rows padded to the tile width keep their padding out of every stretch.
  // The range must lie within [0, count()).
  static void forEachStorageRun(const coreml::MLMultiArray& array, int64_t first, int64_t count,
                                const std::function<void(int64_t storageOffset, int64_t length)>& run);
  // Throws ANEMemoryError(unsupportedDataType) unless the input is float32.
  static std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& input);
};

// Reads the first and last element (a no-op for an empty array).
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

}  // namespace aurelo
