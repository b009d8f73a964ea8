#pragma once
// AHCClustering: the first clustering of the offline diarizer. The training
// embeddings are L2-normalised, merged by exact centroid linkage, and the
// dendrogram is cut at the Euclidean distance between unit vectors of the
// cosine-similarity threshold. Labels run 0..k-1 in order of first
// appearance (embedding 0 is always speaker 0).
//
// When the linkage routine fails (a NaN in an embedding, memory), the
// failure is logged and every embedding becomes its own speaker. Stateless;
// safe from any thread.

#include <cstdint>
#include <vector>

#include "aurelo/shared/app_logger.h"

namespace aurelo {

class AHCClustering {
 public:
  explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger_(std::move(logger)) {}

  // Rows must all have the length of the first; a row of another length
  // throws std::invalid_argument.
  std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  // The Euclidean distance between unit vectors of cosine `threshold`:
  // sqrt(2 - 2·max(t, -1)); 0 for t >= 1; +infinity for NaN.
  double convertThresholdToDistance(double threshold) const;

  // Flat labels from a linkage matrix of n-1 rows of 4, cutting every
  // subtree whose top merge lies at or below `distanceThreshold`.
  static std::vector<int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count,
                                                        double distanceThreshold);
  // Labels renumbered 0, 1, ... in order of first appearance.
  static std::vector<int64_t> remapClusterIds(const std::vector<int64_t>& labels);

 private:
  AppLogger logger_;
};

}  // namespace aurelo
