#pragma once
// Synthetic speaker embeddings for clustering tests: points scattered
// around random unit centres, with the centre each point was drawn from.
//
//   std::mt19937 rng(7);
//   auto data = support::clusteredEmbeddings(3, 20, 256, 0.05, rng);
//   EXPECT_TRUE(support::samePartition(labels, data.truth));

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace support {

struct ClusteredEmbeddings {
  std::vector<std::vector<double>> centres;     // unit vectors
  std::vector<std::vector<double>> embeddings;  // point i drawn around centre truth[i]
  std::vector<int64_t> truth;
};

// `perCentre` points around each of `centres` random unit centres of
// `dimension` values, Gaussian noise of `spread` per value. Points take the
// centres in turn (0, 1, 2, 0, 1, 2, ...), so every label appears early.
inline ClusteredEmbeddings clusteredEmbeddings(int centres, int perCentre, int dimension, double spread,
                                               std::mt19937& rng) {
  std::normal_distribution<double> normal(0, 1);
  ClusteredEmbeddings data;
  for (int c = 0; c < centres; ++c) {
    std::vector<double> v(static_cast<size_t>(dimension));
    double sum = 0;
    for (double& x : v) {
      x = normal(rng);
      sum += x * x;
    }
    for (double& x : v) x /= std::sqrt(sum);
    data.centres.push_back(v);
  }
  for (int i = 0; i < perCentre * centres; ++i) {
    const int c = i % centres;
    std::vector<double> point = data.centres[size_t(c)];
    for (double& x : point) x += spread * normal(rng);
    data.embeddings.push_back(point);
    data.truth.push_back(c);
  }
  return data;
}

// Whether two labellings group the points alike (labels may be renamed).
inline bool samePartition(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  if (a.size() != b.size()) return false;
  std::map<int64_t, int64_t> forward, backward;
  for (size_t i = 0; i < a.size(); ++i) {
    auto [f, fNew] = forward.try_emplace(a[i], b[i]);
    auto [r, rNew] = backward.try_emplace(b[i], a[i]);
    if (f->second != b[i] || r->second != a[i]) return false;
  }
  return true;
}

}  // namespace support
