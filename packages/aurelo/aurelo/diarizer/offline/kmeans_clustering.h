#pragma once
// KMeansClustering: seeded, reproducible K-means on L2-normalised vectors
// with squared Euclidean distance. The same embeddings and seed always give
// the same clustering: the random numbers come from SeededRNG, drawn in a
// fixed order (one shuffle to pick the first centroids, then one draw per
// cluster left empty by an update, in cluster order).
//
// Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace aurelo {

struct KMeansClustering {
  // A 64-bit linear congruential generator; each draw advances the state
  // and returns it.
  struct SeededRNG {
    uint64_t state = 0;
    uint64_t next();
    // An integer uniformly below `bound` (> 0), by multiply-and-reject.
    uint64_t uniformBelow(uint64_t bound);
    // Fisher-Yates from the front: element i swaps with i + uniformBelow(m - i).
    template <typename T>
    void shuffle(std::vector<T>& values) {
      if (values.size() < 2) return;
      for (size_t i = 0; i + 1 < values.size(); ++i) {
        const uint64_t r = uniformBelow(values.size() - i);
        if (r != 0) std::swap(values[i], values[i + r]);
      }
    }
  };

  struct Result {
    std::vector<int64_t> clusters;  // one label per embedding
    std::vector<std::vector<double>> centroids;
  };

  // At most maxIterations assignment rounds; stops when the labels no longer
  // change. With numClusters at or above the number of embeddings every
  // embedding is its own cluster and the raw embeddings are the centroids.
  // A seed of none behaves as 0.
  static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, int64_t numClusters,
                                     int64_t maxIterations, std::optional<uint64_t> seed);

  // Each row whose Euclidean norm is above 1e-10 multiplied by 1/norm; other
  // rows (zero or NaN norm) unchanged.
  static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
};

}  // namespace aurelo
