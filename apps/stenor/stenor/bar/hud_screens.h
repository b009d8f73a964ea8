#pragma once
// The screens the bar can sit on, from the desktop's monitors: the work
// area is the visible frame, and no monitor here has a camera housing, so
// the notch size is zero. A monitor's id is its name and its RandR output
// number ("DP-1"-style names differ between drivers, the model does not).
// Main thread only.

#include <optional>
#include <vector>

#include "appkit/screens.h"
#include "stenor/bar/hud_placement.h"

namespace stenor {

HUDScreen hudScreen(const appkit::ScreenInfo& info);
std::vector<HUDScreen> desktopScreens();
// The monitor of the window in front, else the primary monitor, else the first.
std::optional<HUDScreen> desktopActiveScreen();

}  // namespace stenor
