/*
 * Pins down the derived timing values, the exact JSON text and its decoding errors, and the
 * identity of speaker segments. Timings are built through the public constructor or decoded from
 * handwritten JSON, which is the way to get totals that disagree with the stages.
 */
#include "aurelo/diarizer/diarization_result.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/json.h"

namespace aurelo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PipelineTimings, TotalsSharesAndBottleneck) {
  struct Row {
    const char* name;
    double stages[6];
    double inference, processing;
    std::map<std::string, double> shares;
    const char* bottleneck;
  };
  // In the second row the stages add up to 20, so each second is 5 percent; inference is 3+4+5 =
  // 12, and the last two stages tie at 5.
  const Row rows[] = {
      {"all zero", {0, 0, 0, 0, 0, 0}, 0, 0, {}, "Model Compilation"},
      {"ties go to the earlier stage",
       {1, 2, 3, 4, 5, 5},
       12,
       20,
       {{"Model Compilation", 5},
        {"Audio Loading", 10},
        {"Segmentation", 15},
        {"Embedding Extraction", 20},
        {"Speaker Clustering", 25},
        {"Post Processing", 25}},
       "Speaker Clustering"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& s = row.stages;
    const PipelineTimings t(s[0], s[1], s[2], s[3], s[4], s[5]);
    EXPECT_EQ(t.totalInferenceSeconds, row.inference);
    EXPECT_EQ(t.totalProcessingSeconds, row.processing);
    const auto shares = t.stagePercentages();
    // Equal sizes, together with finding every expected name below, rule out extra stages. ASSERT
    // ends the test before at() could throw on an empty map.
    ASSERT_EQ(shares.size(), row.shares.size());
    for (const auto& [name, share] : row.shares) EXPECT_DOUBLE_EQ(shares.at(name), share);
    EXPECT_EQ(t.bottleneckStage(), row.bottleneck);
  }
}

TEST(PipelineTimings, NaNNeverWinsButEmptiesTheShares) {
  // The NaN sits in the segmentation stage: the search passes over it from 2 to 4, while the sum
  // of all stages becomes NaN.
  const PipelineTimings t(1, 2, kNaN, 4, 0.5, 0);
  EXPECT_EQ(t.bottleneckStage(), "Embedding Extraction");
  EXPECT_TRUE(std::isnan(t.totalProcessingSeconds));
  EXPECT_TRUE(t.stagePercentages().empty());
  // Here the search starts on the NaN, and no later stage compares greater than it, so the first
  // name stays.
  EXPECT_EQ(PipelineTimings(kNaN, 1, 2, 3, 4, 5).bottleneckStage(), "Model Compilation");
}

TEST(PipelineTimings, JSONKeepsTheTotalsAsWritten) {
  // Quarters and halves are exact in binary, so the totals 9 and 10.75 print exactly and the whole
  // text can be compared.
  const PipelineTimings t(0.25, 1, 2, 3, 4, 0.5);
  const std::string text = t.encodeJSON();
  EXPECT_EQ(text,
            "{\"modelCompilationSeconds\":0.25,\"audioLoadingSeconds\":1,\"segmentationSeconds\":2,"
            "\"embeddingExtractionSeconds\":3,\"speakerClusteringSeconds\":4,\"postProcessingSeconds\":0.5,"
            "\"totalInferenceSeconds\":9,\"totalProcessingSeconds\":10.75}");
  // Six stages of 1 would add up to 3 and 6, so the totals 99 and 7 show that decoding doesn't
  // recompute. The additional key must be ignored.
  const auto decoded = PipelineTimings::decodeJSON(
      "{\"modelCompilationSeconds\":1,\"audioLoadingSeconds\":1,\"segmentationSeconds\":1,"
      "\"embeddingExtractionSeconds\":1,\"speakerClusteringSeconds\":1,\"postProcessingSeconds\":1,"
      "\"totalInferenceSeconds\":99,\"totalProcessingSeconds\":7,\"extra\":true}");
  EXPECT_EQ(decoded.totalInferenceSeconds, 99);
  EXPECT_EQ(decoded.totalProcessingSeconds, 7);
  EXPECT_THROW(PipelineTimings::decodeJSON("{\"modelCompilationSeconds\":1}"), foundation::JSONError);
  EXPECT_THROW(PipelineTimings(kNaN, 0, 0, 0, 0, 0).encodeJSON(), foundation::JSONError);
}

TEST(ChunkEmbedding, JSONRoundTripsAndNeedsEveryKey) {
  // Values such as 0.1f and -1.0 / 3 have no exact binary form, so the equality below holds only
  // if enough digits are written.
  const ChunkEmbedding e{"S2", 4, 1, 8.5, 10.25, {0.1f, -3.5f, 1e-7f}, {0.2, -1.0 / 3}};
  const std::string text = e.encodeJSON();
  EXPECT_EQ(text.find("{\"speakerId\":\"S2\",\"chunkIndex\":4,\"speakerIndex\":1,"), 0u);
  EXPECT_EQ(ChunkEmbedding::decodeJSON(text), e);
  // Only rho128 is absent here.
  EXPECT_THROW(ChunkEmbedding::decodeJSON(
                   "{\"speakerId\":\"S1\",\"chunkIndex\":0,\"speakerIndex\":0,\"startTimeSeconds\":0,"
                   "\"endTimeSeconds\":1,\"embedding256\":[]}"),
               foundation::JSONError);
  // All keys are present and only speakerId has the wrong type, so nothing but its string check
  // can throw.
  EXPECT_THROW(ChunkEmbedding::decodeJSON(
                   "{\"speakerId\":1,\"chunkIndex\":0,\"speakerIndex\":0,\"startTimeSeconds\":0,"
                   "\"endTimeSeconds\":1,\"embedding256\":[],\"rho128\":[]}"),
               foundation::JSONError);
}

TEST(TimedSpeakerSegment, EqualValuesGetDistinctIdsAndDurationIsNotClamped) {
  // The end lies before the start: 1.5 - 2.0 is exactly -0.5 in float.
  const TimedSpeakerSegment a("S1", {}, 2.0f, 1.5f, 0.5f), b("S1", {}, 2.0f, 1.5f, 0.5f);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.durationSeconds(), -0.5f);
}

}  // namespace
}  // namespace aurelo
