/*
 * Alternates two steps over unit-length rows, nearest-centroid labelling and averaging, until a
 * round repeats the previous labels or the round limit is reached. One generator lives for a whole
 * run and is passed by reference to the starting pick and to every averaging step, so adding,
 * dropping or reordering a draw changes all later results for a seed. Inputs that need no
 * iteration return before that generator exists.
 */
#include "aurelo/diarizer/offline/kmeans_clustering.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "aurelo/shared/app_logger.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

const AppLogger& logger() {
  static const AppLogger instance("KMeansClustering");
  return instance;
}

// Walks the length of a, so b must be at least as long; assignToCentroids compares the sizes
// before calling.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// The k rows at the first k indices of a shuffled 0..count-1.
Rows initializeCentroids(const Rows& x, int64_t k, KMeansClustering::SeededRNG& rng) {
  std::vector<size_t> order(x.size());
  std::iota(order.begin(), order.end(), size_t{0});
  rng.shuffle(order);
  Rows centroids;
  // Needs k no larger than the row count. The indices are a permutation, so no row is picked
  // twice, though equal rows can still give equal centroids.
  for (int64_t c = 0; c < k; ++c) centroids.push_back(x[order[static_cast<size_t>(c)]]);
  return centroids;
}

// The first centroid of strictly smallest distance; a centroid of another
// length never wins.
std::vector<int64_t> assignToCentroids(const Rows& x, const Rows& centroids) {
  std::vector<int64_t> labels(x.size(), 0);
  for (size_t j = 0; j < x.size(); ++j) {
    double best = std::numeric_limits<double>::max();
    for (size_t c = 0; c < centroids.size(); ++c) {
      const double d = centroids[c].size() == x[j].size() ? squaredDistance(x[j], centroids[c])
                                                          : std::numeric_limits<double>::max();
      // A NaN distance fails this test too, so a row with NaN values keeps label 0.
      if (d < best) {
        best = d;
        labels[j] = static_cast<int64_t>(c);
      }
    }
  }
  return labels;
}

// Means of the labelled rows; an empty cluster takes a random row.
Rows updateCentroids(const Rows& x, const std::vector<int64_t>& labels, int64_t k, size_t dimension,
                     KMeansClustering::SeededRNG& rng) {
  Rows sums(static_cast<size_t>(k), std::vector<double>(dimension, 0.0));
  std::vector<int64_t> counts(static_cast<size_t>(k), 0);
  for (size_t j = 0; j < x.size(); ++j) {
    const int64_t c = labels[j];
    if (c < 0 || c >= k || x[j].size() < dimension) continue;  // labels come from the k centroids
    counts[static_cast<size_t>(c)] += 1;
    for (size_t d = 0; d < dimension; ++d) sums[static_cast<size_t>(c)][d] += x[j][d];
  }
  for (size_t c = 0; c < sums.size(); ++c) {
    if (counts[c] > 0) {
      // The mean is not scaled back to unit length: (1,0) and (0,1) average to (0.5,0.5).
      const double scale = 1.0 / static_cast<double>(counts[c]);
      for (double& v : sums[c]) v *= scale;
    } else if (!x.empty()) {
      sums[c] = x[static_cast<size_t>(rng.uniformBelow(x.size()))];
    }
  }
  return sums;
}

}  // namespace

uint64_t KMeansClustering::SeededRNG::next() {
  // Unsigned arithmetic wraps modulo 2^64, which is the modulus of the generator. From state 0 the
  // first draw is the increment itself.
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state;
}

// The high 64 bits of draw × bound are the result, and the low 64 bits decide whether the draw is
// rejected.
uint64_t KMeansClustering::SeededRNG::uniformBelow(uint64_t bound) {
  unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
  if (static_cast<uint64_t>(product) < bound) {
    // This is 2^64 mod bound, 6 for a bound of 10, so low words 0 to 5 are redrawn and every
    // result keeps the same number of accepted draws. The division is skipped when the low word
    // already reaches bound, since the threshold is smaller than that.
    const uint64_t threshold = (0 - bound) % bound;
    while (static_cast<uint64_t>(product) < threshold) product = static_cast<unsigned __int128>(next()) * bound;
  }
  return static_cast<uint64_t>(product >> 64);
}

Rows KMeansClustering::normalizeEmbeddings(const Rows& embeddings) {
  Rows out = embeddings;
  for (auto& row : out) {
    double sum = 0;
    for (double v : row) sum += v * v;
    const double norm = std::sqrt(sum);
    if (norm > 1e-10) {
      const double scale = 1.0 / norm;
      for (double& v : row) v *= scale;
    }
  }
  return out;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const Rows& embeddings, int64_t numClusters,
                                                                int64_t maxIterations, std::optional<uint64_t> seed) {
  const auto count = static_cast<int64_t>(embeddings.size());
  if (count == 0) return {};
  const size_t dimension = embeddings.front().size();
  // Comes before the identity case, so rows of length 0 all get label 0 however many clusters are
  // asked for.
  if (dimension == 0) return {std::vector<int64_t>(static_cast<size_t>(count), 0), {}};
  const int64_t k = std::min(count, numClusters);
  if (k <= 0) return {std::vector<int64_t>(static_cast<size_t>(count), 0), {}};
  // Past this point k equals numClusters and lies between 1 and count - 1.
  if (numClusters >= count) {
    Result identity{std::vector<int64_t>(static_cast<size_t>(count)), embeddings};
    std::iota(identity.clusters.begin(), identity.clusters.end(), int64_t{0});
    return identity;
  }
  SeededRNG rng{seed.value_or(0)};
  const Rows x = normalizeEmbeddings(embeddings);
  Rows centroids = initializeCentroids(x, k, rng);
  std::vector<int64_t> labels(static_cast<size_t>(count), 0);
  if (maxIterations <= 0) return {labels, centroids};  // a negative count would never end
  for (int64_t i = 0;; ++i) {
    std::vector<int64_t> assigned = assignToCentroids(x, centroids);
    // Tested before the update, so the centroids returned are the ones that produced these labels.
    if (assigned == labels) return {labels, centroids};
    centroids = updateCentroids(x, assigned, k, dimension, rng);
    labels = std::move(assigned);
    if (i >= 81) logger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
    // Here the centroids are the update made from the labels returned, with no further assignment
    // against them.
    if (i + 1 == maxIterations) return {labels, centroids};
  }
}

}  // namespace aurelo
