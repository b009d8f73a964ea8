/*
 * Checks clusterSpeakers on synthetic voices whose true grouping is known. The first test gives
 * limits that admit the true speaker count, the second gives limits that exclude it, and the third
 * covers inputs too small or too broken for ordinary clustering. The generators have fixed seeds,
 * so a failure can be repeated.
 */
#include "aurelo/diarizer/offline/offline_speaker_clustering.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "support/clustered_embeddings.h"

namespace aurelo {
namespace {

// Noise of each embedding value around its speaker's centre.
constexpr double kSpread = 0.02;
// The PLDA space is whitened for one speaker's variation: the features are
// the first 128 values scaled by 1/spread, and psi is the variance of the
// centres' scaled values (about 1/256 each, times the scale squared).
const std::vector<double> kPsi(128, 1.0 / 256 / (kSpread * kSpread));

// Gives each synthetic embedding its own chunk index and derives rho from the first half of the
// same vector. Dividing by 0.02 multiplies by 50, so a value of 0.06 becomes 3. This scale has to
// stay in step with kPsi, which uses the same spread.
std::vector<TimedEmbedding> speakers(const support::ClusteredEmbeddings& data) {
  std::vector<TimedEmbedding> timed;
  for (size_t i = 0; i < data.embeddings.size(); ++i) {
    TimedEmbedding e;
    e.chunkIndex = int64_t(i);
    e.embedding256.assign(data.embeddings[i].begin(), data.embeddings[i].end());
    for (size_t d = 0; d < 128; ++d) e.rho128.push_back(data.embeddings[i][d] / kSpread);
    timed.push_back(e);
  }
  return timed;
}

TEST(SpeakerClustering, RecoversTwoThreeAndFiveSpeakersWithAndWithoutCounts) {
  struct Row {
    const char* name;
    std::optional<int64_t> exact, min, max;
  };
  // Each row admits the true count: with three speakers, "exact" asks for 3 and "tight bounds"
  // sets both minimum and maximum to 3.
  const Row limits[] = {{"no counts", {}, {}, {}}, {"exact", -1, {}, {}}, {"bounds", {}, 1, 10}, {"tight bounds", {}, -1, -1}};
  std::mt19937 rng(31);
  const AppLogger logger("OfflineDiarizer");
  for (int centres : {2, 3, 5}) {
    const auto data = support::clusteredEmbeddings(centres, 16, 256, kSpread, rng);
    const auto timed = speakers(data);
    for (const Row& row : limits) {
      SCOPED_TRACE(testing::Message() << centres << " speakers, " << row.name);
      auto config = OfflineDiarizerConfig::defaultConfig();
      // -1 stands for the true count.
      auto count = [centres](std::optional<int64_t> v) { return v && *v < 0 ? std::optional<int64_t>(centres) : v; };
      config.clustering.numSpeakers = count(row.exact);
      config.clustering.minSpeakers = count(row.min);
      config.clustering.maxSpeakers = count(row.max);
      const auto result = clusterSpeakers(timed, config, kPsi, logger);
      EXPECT_EQ(result.centroids.size(), size_t(centres));
      EXPECT_TRUE(support::samePartition(result.assignments, data.truth));
      // The limits agree with the voices, so a set flag would mean that the count constraint
      // stepped in without need.
      EXPECT_FALSE(result.vbx.wasAdjusted);
    }
  }
}

TEST(SpeakerClustering, CountsOutsideWhatTheVoicesSayAreEnforced) {
  std::mt19937 rng(32);
  const AppLogger logger("OfflineDiarizer");
  struct Row {
    int centres;
    std::optional<int64_t> exact, min, max;
    size_t expected;
  };
  // The first two rows force merging, five voices into 3 and then 2 speakers; the last two force
  // splitting, two voices into 3 and three into 4.
  const Row rows[] = {{5, {}, {}, 3, 3}, {5, 2, {}, {}, 2}, {2, {}, 3, {}, 3}, {3, 4, {}, {}, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.centres << " speakers into " << row.expected);
    const auto data = support::clusteredEmbeddings(row.centres, 12, 256, kSpread, rng);
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.clustering.numSpeakers = row.exact;
    config.clustering.minSpeakers = row.min;
    config.clustering.maxSpeakers = row.max;
    const auto result = clusterSpeakers(speakers(data), config, kPsi, logger);
    EXPECT_TRUE(result.vbx.wasAdjusted);
    EXPECT_EQ(result.centroids.size(), row.expected);
    // Counts the labels in use, which catches a centroid that exists but receives no embedding;
    // the size check above would miss that.
    EXPECT_EQ(std::set<int64_t>(result.assignments.begin(), result.assignments.end()).size(), row.expected);
    // Embeddings of one voice never end up under two speakers when speakers merge.
    if (row.expected < size_t(row.centres)) {
      // Checked for merges only, because splitting two voices into three speakers must put some
      // voice under more than one label.
      std::vector<std::set<int64_t>> speakersOfVoice(static_cast<size_t>(row.centres));
      for (size_t i = 0; i < data.truth.size(); ++i) speakersOfVoice[size_t(data.truth[i])].insert(result.assignments[i]);
      for (const auto& s : speakersOfVoice) EXPECT_EQ(s.size(), 1u);
    }
  }
}

TEST(SpeakerClustering, OneOrNoTrainingEmbeddingAndNonFiniteOnes) {
  const AppLogger logger("OfflineDiarizer");
  const auto config = OfflineDiarizerConfig::defaultConfig();
  TimedEmbedding single;
  // Two values are enough here, as long as psi, passed as {1, 1}, has the length of rho.
  single.embedding256 = {1, 0};
  single.rho128 = {1, 0};
  const auto one = clusterSpeakers({single}, config, {1, 1}, logger);
  EXPECT_EQ(one.initialClusters, std::vector<int64_t>{0});
  EXPECT_EQ(one.assignments, std::vector<int64_t>{0});
  EXPECT_EQ(one.centroids.size(), 1u);
  // A NaN embedding stays out of training but is still assigned.
  TimedEmbedding broken = single;
  // Only embedding256 changes and rho128 stays finite, so it is the NaN in the embedding itself
  // that keeps this entry out of training.
  broken.embedding256 = {NAN, 1};
  const auto mixed = clusterSpeakers({single, broken}, config, {1, 1}, logger);
  EXPECT_EQ(mixed.trainingIndices, std::vector<int64_t>{0});
  EXPECT_EQ(mixed.assignments.size(), 2u);
}

}  // namespace
}  // namespace aurelo
