/*
 * Checks UnifiedConfig's derived sizes and the text form of encoder precisions against fixed
 * tables. The sizes are computed from the stored values on each call, so a config is built per row
 * and only its getters are asked.
 */
#include "aurelo/asr/unified/unified_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace aurelo {
namespace {

TEST(UnifiedConfigTest, DerivedSizesOfTheFactoryGeometries) {
  struct Row {
    std::int64_t left, chunk, right;
    std::int64_t windowSamples, chunkSamples, rightSamples, latencyMs;
    const char* suffix;
  };
  // For the first row the window is (70 + 13 + 13) * 1280 = 122,880 samples, and the latency (13 +
  // 13) * 1280 * 1000 / 16000 = 2080 ms. The last row has unequal chunk and right contexts, so
  // mixing them up would show.
  const Row rows[] = {
      {70, 13, 13, 122'880, 16'640, 16'640, 2080, "70_13_13"},
      {70, 7, 7, 107'520, 8'960, 8'960, 1120, "70_7_7"},
      {70, 2, 2, 94'720, 2'560, 2'560, 320, "70_2_2"},
      {70, 7, 1, 99'840, 8'960, 1'280, 640, "70_7_1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.suffix);
    const UnifiedConfig config(row.left, row.chunk, row.right, 16000, 1280, 128, 2, 640, 1024, 10);
    EXPECT_EQ(config.windowSamples(), row.windowSamples);
    EXPECT_EQ(config.chunkSamples(), row.chunkSamples);
    EXPECT_EQ(config.rightSamples(), row.rightSamples);
    EXPECT_EQ(config.latencyMs(), row.latencyMs);
    EXPECT_EQ(config.contextSuffix(), row.suffix);
  }
}

TEST(UnifiedConfigTest, StoresFieldsUnchangedInOrderAndDefaultsTheModelValues) {
  // Ten different values, since the parameters share one type and two swapped ones would still
  // compile.
  const UnifiedConfig config(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  EXPECT_EQ(std::vector<std::int64_t>({config.leftFrames(), config.chunkFrames(), config.rightFrames(),
                                       config.sampleRate(), config.frameSamples(), config.melFeatures(),
                                       config.decoderLayers(), config.decoderHidden(), config.blankIdx(),
                                       config.maxSymbolsPerFrame()}),
            std::vector<std::int64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(UnifiedConfig(70, 13, 13), UnifiedConfig(70, 13, 13, 16000, 1280, 128, 2, 640, 1024, 10));
}

TEST(UnifiedConfigTest, LatencyRoundsTowardZero) {
  // (2 + 2) * 1280 * 1000 / 16001 = 319.98...
  EXPECT_EQ(UnifiedConfig(0, 2, 2, 16001, 1280).latencyMs(), 319);
  // 1 * 1 * 1000 / 3 = 333.3, cut to 333. Multiplying by 1000 before dividing matters: 1 / 3 first
  // would give 0.
  EXPECT_EQ(UnifiedConfig(0, 1, 0, 3, 1).latencyMs(), 333);
  EXPECT_EQ(UnifiedConfig(0, 0, 0).latencyMs(), 0);
  EXPECT_EQ(UnifiedConfig(0, 0, 0).contextSuffix(), "0_0_0");
}

TEST(UnifiedEncoderPrecisionTest, RawValues) {
  struct Row {
    const char* raw;
    std::optional<UnifiedEncoderPrecision> expected;
  };
  // The refused texts differ from a valid one by case, by a space or by being empty, so the lookup
  // may neither trim nor fold case.
  const Row rows[] = {
      {"int8", UnifiedEncoderPrecision::int8}, {"fp16", UnifiedEncoderPrecision::fp16},
      {"INT8", std::nullopt},                  {"int8 ", std::nullopt},
      {" fp16", std::nullopt},                 {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(unifiedEncoderPrecision(row.raw), row.expected);
  }
  // An assertion, because the indexing below needs both elements to exist.
  ASSERT_EQ(allUnifiedEncoderPrecisions().size(), 2u);
  EXPECT_EQ(allUnifiedEncoderPrecisions()[0], UnifiedEncoderPrecision::int8);
  EXPECT_EQ(allUnifiedEncoderPrecisions()[1], UnifiedEncoderPrecision::fp16);
  for (UnifiedEncoderPrecision precision : allUnifiedEncoderPrecisions()) {
    EXPECT_EQ(unifiedEncoderPrecision(rawValue(precision)), precision);
  }
}

}  // namespace
}  // namespace aurelo
