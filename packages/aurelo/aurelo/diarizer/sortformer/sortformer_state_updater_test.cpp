/*
 * Drives streamingUpdate with hand-made embeddings and predictions and checks the state it leaves
 * behind. Each embedding frame carries its identity in its first value, so reading back one float
 * per frame shows which frames were kept and in what order. Predictions hold one row of four
 * speakers per frame, in the order cache, FIFO, chunk, so they must be sized from the state as it
 * stands before the call. Small configurations force an overflow within a single update.
 */
#include "aurelo/diarizer/sortformer/sortformer_state_updater.h"

#include <gtest/gtest.h>

#include "aurelo/diarizer/sortformer/sortformer_test_support.h"

namespace aurelo::sortformer {
namespace {

using testing::expectSortformerError;
constexpr std::int64_t D = 512;

// `frames` embeddings whose first value is `first`, `first` + 1, ...
std::vector<float> embeddings(std::int64_t frames, float first) {
  std::vector<float> values(static_cast<size_t>(frames * D), 0.0f);
  // embeddings(2, 110) marks its frames 110 and 111; separate starting values keep cache, FIFO and
  // chunk frames apart.
  for (std::int64_t t = 0; t < frames; ++t) values[static_cast<size_t>(t * D)] = first + static_cast<float>(t);
  return values;
}

// One prediction row per frame: `level` for the given speaker, 0 elsewhere.
std::vector<float> predsFor(const std::vector<int>& speakers, float level = 0.9f) {
  std::vector<float> values(speakers.size() * 4, 0.0f);
  // A negative speaker leaves the row at zero, which counts as silence.
  for (size_t t = 0; t < speakers.size(); ++t)
    if (speakers[t] >= 0) values[t * 4 + size_t(speakers[t])] = level;
  return values;
}

std::vector<float> firstValues(const std::vector<float>& frames) {
  std::vector<float> out;
  for (size_t t = 0; t < frames.size(); t += D) out.push_back(frames[t]);
  return out;
}

TEST(SortformerStateUpdater, FirstChunkFillsTheFifo) {
  const SortformerConfig& config = SortformerConfig::defaultConfig();
  SortformerStreamingState state(config);
  // No left context and 7 frames of right context leave 13 - 0 - 7 = 6 core frames, which enter
  // the FIFO.
  const auto result = SortformerStateUpdater(config).streamingUpdate(state, embeddings(13, 0), predsFor(std::vector<int>(13, 1)), 0, 7);
  EXPECT_EQ(result.confirmedFrameCount(), 6);
  EXPECT_EQ(result.tentativeFrameCount(), 7);
  EXPECT_EQ(state.fifoLength, 6);
  EXPECT_EQ(firstValues(state.fifo), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(state.fifoPreds);
  EXPECT_EQ(state.fifoPreds->size(), 24u);
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_FALSE(state.spkcachePreds);
}

TEST(SortformerStateUpdater, OverflowingFifoSpillsIntoTheCache) {
  struct Row {
    const char* name;
    SortformerConfig config;
    int chunks;
    std::int64_t fifo, cache;
    bool compressed;
  };
  // Default: seven chunks of 6 make 42 frames, over the FIFO's 40, so one period of 31 leaves, 11
  // stay, and the cache holds 31 of its 188. High context: a chunk of 340 overflows the FIFO of 40
  // at once and the period of 340 takes it whole, so the cache is cut back to 188.
  const Row rows[] = {
      {"seven default chunks pop one period", SortformerConfig::defaultConfig(), 7, 11, 31, false},
      {"high context empties the fifo every chunk", SortformerConfig::highContextV2(), 2, 0, 188, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SortformerStateUpdater updater(row.config);
    SortformerStreamingState state(row.config);
    const std::int64_t lc = 1, rc = row.config.chunkRightContext, frames = row.config.chunkLen + lc + rc;
    for (int k = 0; k < row.chunks; ++k) {
      // Read before the update, which changes both lengths. The second default chunk, for example,
      // needs 0 + 6 + 14 = 20 prediction rows.
      const std::int64_t known = state.spkcacheLength + state.fifoLength;
      updater.streamingUpdate(state, embeddings(frames, float(k * 100)),
                              predsFor(std::vector<int>(size_t(known + frames), 0)), lc, rc);
    }
    EXPECT_EQ(state.fifoLength, row.fifo);
    EXPECT_EQ(state.spkcacheLength, row.cache);
    EXPECT_EQ(state.fifo.size(), size_t(row.fifo * D));
    EXPECT_EQ(state.spkcachePreds.has_value(), row.compressed);
  }
}

// A cache of 12 (one silence slot per speaker, budget 2 frames each) that
// overflows to 14 frames: voice 0 on frames 0-5, voice 1 on 6-9, silence on
// 10-13 (two from the FIFO, two from the new chunk).
TEST(SortformerStateUpdater, CompressionKeepsEachVoicesClearestFramesGroupedBySpeaker) {
  // In order: chunk 2, contexts 0 and 0, FIFO 2, cache 12, period 4, silence threshold 0.2, one
  // silence slot per speaker. FIFO 2 + chunk 2 exceeds 2, so the period of 4 empties the FIFO and
  // the cache reaches 14.
  const SortformerConfig config(std::nullopt, SortformerModelPrecision::fp16, 2, 0, 0, 2, 12, 4, 0.2f, 1);
  SortformerStreamingState state(config);
  state.spkcache = embeddings(10, 1);
  state.spkcacheLength = 10;
  state.fifo = embeddings(2, 110);
  state.fifoLength = 2;
  const std::vector<float> preds = predsFor({0, 0, 0, 0, 0, 0, 1, 1, 1, 1, -1, -1, -1, -1});
  const auto result = SortformerStateUpdater(config).streamingUpdate(state, embeddings(2, 112), preds, 0, 0);
  EXPECT_EQ(result.confirmedFrameCount(), 2);
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_EQ(state.silenceFrameCount, 4);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 111.5f);
  ASSERT_EQ(state.spkcacheLength, 12);
  // Voice 0's five best frames and its silence slot, voice 1's three best and
  // its slot, then the slots of the two silent speakers. Frames 5 and 9 tie
  // with 3 and 4; the earlier ones win.
  EXPECT_EQ(firstValues(state.spkcache),
            (std::vector<float>{1, 2, 3, 4, 5, 111.5f, 7, 8, 9, 111.5f, 111.5f, 111.5f}));
  ASSERT_TRUE(state.spkcachePreds);
  ASSERT_EQ(state.spkcachePreds->size(), 48u);
  // Row 6 follows voice 0's five frames and one slot, so predictions must be reordered along with
  // their embeddings.
  EXPECT_FLOAT_EQ((*state.spkcachePreds)[6 * 4 + 1], 0.9f);
  EXPECT_FLOAT_EQ((*state.spkcachePreds)[5 * 4 + 0], 0.0f);  // a silence slot predicts nothing
}

TEST(SortformerStateUpdater, VoiceThatNeverPassesHalfKeepsOnlyItsSilenceSlots) {
  const SortformerConfig config(std::nullopt, SortformerModelPrecision::fp16, 2, 0, 0, 2, 12, 4, 0.2f, 1);
  SortformerStreamingState state(config);
  state.spkcache = embeddings(10, 1);
  state.spkcacheLength = 10;
  state.fifo = embeddings(2, 110);
  state.fifoLength = 2;
  std::vector<float> preds = predsFor({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1});
  // Exactly 0.5 sits on the limit, so a comparison that admitted equality could let voice 2 in.
  // Silence takes 4 of the 12 places, which leaves 8 for voice 0.
  for (size_t t = 0; t < 10; ++t) preds[t * 4 + 2] = 0.5f;  // voice 2 never above one half
  SortformerStateUpdater(config).streamingUpdate(state, embeddings(2, 112), preds, 0, 0);
  // Voice 0's eight best frames, then one silence slot per speaker: voice 2's
  // group holds nothing but its slot.
  EXPECT_EQ(firstValues(state.spkcache), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 111.5f, 111.5f, 111.5f, 111.5f}));
}

TEST(SortformerStateUpdater, FrameSummingToTheThresholdIsNotSilence) {
  // A cache of 188 keeps compression out of this test. The period of 2 moves just the two FIFO
  // frames, so the chunk's own silent rows stay queued and are not counted.
  const SortformerConfig config(std::nullopt, SortformerModelPrecision::fp16, 2, 0, 0, 2, 188, 2, 0.2f, 3);
  SortformerStreamingState state(config);
  state.fifo = embeddings(2, 10);
  state.fifoLength = 2;
  std::vector<float> preds(4 * 4, 0.0f);
  // Doubling a float is exact, so 0.1f + 0.1f equals 0.2f with no rounding error.
  preds[0] = 0.1f, preds[1] = 0.1f;  // FIFO frame 0: exactly 0.2
  preds[4] = 0.1f;                   // FIFO frame 1: 0.1, silent
  SortformerStateUpdater(config).streamingUpdate(state, embeddings(2, 20), preds, 0, 0);
  EXPECT_EQ(state.spkcacheLength, 2);
  EXPECT_EQ(state.silenceFrameCount, 1);
  EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 11.0f);
}

