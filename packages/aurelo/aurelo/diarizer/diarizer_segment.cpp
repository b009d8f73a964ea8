/*
 * Builds segments from frames or from times and merges one segment into another.
 */
#include "aurelo/diarizer/diarizer_segment.h"

#include <algorithm>

#include "aurelo/diarizer/diarizer_timeline_config.h"
#include "foundation/uuid.h"

namespace aurelo {

DiarizerSegment::DiarizerSegment(int64_t speakerIndex_, int64_t startFrame_, int64_t endFrame_, bool finalized,
                                 float frameDurationSeconds, float activity_)
    : speakerIndex(speakerIndex_),
      startFrame(startFrame_),
      endFrame(endFrame_),
      isFinalized(finalized),
      activity(activity_),
      id_(foundation::newUUIDString()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  return DiarizerSegment(speakerIndex, roundedFrames(startTime, frameDurationSeconds),
                         roundedFrames(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

// The lengths are taken before the bounds move, since the weights need both original sizes; two
// empty segments give activity 0 instead of dividing by zero. When [0, 10) at 0.8 absorbs [20, 50)
// at 0.4, the mean is (8 + 12) / 40 = 0.5 and the result is [0, 50): gap frames join the span but
// carry no weight.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
  const float ownLength = static_cast<float>(length());
  const float otherLength = static_cast<float>(other.length());
  const float total = ownLength + otherLength;
  activity = total > 0.0f ? (activity * ownLength + other.activity * otherLength) / total : 0.0f;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

}  // namespace aurelo
