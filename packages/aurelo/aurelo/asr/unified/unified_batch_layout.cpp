#include "aurelo/asr/unified/unified_batch_layout.h"

#include <algorithm>

namespace aurelo {

int64_t UnifiedBatchLayout::windowSamples() const {
  const int64_t s = config.frameSamples();
  return s * (15 * config.sampleRate() / s);
}

int64_t UnifiedBatchLayout::overlapSamples() const {
  const int64_t s = config.frameSamples();
  return s * (std::min(windowSamples() / 2, 2 * config.sampleRate()) / s);
}

std::vector<int64_t> UnifiedBatchLayout::chunkStarts(int64_t totalSamples) const {
  if (totalSamples < 1) return {};
  std::vector<int64_t> starts{0};
  const int64_t stride = strideSamples();
  // A geometry without a positive stride gets one window rather than a loop without end.
  if (stride <= 0 || stride >= totalSamples) return starts;
  for (int64_t k = 1; k * stride < totalSamples; ++k)
    if (k * stride + overlapSamples() < totalSamples) starts.push_back(k * stride);
  return starts;
}

}  // namespace aurelo
