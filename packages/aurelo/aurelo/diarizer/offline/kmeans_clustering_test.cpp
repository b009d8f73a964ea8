/*
 * Checks the K-means code from its generator upwards: exact draws, spread of bounded draws, inputs
 * that skip the iteration, normalisation, and full runs on generated clusters. Two further tests
 * cover how SpeakerCountConstraints settles the speaker count and what it logs. The random inputs
 * use fixed seeds, so a failure repeats from run to run.
 */
#include "aurelo/diarizer/offline/kmeans_clustering.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "aurelo/diarizer/offline/speaker_count_constraints.h"
#include "log/log_sink.h"
#include "support/clustered_embeddings.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

TEST(KMeansClustering, SeededGeneratorDrawsTheKnownSequence) {
  // Values computed with arbitrary-precision integers outside this code.
  KMeansClustering::SeededRNG rng{0};
  // With seed 0 the first state is just the increment; the next two also exercise the
  // multiplication and the wrap at 2^64.
  EXPECT_EQ(rng.next(), 1442695040888963407ULL);
  EXPECT_EQ(rng.next(), 1876011003808476466ULL);
  EXPECT_EQ(rng.next(), 11166244414315200793ULL);
  KMeansClustering::SeededRNG bounded{0};
  // The first draw is about 0.078 of 2^64, and ten times that has the whole part 0.
  EXPECT_EQ(bounded.uniformBelow(10), 0u);
  for (uint64_t seed : {0ULL, 42ULL}) {
    KMeansClustering::SeededRNG shuffler{seed};
    std::vector<int> values{0, 1, 2, 3, 4, 5};
    shuffler.shuffle(values);
    // For seed 0 the offsets drawn are 0, 0, 2, 1, 0: position 2 swaps with 4, giving 0 1 4 3 2 5,
    // then position 3 swaps with 4, giving 0 1 4 2 3 5.
    EXPECT_EQ(values, seed == 0 ? std::vector<int>({0, 1, 4, 2, 3, 5}) : std::vector<int>({3, 2, 0, 4, 5, 1}));
  }
}

TEST(KMeansClustering, UniformDrawsStayBelowTheBoundAndCoverIt) {
  KMeansClustering::SeededRNG rng{7};
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 7000; ++i) {
    const uint64_t r = rng.uniformBelow(7);
    // An ASSERT rather than an EXPECT, because r indexes seen on the next line.
    ASSERT_LT(r, 7u);
    ++seen[r];
  }
  // Each value is expected 1000 times with a standard deviation of about 29, so 150 leaves roughly
  // five deviations of room.
  for (int count : seen) EXPECT_NEAR(count, 1000, 150);
}

TEST(KMeansClustering, TrivialInputs) {
  const Rows three{{1, 0}, {0, 1}, {1, 1}};
  EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 10, 0).clusters.empty());
  // Two rows and two clusters would give labels 0 and 1 if the identity case were tested before
  // the zero length.
  EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 2, 10, 0).clusters, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(three, 0, 10, 0).clusters, (std::vector<int64_t>{0, 0, 0}));
  // As many clusters as embeddings: each its own, the raw rows as centroids.
  const auto identity = KMeansClustering::clusterWithCentroids(three, 3, 10, 0);
  EXPECT_EQ(identity.clusters, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(identity.centroids, three);
  // No iteration: every label 0, the first shuffled rows (normalised) as centroids.
  const auto none = KMeansClustering::clusterWithCentroids(three, 2, 0, 0);
  EXPECT_EQ(none.clusters, (std::vector<int64_t>{0, 0, 0}));
  ASSERT_EQ(none.centroids.size(), 2u);
  EXPECT_NEAR(none.centroids[0][0] * none.centroids[0][0] + none.centroids[0][1] * none.centroids[0][1], 1, 1e-12);
}

// The norm of (3,4) is 5, hence 0.6 and 0.8. The row of 1e-11 lies under the 1e-10 limit and is
// compared exactly because it must not be rescaled, and NaN needs isnan since it never equals
// itself.
TEST(KMeansClustering, NormalisationLeavesZeroAndNaNRowsAlone) {
  const Rows out = KMeansClustering::normalizeEmbeddings({{3, 4}, {0, 0}, {1e-11, 0}, {NAN, 1}});
  EXPECT_DOUBLE_EQ(out[0][0], 0.6);
  EXPECT_DOUBLE_EQ(out[0][1], 0.8);
  EXPECT_EQ(out[1], (std::vector<double>{0, 0}));
  EXPECT_EQ(out[2][0], 1e-11);
  EXPECT_TRUE(std::isnan(out[3][0]));
  EXPECT_EQ(out[3][1], 1);
}

