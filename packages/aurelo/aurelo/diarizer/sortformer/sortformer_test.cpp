/*
 * Checks the parts around the Sortformer model against numbers worked out by hand: how the
 * configuration corrects its inputs and what the presets contain, the streaming state when fresh
 * and after cleanup, frame counts, error texts, and how the feature loader cuts audio into chunks.
 * Most tests walk a table of rows and put the row into the failure message with SCOPED_TRACE.
 * Lengths come in two units, output frames and mel frames, with 8 mel frames to one output frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aurelo/diarizer/sortformer/sortformer_config.h"
#include "aurelo/diarizer/sortformer/sortformer_error.h"
#include "aurelo/diarizer/sortformer/sortformer_feature_loader.h"
#include "aurelo/diarizer/sortformer/sortformer_streaming_state.h"
#include "support/case_texts.h"

namespace aurelo::sortformer {
namespace {

TEST(SortformerConfigTest, InitializerCorrections) {
  struct Row {
    const char* name;
    std::int64_t chunkLen, fifoLen, spkcacheLen, period, silPerSpk;
    std::int64_t wantChunkLen, wantSpkcacheLen, wantPeriod;
  };
  // The chunk length is raised to at least 1 first, because the period depends on it: the last row
  // turns chunk 0 into 1 and then period 0 into 1. The period stays between the chunk length and
  // FIFO plus chunk, so 100 becomes 40 + 6 = 46 and 2 becomes 6. The smallest cache, 16, gives
  // each of four speakers three silence slots and one more frame.
  const Row rows[] = {
      {"chunk 0 becomes 1", 0, 40, 188, 31, 3, 1, 188, 31},
      {"negative chunk becomes 1", -5, 40, 188, 31, 3, 1, 188, 31},
      {"chunk 1 stays 1", 1, 40, 188, 31, 3, 1, 188, 31},
      {"cache grows to silence room", 6, 40, 10, 31, 3, 6, 16, 31},
      {"period capped at fifo plus chunk", 6, 40, 188, 100, 3, 6, 188, 46},
      {"period raised to chunk", 6, 40, 188, 2, 3, 6, 188, 6},
      {"period uses corrected chunk", 0, 40, 188, 0, 3, 1, 188, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SortformerConfig config(std::nullopt, SortformerModelPrecision::fp16, row.chunkLen, 1, 7, row.fifoLen,
                            row.spkcacheLen, row.period, 0.2f, row.silPerSpk);
    EXPECT_EQ(config.chunkLen, row.wantChunkLen);
    EXPECT_EQ(config.spkcacheLen, row.wantSpkcacheLen);
    EXPECT_EQ(config.spkcacheUpdatePeriod, row.wantPeriod);
  }
}

TEST(SortformerConfigTest, Presets) {
  struct Row {
    const char* name;
    const SortformerConfig& config;
    SortformerVariant variant;
    std::int64_t chunkLen, right, fifo, cache, period, melFrames;
  };
  // The last column is (left + chunk + right) x 8 with a left context of 1: (1 + 6 + 7) x 8 = 112,
  // (1 + 340 + 40) x 8 = 3048 and (1 + 25 + 7) x 8 = 264. Changing a context or chunk length in a
  // preset changes it too.
  const Row rows[] = {
      {"default", SortformerConfig::defaultConfig(), SortformerVariant::fastV2_1, 6, 7, 40, 188, 31, 112},
      {"fastV2", SortformerConfig::fastV2(), SortformerVariant::fastV2, 6, 7, 40, 188, 31, 112},
      {"fastV2_1", SortformerConfig::fastV2_1(), SortformerVariant::fastV2_1, 6, 7, 40, 188, 31, 112},
      {"balancedV2", SortformerConfig::balancedV2(), SortformerVariant::balancedV2, 6, 7, 188, 188, 144, 112},
      {"balancedV2_1", SortformerConfig::balancedV2_1(), SortformerVariant::balancedV2_1, 6, 7, 188, 188, 144, 112},
      {"highContextV2", SortformerConfig::highContextV2(), SortformerVariant::highContextV2, 340, 40, 40, 188, 340, 3048},
      {"highContextV2_1", SortformerConfig::highContextV2_1(), SortformerVariant::highContextV2_1, 340, 40, 40, 188, 340,
       3048},
      {"efficientV2_1", SortformerConfig::efficientV2_1(), SortformerVariant::efficientV2_1, 25, 7, 40, 188, 31, 264},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SortformerConfig& c = row.config;
    EXPECT_EQ(c.modelVariant(), row.variant);
    EXPECT_EQ(c.precision, SortformerModelPrecision::fp16);
    EXPECT_EQ(c.chunkLen, row.chunkLen);
    EXPECT_EQ(c.chunkLeftContext, 1);
    EXPECT_EQ(c.chunkRightContext, row.right);
    EXPECT_EQ(c.fifoLen, row.fifo);
    EXPECT_EQ(c.spkcacheLen, row.cache);
    EXPECT_EQ(c.spkcacheUpdatePeriod, row.period);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(c.debugMode);
    EXPECT_FLOAT_EQ(c.silenceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(c.predScoreThreshold, 0.25f);
    EXPECT_FLOAT_EQ(c.scoresBoostLatest, 0.05f);
    EXPECT_FLOAT_EQ(c.strongBoostRate, 0.75f);
    EXPECT_FLOAT_EQ(c.weakBoostRate, 1.5f);
    EXPECT_FLOAT_EQ(c.minPosScoresRate, 0.5f);
    // Eight mel frames of 160 samples make 1280 samples, which is 0.08 s at 16 kHz.
    EXPECT_FLOAT_EQ(c.frameDurationSeconds(), 0.08f);
    EXPECT_EQ(c.chunkMelFrames(), row.melFrames);
    // Counted in mel frames and without the contexts: 48 for a chunk of 6.
    EXPECT_EQ(c.coreFrames(), row.chunkLen * 8);
  }
}

TEST(SortformerConfigTest, Compatibility) {
  SortformerConfig otherFifo = SortformerConfig::fastV2();
  otherFifo.fifoLen = 41;
  struct Row {
    const char* name;
    const SortformerConfig& a;
    const SortformerConfig& b;
    bool want;
  };
  // The two fast presets differ in variant but share their lengths, so the variant alone does not
  // make them incompatible. The last row changes nothing but the FIFO length, 40 against 41, while
  // the default and efficient presets differ in chunk length, 6 against 25.
  const Row rows[] = {
      {"default vs efficient", SortformerConfig::defaultConfig(), SortformerConfig::efficientV2_1(), false},
      {"fast v2 vs v2.1", SortformerConfig::fastV2(), SortformerConfig::fastV2_1(), true},
      {"fast vs balanced", SortformerConfig::fastV2(), SortformerConfig::balancedV2(), false},
      {"fifo differs", SortformerConfig::fastV2(), otherFifo, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a.isCompatible(row.b), row.want);
  }
}

TEST(SortformerStreamingStateTest, FreshAndCleanedUp) {
  SortformerStreamingState state(SortformerConfig::defaultConfig());
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
  EXPECT_TRUE(state.spkcache.empty());
  // At least, not exactly, since reserve may allocate more than it was asked for.
  EXPECT_GE(state.spkcache.capacity(), std::size_t{(188 + 31) * 512});
  EXPECT_GE(state.fifo.capacity(), std::size_t{(40 + 6) * 512});
  EXPECT_FALSE(state.spkcachePreds.has_value());
  EXPECT_FALSE(state.fifoPreds.has_value());

  // Gives each field a value cleanup has to undo, so a forgotten reset fails below. The silence
  // mean needs no filling, as the constructor already gives it 512 elements.
  state.spkcache.assign(512, 1.0f);
  state.spkcacheLength = 1;
  state.spkcachePreds = std::vector<float>(4, 0.5f);
  state.fifo.assign(1024, 1.0f);
  state.fifoLength = 2;
  state.fifoPreds = std::vector<float>(8, 0.5f);
  state.silenceFrameCount = 3;
  state.cleanup();
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
  EXPECT_TRUE(state.spkcache.empty());
  EXPECT_TRUE(state.fifo.empty());
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.silenceFrameCount, 0);
  EXPECT_FALSE(state.spkcachePreds.has_value());
  EXPECT_FALSE(state.fifoPreds.has_value());
}

TEST(StreamingUpdateResultTest, FrameCounts) {
  struct Row {
    std::size_t confirmed, tentative;
    std::int64_t speakers, wantConfirmed, wantTentative;
  };
  // Incomplete rows are dropped by integer division: 9 values for 4 speakers count as 2 frames and
  // 30 as 7. The last row has values but zero speakers and must yield 0 rather than divide by
  // zero.
  const Row rows[] = {{8, 0, 4, 2, 0}, {9, 30, 4, 2, 7}, {0, 0, 4, 0, 0}, {8, 8, 0, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.confirmed);
    StreamingUpdateResult result(std::vector<float>(row.confirmed), std::vector<float>(row.tentative), row.speakers);
    EXPECT_EQ(result.confirmedFrameCount(), row.wantConfirmed);
    EXPECT_EQ(result.tentativeFrameCount(), row.wantTentative);
  }
}

TEST(SortformerErrorTest, Descriptions) {
  // An empty detail still leaves the prefix with its colon and trailing space; the last two cases
  // take no detail.
  support::expectCaseTexts<SortformerError>(
      {
          {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
          {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x"},
          {SortformerError::inferenceFailed("x"), "Inference failed: x"},
          {SortformerError::invalidState("x"), "Invalid state: x"},
          {SortformerError::configurationError("x"), "Configuration error: x"},
          {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x"},
          {SortformerError::insufficientPredsLength(""), "Insufficient preds length: "},
          {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
          {SortformerError::invalidAudioData(), "Invalid audio data provided."},
      },
      "Aurelo.SortformerError");
}

// A quiet, repeatable sine. The loader tests check counts and offsets, not feature values, so the
// pitch does not matter.
std::vector<float> tone(std::size_t count) {
  std::vector<float> audio(count);
  for (std::size_t i = 0; i < count; ++i) audio[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  return audio;
}

TEST(SortformerFeatureLoaderTest, ShortSignalsGiveNoChunk) {
  // The first chunk has no left context and needs 48 core + 56 right = 104 mel frames. 16367
  // samples is the longest signal that falls short: (16367 + 112) / 160 + 1 = 103 in integer
  // division, and one more sample gives 104.
  for (std::size_t count : {std::size_t{0}, std::size_t{160}, std::size_t{16367}}) {
    SCOPED_TRACE(count);
    std::vector<float> audio = tone(count);
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
    EXPECT_LT(loader.featLength(), 104);
    EXPECT_EQ(loader.numChunks(), 0);
    EXPECT_FALSE(loader.next().has_value());
  }
}

TEST(SortformerFeatureLoaderTest, ChunksAdvanceByCore) {
  struct Row {
    std::size_t samples;
    std::int64_t featLength, numChunks;
    std::vector<std::int64_t> lengths, leftOffsets;
  };
  // (N + 112) / 160 + 1 mel frames; chunks every 48 frames with 56 frames of right context.
  const Row rows[] = {
      {16368, 104, 1, {104}, {0}},
      {16368 + 48 * 160, 152, 2, {104, 112}, {0, 8}},
      {16368 + 48 * 160 - 1, 151, 1, {104}, {0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    std::vector<float> audio = tone(row.samples);
    SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audio);
    EXPECT_EQ(loader.featLength(), row.featLength);
    // A second chunk needs 2 x 48 + 56 = 152 mel frames. 48 x 160 extra samples reach that
    // exactly; one sample less gives 151, and the loader stops after the first chunk instead of
    // returning a shortened one.
    EXPECT_EQ(loader.numChunks(), row.numChunks);
    for (std::size_t i = 0; i < row.lengths.size(); ++i) {
      auto chunk = loader.next();
      ASSERT_TRUE(chunk.has_value());
      // From the second chunk on, 8 mel frames of left context come on top: 8 + 48 + 56 = 112. The
      // first chunk starts at the signal's beginning, so its left offset is 0.
      EXPECT_EQ(chunk->chunkLength, row.lengths[i]);
      EXPECT_EQ(chunk->leftOffset, row.leftOffsets[i]);
      EXPECT_EQ(chunk->rightOffset, 56);
      // Flat storage with 128 mel bands per frame: 104 x 128 = 13312 values for the first chunk.
      EXPECT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>(row.lengths[i] * 128));
    }
    EXPECT_FALSE(loader.next().has_value());
  }
}

}  // namespace
}  // namespace aurelo::sortformer
