/*
 * Tests the clustering at two levels. The linkage routine is compared with a slow reference on
 * random points and probed for its status codes; AHCClustering is then checked on small cases
 * worked by hand, on its threshold conversion and logging, on the failure path, on the tree cut
 * alone and on generated speakers. Log checks install a capture sink for the length of the test
 * and compare the full list of messages, so an extra line fails as surely as a missing one.
 */
#include "aurelo/diarizer/offline/ahc_clustering.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "aurelo/diarizer/offline/fastcluster_wrapper.h"
#include "log/log_sink.h"
#include "support/clustered_embeddings.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

// Keeps one category in logged order, so lines from other loggers cannot disturb an exact
// comparison.
std::vector<std::string> messages(const oslog::CaptureSink& sink, const std::string& category) {
  std::vector<std::string> out;
  for (const auto& e : sink.entries())
    if (e.category == category) out.push_back(e.message);
  return out;
}

// Centroid linkage the slow, obvious way: merge the closest pair of live
// clusters, over and over. Rows as the routine writes them.
std::vector<double> referenceLinkage(const Rows& points) {
  // `id` follows the routine's numbering: points are 0 to n-1 and each merge takes the next
  // number.
  struct Cluster {
    int64_t id;
    std::vector<double> centroid;
    double size;
  };
  std::vector<Cluster> live;
  for (size_t i = 0; i < points.size(); ++i) live.push_back({int64_t(i), points[i], 1});
  std::vector<double> rows;
  int64_t next = int64_t(points.size());
  while (live.size() > 1) {
    size_t bestA = 0, bestB = 1;
    double best = std::numeric_limits<double>::infinity();
    for (size_t a = 0; a < live.size(); ++a)
      for (size_t b = a + 1; b < live.size(); ++b) {
        double d = 0;
        for (size_t k = 0; k < live[a].centroid.size(); ++k)
          d += (live[a].centroid[k] - live[b].centroid[k]) * (live[a].centroid[k] - live[b].centroid[k]);
        // The strict comparison keeps the first pair found among equal distances.
        if (d < best) {
          best = d;
          bestA = a;
          bestB = b;
        }
      }
    Cluster& a = live[bestA];
    const Cluster& b = live[bestB];
    // The row is written before `a` is changed below, since it needs both old ids and both old
    // sizes.
    rows.insert(rows.end(), {double(std::min(a.id, b.id)), double(std::max(a.id, b.id)), std::sqrt(best), a.size + b.size});
    // The mean is weighted by the old sizes, so a.size may grow only after this loop.
    for (size_t k = 0; k < a.centroid.size(); ++k)
      a.centroid[k] = (a.centroid[k] * a.size + b.centroid[k] * b.size) / (a.size + b.size);
    a.size += b.size;
    a.id = next++;
    // bestB is always greater than bestA, so the erase leaves the merged cluster in its place; `b`
    // must not be used afterwards.
    live.erase(live.begin() + long(bestB));
  }
  return rows;
}

TEST(CentroidLinkage, MatchesTheObviousAlgorithmOnRandomPoints) {
  std::mt19937 rng(4);
  std::normal_distribution<double> normal(0, 1);
  // The routine computes distances in blocks of four: 2 and 3 use only a partial block, while 17
  // and 60 mix full and partial ones.
  for (int n : {2, 3, 17, 60}) {
    SCOPED_TRACE(n);
    Rows points(static_cast<size_t>(n), std::vector<double>(5));
    std::vector<double> flat;
    for (auto& p : points)
      for (double& x : p) flat.push_back(x = normal(rng));
    std::vector<double> out(4 * size_t(n - 1), -1);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(flat.data(), n, 5, out.data(), out.size()), 0u);
    const auto expected = referenceLinkage(points);
    ASSERT_EQ(out.size(), expected.size());
    // The routine uses fused multiply-adds and the reference does not, so the last bits may differ
    // and the match is only near.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-9) << "element " << i;
  }
}

