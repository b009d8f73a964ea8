#pragma once
// UnifiedStreamingWindower: when the streaming Unified recogniser has audio
// enough for its next window, and which samples that window covers.
//
// A window ends one chunk after the last (the first also holds its right
// context) and reaches back at most a whole window, starting on an encoder
// frame. Counting is in global samples from the start of the stream. Once
// the stream is final, the last window ends at the end of the audio and
// leaves no right context undecoded; after it nothing more is planned.
//
// `decodedFrames` is the recogniser's decode cursor, kept here beside the
// plan and not read by it. Plain value; not synchronised.

#include <cstdint>
#include <optional>

#include "aurelo/asr/unified/unified_config.h"

namespace aurelo {

struct UnifiedStreamingWindower {
  struct Plan {
    int64_t startSample = 0;  // a multiple of frameSamples
    int64_t endSample = 0;
    int64_t startFrame = 0;
    int64_t rightContextFrames = 0;  // left undecoded for the next window; 0 in the final one
    friend bool operator==(const Plan&, const Plan&) = default;
  };

  UnifiedConfig config;
  int64_t consumedSamples = 0;
  int64_t decodedFrames = 0;
  bool finalFlushEmitted = false;

  // The next window over the `totalSamples` appended so far, or absent
  // when more audio is needed (or, when final, none is left).
  std::optional<Plan> nextWindow(int64_t totalSamples, bool isFinal);
};

}  // namespace aurelo
