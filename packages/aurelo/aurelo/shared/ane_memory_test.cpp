// Aligned arrays, views, copies, the named pool and the shape cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "aurelo/shared/ane_memory_optimizer.h"
#include "aurelo/shared/ane_memory_utils.h"
#include "aurelo/shared/diarizer_error.h"
#include "aurelo/shared/ml_array_cache.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "coreml/half.h"

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Shape = std::vector<int64_t>;

// The innermost width rounds up to a multiple of 16 and outer strides build on it: for {2, 3, 17},
// 17 widens to 32 and 32 * 3 gives 96. Widths 240000 and 640 are already multiples, so they stay.
// A one-dimensional {5} has no following row to align, so its stride is plain 1.
TEST(ANEMemoryUtils, OptimalStrides) {
  struct Case {
    Shape shape, strides;
  } cases[] = {{{1, 240000}, {240000, 1}}, {{2, 1, 640}, {640, 640, 1}}, {{2, 3, 17}, {96, 32, 1}},
               {{3, 17}, {32, 1}},          {{5}, {1}},                    {{}, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
  }
}

// Expected bytes are the first stride times the first extent times the element size, rounded up to
// 64. {3, 17} float32 gives 32 * 3 * 4 = 384, already a multiple; {1, 10} float16 gives 16 * 1 * 2
// = 32, which becomes 64. The empty shape still gets one 64-byte block, so its pointer is real and
// aligned.
TEST(ANEMemoryUtils, AlignedSizes) {
  struct Case {
    Shape shape;
    MLMultiArrayDataType type;
    size_t bytes;
  } cases[] = {{{3, 17}, MLMultiArrayDataType::float32, 384},
               {{}, MLMultiArrayDataType::float32, 64},
               {{1, 10}, MLMultiArrayDataType::float16, 64},
               {{2, 3}, MLMultiArrayDataType::float64, 256},
               {{1}, MLMultiArrayDataType::int32, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    auto a = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(a->storageBytes(), c.bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->dataPointer()) % 64, 0u);
    EXPECT_EQ(a->strides(), ANEMemoryUtils::calculateOptimalStrides(c.shape));
    auto* bytes = static_cast<const unsigned char*>(a->dataPointer());
    // Checks the whole allocation, padding included, because zeroClear covers storage and not just
    // the logical elements. ASSERT stops at the first bad byte instead of reporting hundreds.
    for (size_t k = 0; k < c.bytes; ++k) ASSERT_EQ(bytes[k], 0) << k;
  }
  // The request is 16 * 2^60 * 4 = 2^66 bytes. In 64-bit arithmetic that product would wrap to 0
  // and pass as a tiny allocation, so this holds only while the size is computed in a wider type.
  EXPECT_THROW(ANEMemoryUtils::createAlignedArray({int64_t(1) << 60, 16}, MLMultiArrayDataType::float32, false),
               ANEMemoryUtils::ANEMemoryError);
}

// The {4, 16} source has stride 16 and so an extent of 64 elements. A {2, 16} view needs 32:
// offset 16 ends at 48 and fits, while offset 33 would end at 65 and throws.
TEST(ANEMemoryUtils, ViewsAreBoundedByTheSource) {
  auto source = ANEMemoryUtils::createAlignedArray({4, 16}, MLMultiArrayDataType::float32, true);
  for (int64_t k = 0; k < 64; ++k) static_cast<float*>(source->dataPointer())[k] = float(k);
  auto view = ANEMemoryUtils::createZeroCopyView(*source, 16, {2, 16});
  EXPECT_EQ((*view)[0], 16);
  view->setValue(0, -1);
  EXPECT_EQ((*source)[16], -1);  // shares memory
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*source, 33, {2, 16}), ANEMemoryUtils::ANEMemoryError);
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*source, -1, {2}), ANEMemoryUtils::ANEMemoryError);
  // An explicit stride of 16 picks the first column: element 3 sits at storage position 3 * 16 =
  // 48.
  auto strided = ANEMemoryUtils::createZeroCopyView(*source, 0, {4}, Shape{16});
  EXPECT_EQ((*strided)[3], 48);
  // The leading extent (stride × first dimension) bounds a view, as the callers expect.
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(*source, 1, {4}, Shape{16}), ANEMemoryUtils::ANEMemoryError);
}