TEST(KMeansClustering, RecoversSeparatedCentresReproduciblyWithMeanCentroids) {
  // One generator feeds all three rounds, so the data for 3 and 5 centres depends on the rounds
  // before them.
  std::mt19937 rng(21);
  for (int centres : {2, 3, 5}) {
    SCOPED_TRACE(centres);
    const auto data = support::clusteredEmbeddings(centres, 12, 32, 0.05, rng);
    // An absent seed must act as seed 0.
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(data.embeddings, centres, 100, std::nullopt).clusters,
              KMeansClustering::clusterWithCentroids(data.embeddings, centres, 100, 0).clusters);
    // A poor draw of first centroids may merge two centres; among ten seeds
    // one finds them all, and repeats itself exactly.
    std::optional<KMeansClustering::Result> found;
    for (uint64_t seed = 0; seed < 10 && !found; ++seed) {
      auto run = KMeansClustering::clusterWithCentroids(data.embeddings, centres, 100, seed);
      // Cluster numbers follow the shuffled starting rows, so a correct grouping may be numbered
      // differently from data.truth.
      if (!support::samePartition(run.clusters, data.truth)) continue;
      const auto again = KMeansClustering::clusterWithCentroids(data.embeddings, centres, 100, seed);
      EXPECT_EQ(again.clusters, run.clusters);
      EXPECT_EQ(again.centroids, run.centroids);
      found = std::move(run);
    }
    ASSERT_TRUE(found);
    // Each centroid is the plain mean of its members' unit vectors.
    const Rows unit = KMeansClustering::normalizeEmbeddings(data.embeddings);
    for (size_t c = 0; c < found->centroids.size(); ++c) {
      std::vector<double> mean(32, 0.0);
      double members = 0;
      for (size_t j = 0; j < unit.size(); ++j)
        if (found->clusters[j] == int64_t(c)) {
          for (size_t d = 0; d < 32; ++d) mean[d] += unit[j][d];
          members += 1;
        }
      // The tolerance is needed because the clustering multiplies by 1/count while this divides,
      // which can differ in the last bits.
      for (size_t d = 0; d < 32; ++d) EXPECT_NEAR(found->centroids[c][d], mean[d] / members, 1e-12);
    }
  }
}

TEST(SpeakerCountConstraints, ResolveClampsToTheEmbeddings) {
  struct Row {
    const char* name;
    int64_t n;
    std::optional<int64_t> exact, min, max;
    SpeakerCountConstraints expected;
  };
  // Expected values are the exact count, the minimum and the maximum. A minimum of 4 over a
  // maximum of 2 drops to 2, and bounds that meet also fix the exact count.
  const Row rows[] = {
      {"nothing given", 5, {}, {}, {}, {std::nullopt, 1, 5}},
      {"contradictory bounds", 10, {}, 4, 2, {2, 2, 2}},
      {"minimum 0", 10, {}, 0, {}, {std::nullopt, 1, 10}},
      {"exact above the embeddings", 2, 3, {}, {}, {2, 2, 2}},
      {"no embeddings", 0, {}, {}, {}, {1, 1, 1}},
      {"exact wins over bounds", 10, 4, 1, 9, {4, 4, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SpeakerCountConstraints::resolve(row.n, row.exact, row.min, row.max), row.expected);
  }
}

TEST(SpeakerCountConstraints, LogsTheResolutionAndTheClamp) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  // Installed before the first resolve call so that its line is captured.
  const oslog::ScopedSink scoped(sink);
  SpeakerCountConstraints::resolve(5, {}, {}, {});
  SpeakerCountConstraints::resolve(10, {}, 4, 2);
  std::vector<std::string> messages;
  for (const auto& e : sink->entries())
    if (e.category == "SpeakerCountConstraints") messages.push_back(e.message);
  // The order matters: the second call reports the clamp before the resolved values, while the
  // first has nothing to clamp.
  EXPECT_EQ(messages, (std::vector<std::string>{"Resolved constraints: numSpeakers=nil, min=1, max=5",
                                                "minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2",
                                                "Resolved constraints: numSpeakers=2, min=2, max=2"}));
}

}  // namespace
}  // namespace aurelo
