/*
 * Checks that initial caches have the requested shapes and types, start at zero and share no
 * storage, that a bad shape raises the array layer's error, and that extraction yields null for
 * whatever is not a multi-array.
 */
#include "aurelo/asr/streaming/encoder_cache_manager.h"

#include <gtest/gtest.h>

#include "coreml/ml_error.h"

namespace aurelo {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Compares element by element and is also true for an array without elements, so the tests check
// counts as well.
bool allZero(const MLMultiArray& array) {
  for (int64_t k = 0; k < array.count(); ++k)
    if (array[k] != 0) return false;
  return true;
}

TEST(EncoderCacheManager, InitialCachesAreDistinctZeroArraysOfTheirShapesAndTypes) {
  const EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
  auto first = EncoderCacheManager::createInitialCaches(config);
  auto second = EncoderCacheManager::createInitialCaches(config);
  EXPECT_EQ(first.channel->shape(), config.channelShape);
  EXPECT_EQ(first.channel->count(), 17 * 70 * 512);
  EXPECT_EQ(first.time->count(), 17 * 512 * 8);
  EXPECT_EQ(first.channel->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(first.len->dataType(), MLMultiArrayDataType::int32);
  EXPECT_TRUE(allZero(*first.channel) && allZero(*first.time) && allZero(*first.len));

  // Writing to one set and finding the other still zero proves that the two calls did not hand out
  // the same array.
  first.time->setValue(5, 2.5);
  EXPECT_TRUE(allZero(*second.time));

  auto mel = EncoderCacheManager::createZeroArray({1, 128, 9}, MLMultiArrayDataType::float32);
  EXPECT_EQ(mel->count(), 128 * 9);
  EXPECT_TRUE(allZero(*mel));
}

TEST(EncoderCacheManager, NegativeDimensionIsRefusedByTheArrayLayer) {
  EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, -2}, {1}, {1}}), coreml::MLModelError);
}

TEST(EncoderCacheManager, ExtractionTakesOnlyMultiArraysPresentInTheOutput) {
  auto time = std::make_shared<MLMultiArray>(std::vector<int64_t>{2}, MLMultiArrayDataType::float32);
  // One cache is present, one has the wrong type and "channel_out" is absent, which covers each
  // outcome of a lookup.
  coreml::MLDictionaryFeatureProvider output({{"time_out", MLFeatureValue::featureValue(time)},
                                              {"len_out", MLFeatureValue::featureValue(int64_t{3})}});
  const auto caches = EncoderCacheManager::extractCachesFromOutput(output, "channel_out", "time_out", "len_out");
  EXPECT_EQ(caches.channel, nullptr);
  // Compares pointers: extraction passes on the output's own array, not a copy.
  EXPECT_EQ(caches.time, time);
  EXPECT_EQ(caches.len, nullptr);  // not a multi-array
}

}  // namespace
}  // namespace aurelo
