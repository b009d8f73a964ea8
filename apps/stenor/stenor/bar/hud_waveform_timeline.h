#pragma once
// HUDWaveformTimeline: the clocks of the bar's waveform. It remembers when
// the glyph state last changed and from which state, and turns a frame's
// date into the equalizer's two clocks: `time`, seconds since the reference
// date (2001-01-01 UTC) modulo 10,000, and `stateTime`, seconds since the
// change. Frames follow at most 60 a second; a frozen picture (a snapshot,
// or the desktop's reduced motion) is one settled still: time 0.716 and
// state time 2, with no blend.
//
// Time enters only as an argument, so a test drives it with a scripted
// clock. Belongs to one view; main thread only.

#include <chrono>
#include <optional>

#include "foundation/time_stamp.h"
#include "stenor/bar/hud_wave_state.h"

namespace stenor {

class HUDWaveformTimeline {
 public:
  static constexpr std::chrono::microseconds kFrameInterval{16667};  // 1/60 s

  struct Clocks {
    double time = 0;
    double stateTime = 0;
    std::optional<HUDWaveState> previous;
    friend bool operator==(const Clocks&, const Clocks&) = default;
  };

  // The state shown now. The first state starts no blend, so a view first
  // shown in a settled state (done, nothing) shows it settled at once.
  void show(HUDWaveState state, foundation::SystemTime now);
  HUDWaveState state() const { return state_.value_or(HUDWaveState::idle); }

  Clocks clocks(foundation::SystemTime frameDate, bool frozen) const;
  // When the next frame is due after one drawn at `drawn`; absent while
  // frozen, since a still picture needs no frames.
  std::optional<foundation::SystemTime> nextFrame(foundation::SystemTime drawn, bool frozen) const;

 private:
  std::optional<HUDWaveState> state_;
  std::optional<HUDWaveState> from_;
  foundation::SystemTime changedAt_{};  // the distant past until the first change
};

}  // namespace stenor
