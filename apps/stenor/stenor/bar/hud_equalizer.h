#pragma once
// HUDEqualizer: the glyph in the middle of the dictation bar as one row of
// small bars, computed per frame. While listening it is a level meter over
// the microphone's bands; every other state plays a short motion (a resting
// wave, a travelling pulse, a sweeping highlight, a tick, a sagging row, a
// shake). Time enters only through the frame: `time` for the running motions
// and `stateTime` for the ones that start at a state change. Pure functions,
// safe from any thread.

#include <optional>
#include <vector>

#include "foundation/geometry.h"
#include "stenor/bar/hud_color.h"
#include "stenor/bar/hud_colors.h"
#include "stenor/bar/hud_wave_state.h"

namespace stenor {

// One bar to draw: its centre, its size (points, y grows downwards) and colour.
struct HUDWaveBar {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  HUDColor color;
  friend bool operator==(const HUDWaveBar&, const HUDWaveBar&) = default;
};

namespace HUDEqualizer {

// A closed range lower...upper of x coordinates the bars skip.
struct Gap {
  double lower = 0;
  double upper = 0;
};

struct Frame {
  foundation::CGSize size;   // the canvas
  std::optional<Gap> gap;    // the notch island passes one, the pill none
  double time = 0;           // seconds of a running clock
  double stateTime = 0;      // seconds since the state last changed
  std::vector<float> bands;  // microphone levels, normally 0...1
  HUDColors colors;
  bool quarterTurn = false;  // drawn turned by a quarter turn (the vertical bar)
};

// The tick of the done state: its centre and its scale in points.
struct Tick {
  foundation::CGPoint center;
  double size = 0;
};

// The bars of `state` for one frame.
std::vector<HUDWaveBar> bars(HUDWaveState state, const Frame& frame);
// The same, blended over 0.32 s from the settled look of `previous` after a
// change of state.
std::vector<HUDWaveBar> bars(HUDWaveState state, std::optional<HUDWaveState> previous, const Frame& frame);
// `count` points spaced evenly by length along the tick's two strokes.
std::vector<foundation::CGPoint> checkPoints(int count, const Tick& tick, bool quarterTurn);

}  // namespace HUDEqualizer

}  // namespace stenor
