/*
 * Checks the column matching on small hand-made matrices and the whole pipeline on synthetic
 * recordings. The fixture writes a generated model folder into a temporary home and loads it on
 * the CPU. Recordings are built from known speaker turns, which also serve as the reference for
 * the error rate. Expected frame counts follow from the sample count: first mel frames, then a
 * division by 8 rounded up. Other tests cover refused audio, short model output, a missing model
 * and loading by precision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "aurelo/diarizer/sortformer/offline/offline_sortformer_diarizer.h"
#include "aurelo/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"
#include "aurelo/diarizer/sortformer/sortformer_test_support.h"
#include "support/sortformer_model_builder.h"
#include "support/speaker_marker_audio.h"
#include "support/temp_home.h"

namespace aurelo::sortformer {
namespace {

namespace fs = std::filesystem;
using support::SpeakerTurn;
using testing::expectSortformerError;
using testing::hypothesisOf;
using testing::referenceOf;

using Mapping = std::vector<std::int64_t>;

// Frames x K activities with `x` at (frame, column) for each entry.
std::vector<float> frames(std::int64_t count, std::int64_t K,
                          const std::vector<std::tuple<std::int64_t, std::int64_t, float>>& entries) {
  std::vector<float> values(static_cast<size_t>(count * K), 0.0f);
  for (const auto& [frame, column, x] : entries) values[static_cast<size_t>(frame * K + column)] = x;
  return values;
}

TEST(SortformerSpeakerStitcher, MapsEachWindowColumnToTheGlobalColumnItAgreesWith) {
  struct Row {
    const char* name;
    std::vector<float> global, window;
    std::int64_t frames, K;
    Mapping expected;
  };
  // In the first row only global 0 with window 2 scores, with 2, so the search settles on (2, 1,
  // 0, 3), which is its own inverse. An all-zero global makes every permutation score 0, and the
  // first visited, the identity, stays. The short window has 8 values where 3 * 4 = 12 are needed,
  // so no search runs.
  const Row rows[] = {
      {"global 0 where window 2 speaks", frames(3, 4, {{0, 0, 1}, {1, 0, 1}}), frames(3, 4, {{0, 2, 1}, {1, 2, 1}}), 3, 4,
       {2, 1, 0, 3}},
      {"all-zero global keeps the identity", frames(2, 4, {}), frames(2, 4, {{0, 3, 1}}), 2, 4, {0, 1, 2, 3}},
      {"no frames", {}, {}, 0, 4, {0, 1, 2, 3}},
      {"window shorter than the frames", frames(3, 4, {{0, 0, 1}}), frames(2, 4, {{0, 1, 1}}), 3, 4, {0, 1, 2, 3}},
      // (0,2,1) and (1,0,2) both score 15: the one met first wins.
      {"tie goes to the earlier permutation",
       frames(4, 3, {{0, 0, 10}, {1, 1, 5}, {2, 0, 10}, {3, 1, 5}}),
       frames(4, 3, {{0, 0, 1}, {1, 2, 1}, {2, 1, 1}, {3, 0, 1}}), 4, 3, {0, 2, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(row.global, row.window, row.frames, row.K), row.expected);
  }
}

class OfflineSortformerTest : public support::TempHomeTest {
 protected:
  // Each call writes to a folder of its own, numbered by count_, so one test can hold several
  // models. The ".mlmodelc" ending makes load skip compilation.
  std::unique_ptr<OfflineSortformerDiarizer> ready(const support::OfflineSortformerModelOptions& options = {}) {
    const fs::path folder = tempHome.root() / ("Offline" + std::to_string(count_++) + ".mlmodelc");
    support::SortformerModelBuilder::writeOffline(folder, options);
    auto diarizer = std::make_unique<OfflineSortformerDiarizer>();
    diarizer->initialize(folder, coreml::MLComputeUnits::cpuOnly);
    return diarizer;
  }

 private:
  int count_ = 0;
};

// Three voices in blocks of three 1.2 s turns, each block a random order of
// the three: any 8 s stretch holds all three voices, while the voice that
// opens a 30.72 s window, and with it the model's slot order, changes.
std::vector<SpeakerTurn> shuffledTurns(double seconds, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<SpeakerTurn> turns;
  // A block takes 3 * 1.5 = 4.5 s and is added only if it fits whole; its last turn ends 4.2 s
  // after the block starts.
  for (double t = 0.2; t + 4.5 < seconds;) {
    int order[3] = {0, 1, 2};
    // Fisher-Yates shuffle on the raw generator output, which the standard fixes for a given seed;
    // a library distribution could give other turns on another platform.
    for (int i = 2; i > 0; --i) std::swap(order[i], order[generator() % unsigned(i + 1)]);
    for (int voice : order) {
      turns.push_back({voice, t, t + 1.2});
      t += 1.5;
    }
  }
  return turns;
}

// The voices in the order they first speak after `from`.
std::vector<int> arrivalOrder(const std::vector<SpeakerTurn>& turns, double from) {
  std::vector<int> order;
  // Testing the end means a turn already under way at `from` counts as well.
  for (const auto& turn : turns)
    if (turn.end > from && std::find(order.begin(), order.end(), turn.speaker) == order.end()) order.push_back(turn.speaker);
  return order;
}

TEST_F(OfflineSortformerTest, StitchesThreeMinutesWithConsistentSpeakers) {
  const auto turns = shuffledTurns(180.0, 5);
  // Windows start every 22.72 s; the slot order must differ between some of them.
  std::set<std::vector<int>> orders;
  for (double start = 0; start < 180.0; start += 22.72) orders.insert(arrivalOrder(turns, start));
  // Without differing orders, joining the windows unmatched could pass too, and the test would
  // prove nothing about the matching.
  ASSERT_GT(orders.size(), 1u);

  const auto timeline = ready()->processComplete(support::markerRecording(turns, 180.0, 16000));
  // 180 s are 2,880,000 samples, and 18,001 / 8 rounds up to 2251.
  EXPECT_EQ(timeline->numFinalizedFrames(), 2251);  // 18,001 mel frames
  const DERResult score = DiarizationDER::compute(referenceOf(turns), hypothesisOf(*timeline), 0.01, 0.25);
  EXPECT_LE(score.der, 0.01);
  // The model has four columns, but three voices must end in three: a wrong match could spread a
  // voice over a further one.
  EXPECT_EQ(timeline->speakers().size(), 3u);
  EXPECT_EQ(score.mapping.size(), 3u);
}

TEST_F(OfflineSortformerTest, NoisyRecordingStaysWithinTenPercent) {
  const auto turns = shuffledTurns(60.0, 9);
  auto audio = support::markerRecording(turns, 60.0, 16000);
  support::addWhiteNoise(audio, 10.0, 4);
  const auto timeline = ready()->processComplete(audio);
  // With noise added the bound is looser than the 0.01 asked of the clean recordings.
  EXPECT_LE(DiarizationDER::compute(referenceOf(turns), hypothesisOf(*timeline), 0.01, 0.25).der, 0.10);
}

TEST_F(OfflineSortformerTest, FramesCoverTheWholeSignal) {
  // Mel frames of N samples: (N + 112) / 160 + 1.
  struct Row {
    const char* name;
    size_t samples;
    std::int64_t frames;
  };
  // For 160,000 samples, 160,112 / 160 is 1000, plus 1 gives 1001 mel frames and 126 output
  // frames. 491,248 samples give 3072, hence 384; 160 samples more give 3073, hence 385, which
  // takes a second window to cover.
  const Row rows[] = {
      {"one window", 160000, 126},
      {"exactly one window of mel frames", 491248, 384},
      {"one mel frame more", 491408, 385},
  };
  const auto diarizer = ready();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto timeline = diarizer->processComplete(support::markerRecording({{0, 1.0, 30.0}}, row.samples / 16000.0, 16000));
    EXPECT_EQ(timeline->numFinalizedFrames(), row.frames);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    EXPECT_EQ(timeline->speakers().size(), 1u);
  }
  EXPECT_EQ(diarizer->processComplete(std::vector<float>{})->numFrames(), 0);
  // Centred framing gives any sample at all one frame.
  EXPECT_EQ(diarizer->processComplete(std::vector<float>(100, 0.5f), 48000.0)->numFrames(), 1);
}

TEST_F(OfflineSortformerTest, AudioAtAnotherRateIsConvertedFirst) {
  const auto turns = std::vector<SpeakerTurn>{{1, 0.5, 2.5}, {2, 3.0, 5.0}};
  const auto timeline = ready()->processComplete(support::markerRecording(turns, 6.0, 48000), 48000.0);
  // 96,000 samples after conversion give 601 mel frames and 76 output frames; taken as 16 kHz, the
  // unconverted 288,000 samples would give 226.
  EXPECT_EQ(timeline->numFinalizedFrames(), 76);
  EXPECT_LE(DiarizationDER::compute(referenceOf(turns), hypothesisOf(*timeline), 0.01, 0.25).der, 0.01);
}

TEST_F(OfflineSortformerTest, AudioThatIsNotNumbersIsRefusedBeforeTheModelRuns) {
  const auto diarizer = ready();
  std::vector<float> audio(48000, 0.0f);
  audio[100] = NAN;
  expectSortformerError([&] { diarizer->processComplete(audio); }, SortformerError::Case::preprocessorFailed,
                        "Preprocessor failed: audio holds samples that are not finite numbers or are out of range");
  // The refusal must leave the diarizer usable: the lock is released as the exception passes.
  EXPECT_GT(diarizer->processComplete(std::vector<float>(48000, 0.0f))->numFinalizedFrames(), 0);
}

TEST_F(OfflineSortformerTest, ShortSpeakerPredictionsAreAnInferenceFailure) {
  // 100 output frames of 4 speakers are 400 values, while 160,000 samples need 126 * 4 = 504.
  const auto diarizer = ready({.outputFrames = 100});
  expectSortformerError([&] { diarizer->processComplete(std::vector<float>(160000, 0.0f)); },
                        SortformerError::Case::inferenceFailed,
                        "Inference failed: speaker_preds holds 400 values, fewer than 504 for 126 frames");
}

TEST_F(OfflineSortformerTest, NothingRunsWithoutAModel) {
  OfflineSortformerDiarizer diarizer;
  EXPECT_FALSE(diarizer.isAvailable());
  expectSortformerError([&] { diarizer.processComplete(std::vector<float>(16000, 0.0f)); },
                        SortformerError::Case::notInitialized,
                        "Sortformer diarizer not initialized. Call initialize() first.");
  // Any exception is accepted here, so this line does not pin down whether the file or the model
  // is reported first.
  EXPECT_ANY_THROW(diarizer.processComplete(tempHome.root() / "missing.wav"));
}

TEST_F(OfflineSortformerTest, LoadsThePublishedModelOfItsPrecision) {
  const fs::path models = tempHome.root() / "Models";
  // Only the fp16 bundle is written, so the default configuration finds it and the palettized
  // request further down throws.
  support::SortformerModelBuilder::writeOffline(models / "sortformer" / "v3" / "fp16" / "SortformerOffline_v2.1.mlmodelc");
  LocalModelStore store;
  const auto loaded = OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(), models,
                                                                   coreml::MLComputeUnits::cpuOnly, {}, &store);
  OfflineSortformerDiarizer diarizer;
  diarizer.initialize(loaded);
  EXPECT_TRUE(diarizer.isAvailable());

  OfflineSortformerConfig palettized = OfflineSortformerConfig::offlineV2_1();
  palettized.precision = SortformerModelPrecision::palettized;
  EXPECT_ANY_THROW(OfflineSortformerModels::loadFromHuggingFace(palettized, models, coreml::MLComputeUnits::cpuOnly, {},
                                                                &store));
}

}  // namespace
}  // namespace aurelo::sortformer