TEST(SortformerStateUpdater, ShortInputsAreRefusedBeforeTheStateChanges) {
  const SortformerConfig& config = SortformerConfig::defaultConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  state.spkcache = embeddings(2, 0);
  state.spkcacheLength = 2;
  state.fifo = embeddings(3, 50);
  state.fifoLength = 3;
  // Differs from the 0.9 passed in below, so predictions stored before a throw would show up in
  // the comparison.
  state.fifoPreds = std::vector<float>(12, 0.25f);
  const SortformerStreamingState before = state;
  // Cache 2 + FIFO 3 + chunk 14 = 19 frames: 76 values; the core ends at 5 + 1 + 6 = 12 frames.
  struct Row {
    const char* name;
    std::int64_t predValues, chunkFrames;
    SortformerError::Case errorCase;
    std::string description;
  };
  // The FIFO needs (2 + 3) x 4 = 20 values, the core 48 and the whole chunk 76. With 47 both core
  // and tentative are short, and the core is the one reported. The last row has enough
  // predictions, but 7 frames cannot cover contexts of 1 + 7 = 8 frames, or 4096 values.
  const Row rows[] = {
      {"one short of the fifo", 19, 14, SortformerError::Case::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for FIFO in streaming update: 20 > 19"},
      {"core covered, tentative short", 75, 14, SortformerError::Case::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 76 > 75"},
      {"core short", 47, 14, SortformerError::Case::insufficientPredsLength,
       "Insufficient preds length: Not enough predictions for chunk in streaming update: 48 > 47"},
      {"fewer frames than the contexts", 76, 7, SortformerError::Case::insufficientChunkLength,
       "Insufficient chunk length: Not enough chunk embeddings for streaming update: 4096 > 3584"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectSortformerError(
        [&] {
          updater.streamingUpdate(state, embeddings(row.chunkFrames, 0), std::vector<float>(size_t(row.predValues), 0.9f), 1, 7);
        },
        row.errorCase, row.description);
    EXPECT_EQ(state.fifo, before.fifo);
    EXPECT_EQ(state.fifoPreds, before.fifoPreds);
    EXPECT_EQ(state.spkcache, before.spkcache);
    EXPECT_EQ(state.fifoLength, 3);
  }
}

TEST(SortformerStateUpdater, SigmoidOfLogits) {
  // In float the sigmoid of 100 rounds to 1, and that of -100 is near 4e-44, so the tolerance
  // accepts a subnormal or zero.
  const auto out = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 100.0f, -100.0f});
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_NEAR(out[2], 0.0f, 1e-20);
}

}  // namespace
}  // namespace aurelo::sortformer
