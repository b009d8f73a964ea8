#pragma once
// VDSPOperations: the vector helpers the diarizers share. Stateless and
// thread-safe.

#include <vector>

namespace aurelo {

struct VDSPOperations {
  // The vector multiplied by the reciprocal of its Euclidean length, the
  // length taken as at least 1e-12 (an all-zero vector stays zero); an
  // empty vector comes back empty.
  static std::vector<float> l2Normalize(const std::vector<float>& vector);

  // m + ln(sum of e^(x - m)) with m the first largest value: the log of the
  // summed exponentials without overflow. Negative infinity for no values;
  // an infinite largest value is not guarded.
  static float logSumExp(const std::vector<float>& values);

  // Sum of a[i] * b[i] over the shorter length.
  static float dotProduct(const std::vector<float>& a, const std::vector<float>& b);
  // Sum of v[i] * v[i].
  static float sumOfSquares(const std::vector<float>& vector);
};

}  // namespace aurelo
