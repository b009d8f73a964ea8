/*
 * Turns clustering output into centroids, labels embeddings by the closest one, and lays those
 * labels out per chunk and speaker or as a flat list. The inputs are parallel arrays joined by
 * position: training row i belongs to gamma row i and initial cluster i, and timed embedding i to
 * assignment i. Reordering or filtering one without the other attaches labels to the wrong
 * embeddings.
 */
#include "aurelo/diarizer/offline/offline_centroids.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "accelerate/linear_algebra.h"

namespace aurelo {
namespace {

// Used both to decide whether any speaker is active and to pick the active ones, so the weighted
// path yields at least one centroid.
constexpr double kActiveWeight = 1e-7;

// Stops at the shorter vector, so a short row adds nothing to the remaining elements and a long
// one is cut off.
void addScaled(std::vector<double>& sum, const std::vector<double>& v, double w) {
  for (size_t i = 0; i < sum.size() && i < v.size(); ++i) sum[i] += w * v[i];
}

void scale(std::vector<double>& v, double factor) {
  for (double& x : v) x *= factor;
}

}  // namespace

std::vector<int64_t> OfflineCentroids::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed) {
  std::vector<int64_t> indices;
  for (size_t i = 0; i < timed.size(); ++i) {
    const auto& e = timed[i].embedding256;
    // A single NaN or infinity excludes the embedding, as it would spread into every mean it
    // enters.
    if (std::all_of(e.begin(), e.end(), [](float v) { return std::isfinite(v); })) indices.push_back(int64_t(i));
  }
  if (indices.empty())
    for (size_t i = 0; i < timed.size(); ++i) indices.push_back(int64_t(i));
  return indices;
}

OfflineCentroids::Rows OfflineCentroids::computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbx,
                                                          const std::vector<int64_t>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  // These centroids are returned as they are; pi and gamma are not consulted.
  if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
  const bool anyActive = std::any_of(vbx.pi.begin(), vbx.pi.end(), [](double w) { return w > kActiveWeight; });
  if (vbx.gamma.empty() || vbx.pi.empty() || !anyActive)
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
  const size_t dimension = trainingEmbeddings.front().size();
  const size_t rows = std::min(trainingEmbeddings.size(), vbx.gamma.size());
  Rows centroids;
  for (size_t s = 0; s < vbx.pi.size(); ++s) {
    // Skipped speakers leave no gap: pi of 0.6, 0 and 0.4 gives centroids 0 and 1 for speakers 0
    // and 2. The negated comparison also skips a NaN weight.
    if (!(vbx.pi[s] > kActiveWeight)) continue;
    std::vector<double> sum(dimension, 0.0);
    double weight = 0;
    for (size_t i = 0; i < rows; ++i) {
      // A gamma row too short to cover this speaker counts as weight 0.
      const double w = s < vbx.gamma[i].size() ? vbx.gamma[i][s] : 0.0;
      if (!(w > 0)) continue;
      addScaled(sum, trainingEmbeddings[i], w);
      weight += w;
    }
    // With no positive weight a zero vector is still added, which keeps later active speakers at
    // their positions.
    if (weight > 0)
      for (double& x : sum) x /= weight;
    else
      std::fill(sum.begin(), sum.end(), 0.0);
    centroids.push_back(std::move(sum));
  }
  return centroids;
}

OfflineCentroids::Rows OfflineCentroids::computeCentroidsFromClusters(const Rows& embeddings,
                                                                      const std::vector<int64_t>& clusters) {
  if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
  const size_t dimension = embeddings.front().size();
  // The ordered map fixes the centroid order: labels 5, 2, 5 give centroid 0 for label 2 and
  // centroid 1 for label 5.
  std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    // try_emplace leaves an existing entry alone, so the zero vector and zero count apply only
    // when a label first appears, and each count is at least 1 by the time it divides.
    auto& [sum, count] = sums.try_emplace(clusters[i], std::vector<double>(dimension, 0.0), 0).first->second;
    addScaled(sum, embeddings[i], 1.0);
    count += 1;
  }
  Rows centroids;
  for (auto& [label, entry] : sums) {
    for (double& x : entry.first) x /= double(entry.second);
    centroids.push_back(std::move(entry.first));
  }
  return centroids;
}

