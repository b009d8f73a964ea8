#pragma once
// VantleStatusIcon: the status item's icon, drawn from the mark's vector
// data (vantle_mark_path.h) in a 24 × 18 point box, one variant per
// indicator: the mark with three sound lines (idle), the same with pulsing
// lines (recording), three dots in place of the lines (processing), and the
// mark with a badge knocked out of it (error). The icon is a template:
// drawn in one colour, only its coverage counts, and the panel's colour is
// put on it when it is shown (white on dark panels, black on light ones).
//
// Stateless; runs on the thread that owns the context.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <cairo.h>

#include "appkit/cairo_handles.h"
#include "appkit/drawing.h"
#include "stenor/shell/vantle_menu.h"

namespace stenor::VantleStatusIcon {

using Levels = std::array<double, 3>;

inline constexpr double kWidth = 24;
inline constexpr double kHeight = 18;

// All three lines at their longest: the still recording icon (reduced motion).
const Levels& recordingStill();
// Six frames; frame i is [a(i-1), a(i), a(i-1)], a(k) = 0.6 + 1.45 (0.5 - 0.5 cos(2πk/6)).
const std::vector<Levels>& recordingFrames();

// "Vantle", "Vantle, listening", "Vantle, processing", "Vantle, needs attention".
std::string_view description(VantleMenuModel::Indicator indicator);

// The levels of a recording image: the frame's (its number taken modulo 6)
// or, without a frame, the still ones.
Levels levelsFor(std::optional<int> recordingFrame);

// Draws the icon in the box (0, 0, 24, 18) of the context, in its source
// colour; `levels` only matter for the recording variant.
void draw(cairo_t* cr, VantleMenuModel::Indicator indicator, const Levels& levels);

// The icon as a picture of 24 × 18 points at `scale` pixels a point, in `color`.
appkit::CairoSurface image(VantleMenuModel::Indicator indicator, const Levels& levels, double scale,
                           const appkit::RGBA& color);

}  // namespace stenor::VantleStatusIcon
