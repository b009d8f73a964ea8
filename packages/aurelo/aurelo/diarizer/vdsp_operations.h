#pragma once
// VDSPOperations: the vector helpers the diarizers share. Stateless and
// thread-safe.

#include <vector>

namespace aurelo {

struct VDSPOperations {
  // The vector divided by its Euclidean length, the length taken as at least
  // 1e-12 (an all-zero vector stays zero); an empty vector comes back empty.
  static std::vector<float> l2Normalize(const std::vector<float>& vector);

  // Sum of a[i] * b[i] over the shorter length.
  static float dotProduct(const std::vector<float>& a, const std::vector<float>& b);
  // Sum of v[i] * v[i].
  static float sumOfSquares(const std::vector<float>& vector);
};

}  // namespace aurelo
