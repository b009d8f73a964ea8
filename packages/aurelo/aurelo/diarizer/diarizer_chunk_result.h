#pragma once
// DiarizerChunkResult: the predictions of one model call as handed to a
// timeline (row-major frames x speakers), and DiarizerTimelineUpdate, what
// applying one such batch produced. Plain values.

#include <cstdint>
#include <vector>

#include "aurelo/diarizer/diarizer_segment.h"

namespace aurelo {

struct DiarizerChunkResult {
  std::vector<float> finalizedPredictions;
  int64_t finalizedFrameCount = 0;
  int64_t startFrame = 0;  // absolute frame of the first finalized frame, as the producer counts
  std::vector<float> tentativePredictions;
  int64_t tentativeFrameCount = 0;

  DiarizerChunkResult() = default;
  DiarizerChunkResult(int64_t startFrame_, std::vector<float> finalized, int64_t finalizedCount,
                      std::vector<float> tentative, int64_t tentativeCount)
      : finalizedPredictions(std::move(finalized)),
        finalizedFrameCount(finalizedCount),
        startFrame(startFrame_),
        tentativePredictions(std::move(tentative)),
        tentativeFrameCount(tentativeCount) {}

  int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }

  // Frames count from this chunk's first finalized (or tentative) frame; out
  // of range, including negative indices, answers 0.
  float probability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
  }
  float tentativeProbability(int64_t speaker, int64_t frame, int64_t numSpeakers) const {
    return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
  }

 private:
  static float lookup(const std::vector<float>& values, int64_t frames, int64_t speaker, int64_t frame,
                      int64_t numSpeakers) {
    if (speaker < 0 || frame < 0 || frame >= frames || speaker >= numSpeakers) return 0.0f;
    const auto index = static_cast<size_t>(frame * numSpeakers + speaker);
    // A frame count larger than the array is the producer's mistake; read nothing past it.
    return index < values.size() ? values[index] : 0.0f;
  }
};

struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

}  // namespace aurelo
