/*
 * Plans the windows of a stream from sample counts alone, moving consumedSamples to the end of
 * each window it hands out. Callers ask again as audio arrives.
 */
#include "aurelo/asr/unified/unified_streaming_windower.h"

#include <algorithm>

namespace aurelo {

std::optional<UnifiedStreamingWindower::Plan> UnifiedStreamingWindower::nextWindow(int64_t totalSamples,
                                                                                   bool isFinal) {
  if (finalFlushEmitted) return std::nullopt;
  const int64_t frame = config.frameSamples();
  int64_t target = consumedSamples + config.chunkSamples();
  if (consumedSamples == 0) target += config.rightSamples();
  if (totalSamples < target) {
    if (!isFinal) return std::nullopt;
    // A final window over audio already planned still decodes the right
    // context the previous window held back.
    if (consumedSamples > totalSamples || totalSamples == 0) return std::nullopt;
    target = totalSamples;
  }
  // A final call may still plan ordinary windows while more audio remains beyond the target.
  const bool isFinalWindow = isFinal && target >= totalSamples;
  if (isFinalWindow) finalFlushEmitted = true;
  int64_t start = std::max<int64_t>(target - config.windowSamples(), 0);
  // Rounds up to a frame boundary, so the window can only shrink: with 1280-sample frames, 1300
  // becomes 2560.
  start = (start + frame - 1) / frame * frame;
  consumedSamples = target;
  return Plan{start, target, start / frame, isFinalWindow ? 0 : config.rightFrames()};
}

}  // namespace aurelo