// The row width 17 is chosen because it is not a multiple of 16: the aligned copy leaves 15 unused
// positions after each row, so a flat block copy would put later rows in the wrong place. The
// logical indexes must still agree.
TEST(ANEMemoryUtils, StrideAwareCopyAndHalfConversion) {
  auto dense = std::make_shared<MLMultiArray>(Shape{2, 3, 17}, MLMultiArrayDataType::float32);
  for (int64_t k = 0; k < dense->count(); ++k) dense->setValue(k, double(k) * 0.5);
  auto aligned = ANEMemoryUtils::createAlignedArray({2, 3, 17}, MLMultiArrayDataType::float32, true);
  ANEMemoryUtils::strideAwareCopy(*dense, *aligned);
  for (int64_t k = 0; k < dense->count(); ++k) ASSERT_EQ((*aligned)[k], (*dense)[k]) << k;
  auto half = ANEMemoryUtils::convertToFloat16(*aligned);
  EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(half->strides(), (Shape{96, 32, 1}));
  // The values run from 0 to 50.5 in steps of 0.5, which half precision holds exactly, so a
  // mismatch points to a wrong storage offset and not to rounding.
  for (int64_t k = 0; k < dense->count(); ++k) ASSERT_EQ((*half)[k], double(coreml::roundToHalf(float(k) * 0.5f))) << k;
  EXPECT_THROW(ANEMemoryUtils::convertToFloat16(*half), ANEMemoryUtils::ANEMemoryError);
  auto other = ANEMemoryUtils::createAlignedArray({2, 3, 16}, MLMultiArrayDataType::float32, true);
  // Shapes must match exactly. Width 16 against 17 throws even though the destination's other
  // extents agree.
  EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*dense, *other), ANEMemoryUtils::ANEMemoryError);
  prefetchToNeuralEngine(*half);
}

// A name holds one array at a time: asking for it with another shape or type replaces the entry,
// and going back to the first shape does not bring the first array back. The test keeps a, other
// and again alive throughout, so their addresses cannot be reused and the pointer comparisons mean
// something.
TEST(ANEMemoryOptimizer, PoolRules) {
  ANEMemoryOptimizer optimizer;
  auto a = optimizer.getPooledBuffer("mask", {1, 589}, MLMultiArrayDataType::float32);
  a->setValue(0, 7);
  auto same = optimizer.getPooledBuffer("mask", {1, 589}, MLMultiArrayDataType::float32);
  EXPECT_EQ(same.get(), a.get());
  EXPECT_EQ((*same)[0], 7);  // whatever the last user left
  auto other = optimizer.getPooledBuffer("mask", {2, 589}, MLMultiArrayDataType::float32);
  EXPECT_NE(other.get(), a.get());
  auto again = optimizer.getPooledBuffer("mask", {1, 589}, MLMultiArrayDataType::float32);
  EXPECT_NE(again.get(), a.get());
  EXPECT_EQ((*again)[0], 0);
  EXPECT_NE(optimizer.getPooledBuffer("mask", {1, 589}, MLMultiArrayDataType::int32).get(), again.get());
  optimizer.initializePooledBuffer("x", {4}, MLMultiArrayDataType::float32);
  // Four different arrays were made under "mask", but only the latest is stored; with "x" that
  // makes 2.
  EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
  optimizer.clearBufferPool();
  EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
  // The allocation error must reach the caller as a DiarizerError, and the failed request must
  // leave no entry behind, which the final count of 0 confirms.
  try {
    optimizer.getPooledBuffer("huge", {int64_t(1) << 60, 16}, MLMultiArrayDataType::float32);
    ADD_FAILURE();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.description(), "Failed to allocate ANE-aligned memory.");
  }
  EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

// An array of ten float32 elements with 7 in every storage position, then 9
// in every element: contiguous, or two rows padded to the tile width.
std::shared_ptr<MLMultiArray> tenNines(bool padded) {
  // With {2, 5} the stride is 16, so the elements occupy positions 0 to 4 and 16 to 20 of 32,
  // leaving 22 positions of padding.
  auto a = padded ? ANEMemoryUtils::createAlignedArray(Shape{2, 5}, MLMultiArrayDataType::float32, true)
                  : std::make_shared<MLMultiArray>(Shape{10}, MLMultiArrayDataType::float32);
  auto* storage = static_cast<float*>(a->dataPointer());
  // The fill must come before the setValue loop, which then overwrites just the logical elements.
  // Any later stray write into padding shows up as a value other than 7.
  std::fill(storage, storage + a->storageBytes() / sizeof(float), 7.0f);
  for (int k = 0; k < 10; ++k) a->setValue(k, 9);
  return a;
}

