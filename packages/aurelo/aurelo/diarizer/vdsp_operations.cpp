#include "aurelo/diarizer/vdsp_operations.h"

#include <algorithm>
#include <cmath>

namespace aurelo {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& vector) {
  if (vector.empty()) return vector;
  const float length = std::max(std::sqrt(sumOfSquares(vector)), 1e-12f);
  std::vector<float> result(vector.size());
  for (size_t i = 0; i < vector.size(); ++i) result[i] = vector[i] / length;
  return result;
}

float VDSPOperations::dotProduct(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t count = std::min(a.size(), b.size());
  float sum = 0;
  for (size_t i = 0; i < count; ++i) sum += a[i] * b[i];
  return sum;
}

float VDSPOperations::sumOfSquares(const std::vector<float>& vector) {
  return dotProduct(vector, vector);
}

}  // namespace aurelo