TEST(CentroidLinkage, StatusCodes) {
  const double data[4] = {0, 1, 2, 3};
  double out[8];
  struct Row {
    const char* name;
    const double* data;
    uint64_t n, d;
    double* out;
    uint64_t outCount;
    uint32_t status;
  };
  // The oversized rows still point at four doubles, so they also show that the limits are checked
  // before any data is read. "Output one short" offers 3 values where two points need 4·(2-1) = 4.
  const Row rows[] = {
      {"null data", nullptr, 2, 2, out, 8, 1},
      {"null out", data, 2, 2, nullptr, 8, 1},
      {"no points", data, 0, 2, out, 8, 0},
      {"no points, no dimension", data, 0, 0, out, 8, 0},
      {"no dimension", data, 2, 0, out, 8, 1},
      {"too many points", data, uint64_t(1) << 31, 2, out, 8, 2},
      {"too wide", data, 2, uint64_t(1) << 31, out, 8, 2},
      {"output one short", data, 2, 2, out, 3, 3},
      {"one point", data, 1, 4, out, 0, 0},
      {"two points", data, 2, 2, out, 4, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // -7 can be neither an id, a distance nor a size, so finding it again proves the slot was left
    // alone.
    std::fill(std::begin(out), std::end(out), -7.0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(row.data, row.n, row.d, row.out, row.outCount), row.status);
    if (row.status != 0 || row.n < 2) {
      EXPECT_EQ(out[0], -7.0);  // nothing written
    }
  }
  // The NaN is met only once distances are being computed, yet the output stays untouched because
  // the routine fills its own matrix and copies it out on success.
  const double withNaN[4] = {0, NAN, 2, 3};
  std::fill(std::begin(out), std::end(out), -7.0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(withNaN, 2, 2, out, 4), 5u);
  EXPECT_EQ(out[0], -7.0);
}

TEST(AHCClustering, SmallCasesByHand) {
  const AHCClustering ahc;
  EXPECT_TRUE(ahc.cluster({}, 0.6).empty());
  EXPECT_EQ(ahc.cluster({{}, {}, {}}, 0.6), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 2}}, 0.6), (std::vector<int64_t>{0}));
  // Cosine 0.7 joins at threshold 0.6; the orthogonal third stays apart.
  const Rows three{{0, 0, 1}, {1, 0, 0}, {0.7, std::sqrt(0.51), 0}};
  // The joined pair is sqrt(2 - 1.4), about 0.775, apart. The cut is about 0.894 at 0.6, which
  // joins it, and about 0.707 at 0.75, which does not. The pair's centroid is about 1.36 from the
  // first row, beyond both cuts.
  EXPECT_EQ(ahc.cluster(three, 0.6), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(ahc.cluster(three, 0.75), (std::vector<int64_t>{0, 1, 2}));
  // A threshold of 1 keeps only embeddings of one direction together (length does not matter).
  EXPECT_EQ(ahc.cluster({{1, 0}, {0.8, 0.6}, {4, 0}}, 1.0), (std::vector<int64_t>{0, 1, 0}));
  // -1 and below cut at 2: every unit vector joins.
  EXPECT_EQ(ahc.cluster({{1, 0}, {-1, 0}, {0, 1}}, -1.0), (std::vector<int64_t>{0, 0, 0}));
  // NaN: an infinite cut distance.
  EXPECT_EQ(ahc.cluster({{1, 0}, {-1, 0}}, NAN), (std::vector<int64_t>{0, 0}));
}

TEST(AHCClustering, ThresholdToDistanceLogsOnlyOutsideTheCosineRange) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(sink);
  const AHCClustering ahc;
  EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0.6), std::sqrt(0.8));
  EXPECT_EQ(ahc.convertThresholdToDistance(1.0), 0);
  EXPECT_EQ(ahc.convertThresholdToDistance(-1.0), 2);
  EXPECT_EQ(ahc.convertThresholdToDistance(-3.0), 2);
  EXPECT_EQ(ahc.convertThresholdToDistance(1.5), 0);
  EXPECT_EQ(ahc.convertThresholdToDistance(NAN), std::numeric_limits<double>::infinity());
  // Exactly two messages are expected: the limits 1 and -1 count as inside the range, and NaN
  // returns before the check.
  EXPECT_EQ(messages(*sink, "OfflineAHC"),
            (std::vector<std::string>{"Clustering threshold -3.0 outside cosine range; clamping to [-1, 1]",
                                      "Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]"}));
}

TEST(AHCClustering, ANaNEmbeddingMakesEveryEmbeddingItsOwnSpeaker) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(sink);
  // The first two rows are identical and would normally share a speaker, so separate labels show
  // that the fallback ran.
  EXPECT_EQ(AHCClustering().cluster({{1, 0}, {1, 0}, {NAN, 1}}, 0.6), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(messages(*sink, "OfflineAHC"), std::vector<std::string>{"fastcluster failed with status 5"});
}

TEST(AHCClustering, TheCutKeepsASubtreeWholeWhoseTopIsWithinTheThreshold) {
  // Centroid heights need not grow: points 0 and 1 merge at 0.9, then
  // point 2 joins them at 0.5.
  const std::vector<double> linkage{0, 1, 0.9, 2, 2, 3, 0.5, 3};
  // Node 3 is the merge of points 0 and 1, and the root is node 4 at 0.5. The root is within 0.6,
  // so the inner merge at 0.9 is never tested.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 0.6), (std::vector<int64_t>{0, 0, 0}));
  // A height equal to the cut still counts as within it.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 0.5), (std::vector<int64_t>{0, 0, 0}));
  // Above the root: the right child is taken first, so point 1 comes before 0.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 0.4), (std::vector<int64_t>{1, 0, 2}));
  EXPECT_EQ(AHCClustering::remapClusterIds({1, 0, 2}), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(AHCClustering::remapClusterIds({7, 7, 3, 7, 9}), (std::vector<int64_t>{0, 0, 1, 0, 2}));
}

TEST(AHCClustering, RecoversClusteredSpeakers) {
  std::mt19937 rng(8);
  for (int centres : {2, 3, 5}) {
    SCOPED_TRACE(centres);
    const auto data = support::clusteredEmbeddings(centres, 15, 256, 0.02, rng);
    const auto labels = AHCClustering().cluster(data.embeddings, 0.6);
    // Only the grouping is compared, since the label numbers need not match those of the truth.
    EXPECT_TRUE(support::samePartition(labels, data.truth));
    EXPECT_EQ(labels[0], 0);
  }
}

}  // namespace
}  // namespace aurelo
