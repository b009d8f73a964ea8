/*
 * Turns encoder rows and their weights into token embeddings in one pass, carrying a partial sum
 * and its weight from frame to frame.
 */
#include "aurelo/asr/paraformer/paraformer_cif.h"

#include <cstddef>

#include "aurelo/asr/paraformer/paraformer_config.h"

namespace aurelo {

std::vector<std::vector<float>> ParaformerCif::integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                                const std::vector<float>& alphas) {
  const size_t rows = encRows.size();
  const size_t width = rows > 0 ? encRows.front().size() : static_cast<size_t>(ParaformerConfig::encoderDim);
  const std::vector<float> tail(width, 0.0f);
  std::vector<std::vector<float>> fired;
  std::vector<float> frame(width, 0.0f);
  float accumulated = 0;
  // The extra step at t == rows feeds the tail; weight still below the threshold after it is
  // dropped.
  for (size_t t = 0; t <= rows; ++t) {
    const float weight = t < rows ? alphas[t] : ParaformerConfig::cifTailThreshold;
    const std::vector<float>& row = t < rows ? encRows[t] : tail;
    accumulated += weight;
    if (accumulated < ParaformerConfig::cifThreshold) {
      for (size_t d = 0; d < width; ++d) frame[d] += weight * row[d];
      continue;
    }
    const float remainder = accumulated - ParaformerConfig::cifThreshold;
    // With weights 0.6 and 0.7 the sum is 1.3: the second row gives 0.4 to this token and 0.3 to
    // the next.
    const float used = weight - remainder;
    for (size_t d = 0; d < width; ++d) frame[d] += used * row[d];
    fired.push_back(std::move(frame));
    // The move left frame unspecified, so it is sized again before being indexed.
    frame.assign(width, 0.0f);
    for (size_t d = 0; d < width; ++d) frame[d] = remainder * row[d];
    accumulated = remainder;
  }
  return fired;
}

}  // namespace aurelo
