/*
 * Runs the config forms on tiny two-band mels whose values spell out their band and frame, so each
 * expected row shows which source column landed where. Covers a first chunk without a cache, a
 * second chunk with one, and chunks shorter than the cache.
 */
#include "aurelo/asr/streaming/nemotron/nemotron_mel_cache.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Mel [1, 2, frames] whose band b of frame f holds base + 100 b + f.
std::shared_ptr<MLMultiArray> mel(int64_t frames, float base) {
  auto array = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 2, frames}, MLMultiArrayDataType::float32);
  // Band 1 of frame 2 with base 10 holds 112, so a mix-up of bands, frames or chunks shows in the
  // value.
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t f = 0; f < frames; ++f) array->setValue(b * frames + f, base + 100 * b + f);
  return array;
}

std::vector<float> band(const MLMultiArray& array, int64_t b) {
  std::vector<float> values;
  for (int64_t f = 0; f < array.shape()[2]; ++f) values.push_back(float(array.value({0, b, f})));
  return values;
}

// The window of 7 is 3 cached columns plus the 4 frames of a chunk.
const NemotronStreamingConfig kConfig{.melFeatures = 2, .chunkMelFrames = 4, .preEncodeCache = 3, .totalMelFrames = 7};

TEST(NemotronMelCache, FirstChunkStartsWithZerosAndTheNextWithThePreviousChunksLastFrames) {
  const auto first = mel(5, 0);  // a chunk of 4 frames gives 5
  const auto input = prependMelCache(*first, nullptr, kConfig);
  EXPECT_EQ(input->shape(), (std::vector<int64_t>{1, 2, 7}));
  EXPECT_EQ(band(*input, 0), (std::vector<float>{0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(band(*input, 1), (std::vector<float>{0, 0, 0, 100, 101, 102, 103}));

  const auto cache = extractMelCache(*first, kConfig);
  EXPECT_EQ(band(*cache, 0), (std::vector<float>{2, 3, 4}));  // including the frame the encoder did not see
  // Frame 14 of the second mel finds no room after the 3 cached and 4 new columns.
  const auto next = prependMelCache(*mel(5, 10), cache.get(), kConfig);
  EXPECT_EQ(band(*next, 0), (std::vector<float>{2, 3, 4, 10, 11, 12, 13}));
  EXPECT_EQ(band(*next, 1), (std::vector<float>{102, 103, 104, 110, 111, 112, 113}));
}

TEST(NemotronMelCache, ShortChunksLeaveZerosAndShortCaches) {
  const auto shortMel = mel(2, 20);
  // Two frames give a cache two columns wide; it is not padded to 3.
  EXPECT_EQ(band(*extractMelCache(*shortMel, kConfig), 1), (std::vector<float>{120, 121}));
  const auto input = prependMelCache(*shortMel, extractMelCache(*shortMel, kConfig).get(), kConfig);
  // The new frames still start at column 3, so the short cache leaves a zero at column 2 and the
  // short chunk leaves two at the end.
  EXPECT_EQ(band(*input, 0), (std::vector<float>{20, 21, 0, 20, 21, 0, 0}));
}

}  // namespace
}  // namespace aurelo
