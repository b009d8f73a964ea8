/*
 * Groups embeddings into speakers by building a tree of merges and cutting it at a distance. Rows
 * are scaled to unit length first, because only then does a cosine threshold map to one Euclidean
 * distance. In the tree, nodes 0 to n-1 are the points and linkage row i describes node n+i, so
 * the root is 2n-2. The cut hands out labels in the order it walks the tree, which is why the
 * renumbering has to run last.
 */
#include "aurelo/diarizer/offline/ahc_clustering.h"

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>

#include "accelerate/linear_algebra.h"
#include "aurelo/diarizer/offline/fastcluster_wrapper.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

// Rows into one n·d buffer, each scaled to unit length (zero rows stay zero).
std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, size_t dimension) {
  std::vector<double> flat(rows.size() * dimension);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != dimension)
      throw std::invalid_argument("AHC embedding " + std::to_string(r) + " has " + std::to_string(rows[r].size()) +
                                  " values, expected " + std::to_string(dimension));
    const double s = accelerate::ddot(rows[r].data(), rows[r].data(), dimension);
    // A NaN sum fails this test too and gives scale 0, but NaN times 0 stays NaN, so the linkage
    // still sees it and reports failure.
    const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
    for (size_t i = 0; i < dimension; ++i) flat[r * dimension + i] = rows[r][i] * scale;
  }
  return flat;
}

}  // namespace

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                            double threshold) const {
  const size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const size_t d = embeddingFeatures.front().size();
  if (d == 0) return std::vector<int64_t>(n, 0);
  if (n == 1) return {0};
  const std::vector<double> normalized = normalizeFeatures(embeddingFeatures, d);
  std::vector<double> linkage(4 * (n - 1), 0.0);
  const uint32_t status = fastcluster_compute_centroid_linkage(normalized.data(), n, d, linkage.data(), linkage.size());
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    // The labels 0 to n-1 are already in order of first appearance, so this path needs no
    // renumbering.
    std::vector<int64_t> own(n);
    std::iota(own.begin(), own.end(), int64_t{0});
    return own;
  }
  const double distance = convertThresholdToDistance(threshold);
  return remapClusterIds(assignmentsFromDendrogram(linkage, static_cast<int64_t>(n), distance));
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
  // This must come first: NaN would pass through std::max, fail x >= 0 below and give 0, the
  // tightest cut instead of the loosest.
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  if (std::fabs(threshold) > 1)
    logger_.debug("Clustering threshold " + foundation::formatDouble(threshold) +
                  " outside cosine range; clamping to [-1, 1]");
  if (threshold >= 1) return 0;
  // For unit vectors the squared distance is 2 - 2·cosine, so 0.6 gives sqrt(0.8), about 0.894,
  // and -3 is raised to -1 and gives 2.
  const double x = 2 - 2 * std::max(threshold, -1.0);
  return x >= 0 ? std::sqrt(x) : 0;
}

std::vector<int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage, int64_t count,
                                                              double distanceThreshold) {
  const int64_t n = count;
  if (n < 1) return {};
  if (n == 1) return {0};
  const size_t nodes = size_t(2 * n - 1);
  std::vector<int64_t> left(nodes, -1), right(nodes, -1);
  std::vector<double> height(nodes, 0.0);
  for (int64_t i = 0; i + 1 < n; ++i) {
    const double* row = linkage.data() + 4 * i;
    // Casting a double beyond the int64_t range is undefined, so ids are checked before the casts;
    // 9.2e18 lies just under 2^63.
    for (double id : {row[0], row[1]})
      if (!std::isfinite(id) || std::fabs(id) >= 9.2e18) throw std::invalid_argument("linkage node id out of range");
    left[size_t(n + i)] = static_cast<int64_t>(row[0]);
    right[size_t(n + i)] = static_cast<int64_t>(row[1]);
    height[size_t(n + i)] = row[2];
  }
  std::vector<int64_t> labels(size_t(n), -1);
  int64_t next = 0;
  // Every point below `top`, whatever the heights inside.
  auto labelSubtree = [&](int64_t top) {
    std::vector<int64_t> pending{top};
    while (!pending.empty()) {
      const int64_t x = pending.back();
      pending.pop_back();
      if (x < 0 || x >= int64_t(nodes)) continue;
      if (x < n) {
        labels[size_t(x)] = next;
      } else {
        pending.push_back(left[size_t(x)]);
        pending.push_back(right[size_t(x)]);
      }
    }
  };
  std::vector<int64_t> stack{2 * n - 2};
  while (!stack.empty()) {
    const int64_t x = stack.back();
    stack.pop_back();
    if (x < 0 || x >= int64_t(nodes)) continue;
    if (x < n) {
      if (labels[size_t(x)] == -1) labels[size_t(x)] = next++;
    } else if (height[size_t(x)] <= distanceThreshold) {
      // The walk runs from the root down, so the first node within the distance decides for
      // everything beneath it.
      labelSubtree(x);
      ++next;
    } else {
      // The stack is last in, first out, so the right child is visited first and gets the lower
      // labels.
      if (left[size_t(x)] >= 0) stack.push_back(left[size_t(x)]);
      if (right[size_t(x)] >= 0) stack.push_back(right[size_t(x)]);
    }
  }
  // Points the walk never reached, as when a linkage row names a wrong node, each get a label of
  // their own.
  for (int64_t& label : labels)
    if (label == -1) label = next++;
  return labels;
}

std::vector<int64_t> AHCClustering::remapClusterIds(const std::vector<int64_t>& labels) {
  std::map<int64_t, int64_t> numbers;
  std::vector<int64_t> out;
  out.reserve(labels.size());
  for (int64_t label : labels) {
    // The size is read before the insertion, so a new label gets the count of labels seen so far,
    // while a known one keeps its number.
    auto [it, inserted] = numbers.try_emplace(label, static_cast<int64_t>(numbers.size()));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace aurelo