// Storage positions that hold no element keep their 7.
void expectPaddingUntouched(const MLMultiArray& a) {
  // Marks the storage position of each logical element first, then checks the unmarked ones. A
  // contiguous array without spare storage has nothing left to check.
  std::vector<bool> element(a.storageBytes() / sizeof(float), false);
  for (int64_t k = 0; k < a.count(); ++k) element[size_t(a.storageOffset(k))] = true;
  const auto* storage = static_cast<const float*>(a.dataPointer());
  for (size_t at = 0; at < element.size(); ++at) {
    if (!element[at]) {
      EXPECT_EQ(storage[at], 7.0f) << "storage position " << at;
    }
  }
}

// Each case runs on both layouts and must give the same logical result. At offset 8 just two of
// the five values fit and the rest are dropped; at offset 2 they fill elements 2 to 6, and padding
// zeroes 7 to 9. Offset 11 is past the count of 10, so nothing changes, not even with pad set.
TEST(ANEMemoryOptimizer, OffsetCopyGoesThroughTheStrides) {
  ANEMemoryOptimizer optimizer;
  std::vector<float> five = {1, 2, 3, 4, 5};
  struct Case {
    int64_t offset;
    bool pad;
    std::vector<float> expected;
  } cases[] = {
      {8, false, {9, 9, 9, 9, 9, 9, 9, 9, 1, 2}},
      {8, true, {9, 9, 9, 9, 9, 9, 9, 9, 1, 2}},
      {2, true, {9, 9, 1, 2, 3, 4, 5, 0, 0, 0}},
      {2, false, {9, 9, 1, 2, 3, 4, 5, 9, 9, 9}},
      {4, true, {9, 9, 9, 9, 1, 2, 3, 4, 5, 0}},  // across the row end
      {11, true, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
  };
  for (bool padded : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (padded ? "padded rows, " : "contiguous, ") << "offset " << c.offset);
      auto a = tenNines(padded);
      optimizer.optimizedCopy(five, *a, c.offset, c.pad);
      for (int k = 0; k < 10; ++k) EXPECT_EQ((*a)[k], c.expected[size_t(k)]) << k;
      expectPaddingUntouched(*a);
    }
  }
  // The first source value is 1, so a copy into the int32 array would be visible at element 0.
  auto ints = std::make_shared<MLMultiArray>(Shape{10}, MLMultiArrayDataType::int32);
  optimizer.optimizedCopy(five, *ints, 0, true);
  EXPECT_EQ((*ints)[0], 0);
}

TEST(ANEMemoryUtils, ResetFillsEveryElementThroughTheStrides) {
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded rows" : "contiguous");
    auto a = tenNines(padded);
    reset(*a, 1.5);
    for (int k = 0; k < 10; ++k) EXPECT_EQ((*a)[k], 1.5) << k;
    expectPaddingUntouched(*a);
  }
  // -2.7 must become -2: conversion to an integer type truncates towards zero and does not round
  // down to -3.
  auto ints = ANEMemoryUtils::createAlignedArray(Shape{3, 2}, MLMultiArrayDataType::int32, true);
  reset(*ints, -2.7);
  for (int k = 0; k < 6; ++k) EXPECT_EQ((*ints)[k], -2) << k;
}

// Row 3 of a {4, 256} array starts at 3 * 256 = 768, and 768 + 256 = 1024 is exactly the source's
// size, so one element further throws. The optimizer takes the shape before the offset, the
// reverse of ANEMemoryUtils::createZeroCopyView.
TEST(ANEMemoryOptimizer, EmbeddingViews) {
  ANEMemoryOptimizer optimizer;
  auto source = std::make_shared<MLMultiArray>(Shape{4, 256}, MLMultiArrayDataType::float32);
  source->setValue(768, 3.5);
  auto view = optimizer.createZeroCopyView(*source, {256}, 768);
  EXPECT_EQ((*view)[0], 3.5);
  try {
    optimizer.createZeroCopyView(*source, {256}, 769);
    ADD_FAILURE();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerError::Case::invalidArrayBounds);
    EXPECT_EQ(e.description(), "Array bounds exceeded for zero-copy view.");
  }
}

