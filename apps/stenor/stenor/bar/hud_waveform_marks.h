#pragma once
// HUDWaveformMarks: draws the waveform's bars (HUDEqualizer) in one of the
// three meter styles: rounded bars (equalizer), round-ended beads, or one
// thread curving through the bars' tops and bottoms. Stateless; drawing
// runs on the thread that owns the context.

#include <vector>

#include <cairo.h>

#include "foundation/geometry.h"
#include "stenor/bar/hud_appearance.h"
#include "stenor/bar/hud_equalizer.h"

namespace stenor::HUDWaveformMarks {

// The thread's points: each bar's top for even bars, its bottom for odd
// ones, half of (height - width) from the centre.
std::vector<foundation::CGPoint> threadPoints(const std::vector<HUDWaveBar>& bars);

void draw(const std::vector<HUDWaveBar>& bars, HUDWaveformStyle style, cairo_t* cr);

}  // namespace stenor::HUDWaveformMarks
