/*
 * Checks the centroid stage of offline diarization against small inputs worked out by hand. The
 * tests follow the data: which embeddings train, how centroids come from a VBx result or from
 * initial labels, how embeddings are assigned to centroids, and how assignments are laid out by
 * chunk and speaker. One helper builds the timed embeddings. The last test also captures the log,
 * because a count mismatch is reported there and not by an exception.
 */
#include "aurelo/diarizer/offline/offline_centroids.h"

#include <cmath>

#include <gtest/gtest.h>

#include "log/log_sink.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

// The times and rho128 follow from the chunk index alone: chunk 4 gives 4.0 to 4.5 and {4}.
TimedEmbedding timed(int64_t chunk, int64_t speaker, std::vector<float> embedding = {1, 0}) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  e.embedding256 = std::move(embedding);
  e.startTime = double(chunk);
  e.endTime = double(chunk) + 0.5;
  e.rho128 = {double(chunk)};
  return e;
}

TEST(OfflineCentroids, TrainingSelectionDropsNonFiniteEmbeddingsUnlessAllAre) {
  // One NaN or infinity drops the whole embedding, while the empty one at index 3 holds no such
  // value and stays.
  EXPECT_EQ(OfflineCentroids::selectTrainingEmbeddings({timed(0, 0, {1, NAN}), timed(1, 0), timed(2, 0, {INFINITY}),
                                                        timed(3, 0, {})}),
            (std::vector<int64_t>{1, 3}));
  // With no finite embedding left, selection falls back to all indices instead of returning none.
  EXPECT_EQ(OfflineCentroids::selectTrainingEmbeddings({timed(0, 0, {NAN}), timed(1, 0, {NAN})}),
            (std::vector<int64_t>{0, 1}));
}