TEST(MLArrayCache, LimitsAndPrewarm) {
  MLArrayCache cache(100);
  cache.prewarm({{{1, 240000}, MLMultiArrayDataType::float32}});
  MLArrayCache::CacheKey big{{1, 240000}, MLMultiArrayDataType::float32};
  EXPECT_EQ(cache.count(big), 5u);
  auto first = cache.getArray({1, 240000}, MLMultiArrayDataType::float32);
  EXPECT_EQ(cache.count(big), 4u);
  first->setValue(3, 2);
  // The test keeps its own pointer after returning the array, so it can recognise the same object
  // when the cache hands it out again.
  cache.returnArray(first);
  EXPECT_EQ(cache.getArray({1, 240000}, MLMultiArrayDataType::float32).get(), first.get());  // last in, first out
  EXPECT_EQ((*first)[3], 0);                                                                  // zeroed on return

  // Four keys: at most 25 arrays per key.
  MLArrayCache four(100);
  // All four keys must exist before the flood of returns, since the share per key depends on how
  // many keys there are: 100 / 4 = 25. With a single key, 100 of the 120 returned arrays are kept.
  for (int64_t k = 1; k <= 4; ++k) four.returnArray(ANEMemoryUtils::createAlignedArray({k}, MLMultiArrayDataType::float32, true));
  for (int k = 0; k < 40; ++k) four.returnArray(ANEMemoryUtils::createAlignedArray({1}, MLMultiArrayDataType::float32, true));
  EXPECT_EQ(four.count({{1}, MLMultiArrayDataType::float32}), 25u);
  MLArrayCache one(100);
  for (int k = 0; k < 120; ++k) one.returnArray(ANEMemoryUtils::createAlignedArray({2}, MLMultiArrayDataType::int32, true));
  EXPECT_EQ(one.count({{2}, MLMultiArrayDataType::int32}), 100u);

  // Prewarming splits the limit between the requested shapes: 100 / 30 gives 3 arrays each and 100
  // / 150 gives none, while the single shape above got 5.
  std::vector<std::pair<Shape, MLMultiArrayDataType>> thirty, many;
  for (int64_t k = 1; k <= 30; ++k) thirty.push_back({{k}, MLMultiArrayDataType::float32});
  for (int64_t k = 1; k <= 150; ++k) many.push_back({{k}, MLMultiArrayDataType::int32});
  MLArrayCache warm(100);
  warm.prewarm(thirty);
  EXPECT_EQ(warm.count({{30}, MLMultiArrayDataType::float32}), 3u);
  warm.prewarm(many);
  EXPECT_EQ(warm.count({{150}, MLMultiArrayDataType::int32}), 0u);
  warm.clear();
  EXPECT_EQ(warm.count({{30}, MLMultiArrayDataType::float32}), 0u);
  EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
}

// Each thread holds at most one array at a time, so no more than 8 need to exist, however the 400
// take-and-return rounds interleave.
TEST(MLArrayCache, ConcurrentTakeAndReturn) {
  MLArrayCache cache(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) cache.returnArray(cache.getArray({16}, MLMultiArrayDataType::float32));
    });
  // The lambdas use the local cache by reference, so all threads must finish before the count is
  // read and before the cache goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.count({{16}, MLMultiArrayDataType::float32}), 8u);
}

// Texts, codes and domain are compared exactly, so rewording a message or renumbering a case fails
// here.
TEST(DiarizerError, Descriptions) {
  EXPECT_EQ(DiarizerError::processingFailed("x").description(), "Processing failed: x");
  EXPECT_EQ(DiarizerError::notInitialized().description(), "Diarization system not initialized. Call initialize() first.");
  EXPECT_EQ(DiarizerError::modelDownloadFailed().description(), "Failed to download required models.");
  EXPECT_EQ(DiarizerError::modelCompilationFailed().description(), "Failed to compile CoreML models.");
  EXPECT_EQ(DiarizerError::embeddingExtractionFailed().description(), "Failed to extract speaker embedding from audio.");
  EXPECT_EQ(DiarizerError::invalidAudioData().description(), "Invalid audio data provided.");
  EXPECT_EQ(DiarizerError::memoryAllocationFailed().description(), "Failed to allocate ANE-aligned memory.");
  EXPECT_EQ(DiarizerError::invalidArrayBounds().description(), "Array bounds exceeded for zero-copy view.");
  EXPECT_EQ(DiarizerError::invalidArrayBounds().code(), 7);
  EXPECT_EQ(DiarizerError::embeddingExtractionFailed().code(), 4);
  EXPECT_EQ(DiarizerError::processingFailed("x").domain(), "Aurelo.DiarizerError");
}

}  // namespace
}  // namespace aurelo
