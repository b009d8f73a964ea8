/*
 * Remembers when the shown state last really changed and turns the dates passed in into the
 * waveform's clocks and the next frame's due time.
 */
#include "stenor/bar/hud_waveform_timeline.h"

#include <algorithm>
#include <cmath>

namespace stenor {

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double kReferenceDate = 978307200;

double secondsSince1970(foundation::SystemTime date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

}  // namespace

void HUDWaveformTimeline::show(HUDWaveState state, foundation::SystemTime now) {
  // A repeated state keeps the running stateTime. The first state leaves changedAt_ in the distant
  // past, so it counts as long settled.
  if (state_ && *state_ != state) {
    from_ = *state_;
    changedAt_ = now;
  }
  state_ = state;
}

HUDWaveformTimeline::Clocks HUDWaveformTimeline::clocks(foundation::SystemTime frameDate, bool frozen) const {
  if (frozen) return {0.716, 2, std::nullopt};
  Clocks clocks;
  clocks.time = std::fmod(secondsSince1970(frameDate) - kReferenceDate, 10000.0);
  // A frame dated before the change, as after the system clock is set back, reads 0 instead of a
  // negative time.
  clocks.stateTime = std::max(0.0, std::chrono::duration<double>(frameDate - changedAt_).count());
  clocks.previous = from_;
  return clocks;
}

std::optional<foundation::SystemTime> HUDWaveformTimeline::nextFrame(foundation::SystemTime drawn,
                                                                     bool frozen) const {
  if (frozen) return std::nullopt;
  return drawn + std::chrono::duration_cast<foundation::SystemTime::duration>(kFrameInterval);
}

}  // namespace stenor
