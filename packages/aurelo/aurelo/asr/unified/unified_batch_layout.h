#pragma once
// UnifiedBatchLayout: how the offline Unified recogniser cuts long audio.
// Windows are 15 s rounded down to whole encoder frames and overlap by 2 s
// (at most half a window), also in whole frames; with the 0.6B geometry a
// window is 239,360 samples, the overlap 32,000 and the stride 207,360.
//
// Plain value; safe to share.

#include <cstdint>
#include <vector>

#include "aurelo/asr/unified/unified_config.h"

namespace aurelo {

struct UnifiedBatchLayout {
  UnifiedConfig config;

  int64_t windowSamples() const;
  int64_t overlapSamples() const;
  int64_t strideSamples() const { return windowSamples() - overlapSamples(); }

  // The first sample of every window of `totalSamples` samples. A further
  // window is started only when it reaches past the end of the one before.
  std::vector<int64_t> chunkStarts(int64_t totalSamples) const;
};

}  // namespace aurelo