TEST(OfflineCentroids, CentroidRules) {
  const Rows training{{1, 0}, {0, 1}, {1, 1}};
  // Averaged by these labels, the rows give {1, 0} and {0.5, 1}, the result expected whenever VBx
  // offers nothing usable.
  const std::vector<int64_t> initial{0, 1, 1};
  struct Row {
    const char* name;
    VBxOutput vbx;
    Rows expected;
  };
  VBxOutput adjusted;
  adjusted.wasAdjusted = true;
  // No mean of the training rows gives {9, 9}, so this result can only be the adjusted centroids
  // passed through.
  adjusted.centroids = {{9, 9}};
  VBxOutput weighted;
  // Speaker 0 weighs the rows 0.5, 1 and 0, so {0.5, 1} is divided by 1.5. Speaker 1 has pi 0 and
  // gets no centroid.
  weighted.gamma = {{0.5, 0, 0.5}, {1, 0, 0}, {0, 0, 1}};
  weighted.pi = {0.5, 0.0, 0.5};
  VBxOutput adjustedWithoutCentroids = weighted;
  adjustedWithoutCentroids.wasAdjusted = true;
  VBxOutput faded;
  faded.gamma = weighted.gamma;
  // Even 1e-7 is too small to count as active, which leaves only the initial labels.
  faded.pi = {1e-7, 1e-8, 0};
  VBxOutput zeroColumn;
  // The second speaker is active by its pi of 0.1, but its weights sum to 0, so a zero row is
  // expected instead of the NaN of 0 / 0.
  zeroColumn.gamma = {{1, 0}, {1, 0}, {1, 0}};
  zeroColumn.pi = {0.9, 0.1};
  const Row rows[] = {
      {"adjusted count", adjusted, {{9, 9}}},
      // Speakers 0 and 2 are active: the gamma-weighted means of their rows.
      {"weighted by gamma", weighted, {{0.5 / 1.5, 1 / 1.5}, {1.5 / 1.5, 1 / 1.5}}},
      {"adjusted without centroids", adjustedWithoutCentroids, {{0.5 / 1.5, 1 / 1.5}, {1.5 / 1.5, 1 / 1.5}}},
      {"every speaker faded", faded, {{1, 0}, {0.5, 1}}},
      {"active speaker without weight", zeroColumn, {{2.0 / 3, 2.0 / 3}, {0, 0}}},
      {"no VBx", VBxOutput{}, {{1, 0}, {0.5, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Rows got = OfflineCentroids::computeCentroids(training, row.vbx, initial);
    // Must stop the test on a mismatch, since the loop indexes both lists by the size of one.
    ASSERT_EQ(got.size(), row.expected.size());
    for (size_t c = 0; c < got.size(); ++c)
      for (size_t d = 0; d < 2; ++d) EXPECT_NEAR(got[c][d], row.expected[c][d], 1e-12);
  }
  EXPECT_TRUE(OfflineCentroids::computeCentroids({}, weighted, {}).empty());
}

TEST(OfflineCentroids, LabelsNeedNotBeContiguous) {
  // The gap between labels 3 and 7 adds no empty centroids.
  EXPECT_EQ(OfflineCentroids::computeCentroidsFromClusters({{1, 2}, {3, 4}, {5, 6}}, {3, 3, 7}),
            (Rows{{2, 3}, {5, 6}}));
  // Two labels for one row do not match up, and the result is empty.
  EXPECT_TRUE(OfflineCentroids::computeCentroidsFromClusters({{1, 2}}, {0, 1}).empty());
  EXPECT_EQ(OfflineCentroids::computeFallbackCentroids({{1, 2}, {3, 6}}), (Rows{{2, 4}}));
  EXPECT_TRUE(OfflineCentroids::computeFallbackCentroids({}).empty());
}

TEST(OfflineCentroids, AssignmentTakesTheFirstBestCosine) {
  EXPECT_TRUE(OfflineCentroids::assignEmbeddings({}, {{1}}).empty());
  // Without centroids each embedding still gets a label, cluster 0.
  EXPECT_EQ(OfflineCentroids::assignEmbeddings({{1, 0}, {0, 1}}, {}), (std::vector<int64_t>{0, 0}));
  // For {-1, -1} the zero centroid wins, as the other cosines are negative; for {0, -1} it only
  // ties with index 0.
  const Rows centroids{{1, 0}, {0, 5}, {1, 1}, {0, 0}};
  // Length does not matter; equal scores keep the lower index; a zero
  // centroid scores 0; a NaN embedding scores NaN everywhere and gets 0.
  EXPECT_EQ(OfflineCentroids::assignEmbeddings({{3, 0}, {0, -1}, {2, 2.0001}, {-1, -1}, {NAN, 0}, {0, 0.1}}, centroids),
            (std::vector<int64_t>{0, 0, 2, 3, 0, 1}));
  EXPECT_EQ(OfflineCentroids::assignEmbeddings({{1, 1}}, {{1, 0}, {0, 1}}), (std::vector<int64_t>{0}));
  EXPECT_EQ(OfflineCentroids::normalize({0, 0}), (std::vector<double>{0, 0}));
}

TEST(OfflineCentroids, ChunkGridSkipsOutOfRangeEntries) {
  SegmentationOutput segmentation;
  segmentation.numChunks = 2;
  segmentation.numSpeakers = 3;
  const auto grid = OfflineCentroids::buildChunkAssignments(
      segmentation, {timed(0, 0), timed(1, 2), timed(2, 0), timed(0, 3), timed(1, 1), timed(1, 2), timed(0, 1)},
      {0, 1, 1, 1, 2, 0}, 2);
  // Chunk 2 and speaker 3 do not exist; assignment 2 is not below the count;
  // the later (1, 2) overwrites; the last embedding has no assignment.
  EXPECT_EQ(grid, (std::vector<std::vector<int64_t>>{{0, -2, -2}, {-2, -2, 0}}));
}

TEST(OfflineCentroids, PublicChunkEmbeddingsNameSpeakersFromOne) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(sink);
  const AppLogger logger("OfflineDiarizer");
  const auto out = OfflineCentroids::buildPublicChunkEmbeddings({timed(0, 1), timed(4, 2)}, {0, 1}, logger);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (ChunkEmbedding{"S1", 0, 1, 0.0, 0.5, {1, 0}, {0.0}}));
  EXPECT_EQ(out[1].speakerId, "S2");
  EXPECT_EQ(out[1].startTimeSeconds, 4.0);
  // One assignment for two embeddings gives no entries at all, not a partial list.
  EXPECT_TRUE(OfflineCentroids::buildPublicChunkEmbeddings({timed(0, 0), timed(1, 0)}, {0}, logger).empty());
  ASSERT_FALSE(sink->entries().empty());
  EXPECT_EQ(sink->entries().back().message,
            "buildPublicChunkEmbeddings: timedEmbeddings.count (2) != assignments.count (1); chunkEmbeddings will be empty");
}

}  // namespace
}  // namespace aurelo
