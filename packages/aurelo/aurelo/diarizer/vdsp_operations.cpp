/*
 * Builds both results from a few vector calls; the squared length is a vector's dot product with
 * itself, so l2Normalize runs through all three linear helpers.
 */
#include "aurelo/diarizer/vdsp_operations.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerate/vector.h"

namespace aurelo {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& vector) {
  if (vector.empty()) return vector;
  float norm = std::sqrt(sumOfSquares(vector));
  if (norm <= 1e-12f) norm = 1e-12f;
  std::vector<float> result(vector.size());
  accelerate::vsmul(vector.data(), 1.0f / norm, result.data(), vector.size());
  return result;
}

float VDSPOperations::logSumExp(const std::vector<float>& values) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  float peak = values.front();
  for (float v : values)
    if (v > peak) peak = v;
  std::vector<float> shifted(values.size());
  // For finite values the largest becomes 0, so no exponential exceeds 1 and the sum is at least
  // 1: {1000, 1000} sums to 2 and gives 1000 + ln 2.
  accelerate::vsadd(values.data(), -peak, shifted.data(), values.size());
  accelerate::vexp(shifted.data(), shifted.data(), shifted.size());
  return peak + std::log(accelerate::sve(shifted.data(), shifted.size()));
}

float VDSPOperations::dotProduct(const std::vector<float>& a, const std::vector<float>& b) {
  // The shorter length keeps the read inside both vectors.
  return accelerate::dotpr(a.data(), b.data(), std::min(a.size(), b.size()));
}

float VDSPOperations::sumOfSquares(const std::vector<float>& vector) { return dotProduct(vector, vector); }

}  // namespace aurelo