OfflineCentroids::Rows OfflineCentroids::computeFallbackCentroids(const Rows& embeddings) {
  if (embeddings.empty()) return {};
  std::vector<double> mean(embeddings.front().size(), 0.0);
  for (const auto& e : embeddings) addScaled(mean, e, 1.0);
  scale(mean, 1.0 / double(embeddings.size()));
  return {mean};
}

std::vector<double> OfflineCentroids::normalize(const std::vector<double>& vector) {
  if (vector.empty()) return vector;
  const double squared = accelerate::ddot(vector.data(), vector.data(), vector.size());
  // Returns before the division by the square root, which would be by zero here.
  if (squared <= 0) return vector;
  std::vector<double> out = vector;
  scale(out, 1.0 / std::sqrt(squared));
  return out;
}

// Both sides are scaled to unit length first, so the dot product is the cosine and the length of a
// vector has no influence.
std::vector<int64_t> OfflineCentroids::assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids) {
  if (embeddingFeatures.empty()) return {};
  if (centroids.empty()) return std::vector<int64_t>(embeddingFeatures.size(), 0);
  Rows unitCentroids;
  for (const auto& c : centroids) unitCentroids.push_back(normalize(c));
  std::vector<int64_t> assignments;
  assignments.reserve(embeddingFeatures.size());
  for (const auto& embedding : embeddingFeatures) {
    const std::vector<double> unit = normalize(embedding);
    double best = -std::numeric_limits<double>::infinity();
    int64_t bestIndex = 0;
    for (size_t j = 0; j < unitCentroids.size(); ++j) {
      const auto& c = unitCentroids[j];
      const double score =
          c.size() == unit.size() && !unit.empty() ? accelerate::ddot(unit.data(), c.data(), unit.size()) : 0.0;
      // The strict comparison keeps the lowest index on a tie. A NaN score never passes, so an
      // embedding with only NaN scores gets index 0.
      if (score > best) {
        best = score;
        bestIndex = int64_t(j);
      }
    }
    assignments.push_back(bestIndex);
  }
  return assignments;
}

std::vector<std::vector<int64_t>> OfflineCentroids::buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                          const std::vector<TimedEmbedding>& timed,
                                                                          const std::vector<int64_t>& assignments,
                                                                          int64_t clusterCount) {
  // Negative counts are raised to 0 before the cast, which would otherwise turn them into huge
  // sizes.
  std::vector<std::vector<int64_t>> grid(size_t(std::max<int64_t>(0, segmentation.numChunks)),
                                         std::vector<int64_t>(size_t(std::max<int64_t>(0, segmentation.numSpeakers)), -2));
  for (size_t i = 0; i < timed.size() && i < assignments.size(); ++i) {
    const int64_t c = timed[i].chunkIndex, k = timed[i].speakerIndex, a = assignments[i];
    if (c < 0 || c >= int64_t(grid.size())) continue;
    if (k < 0 || k >= int64_t(grid[size_t(c)].size())) continue;
    // Entries out of range are dropped one by one, leaving -2 in their cell unless another entry
    // fills it.
    if (a < 0 || a >= clusterCount) continue;
    // When two embeddings share a chunk and speaker, the later one wins.
    grid[size_t(c)][size_t(k)] = a;
  }
  return grid;
}

std::vector<ChunkEmbedding> OfflineCentroids::buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timed,
                                                                         const std::vector<int64_t>& assignments,
                                                                         const AppLogger& logger) {
  // Unequal lengths would leave the pairing by position undefined, so no partial list is built.
  if (timed.size() != assignments.size()) {
    logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timed.size()) + ") " +
                   "!= assignments.count (" + std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
    return {};
  }
  std::vector<ChunkEmbedding> out;
  out.reserve(timed.size());
  for (size_t i = 0; i < timed.size(); ++i) {
    const TimedEmbedding& e = timed[i];
    // Names count from one: assignment 0 becomes "S1".
    out.push_back({"S" + std::to_string(assignments[i] + 1), e.chunkIndex, e.speakerIndex, e.startTime, e.endTime,
                   e.embedding256, e.rho128});
  }
  return out;
}

}  // namespace aurelo
