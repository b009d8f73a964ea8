#pragma once
// The display's monitors as the bar reasons about them: global frames in
// points with the y axis pointing up (the bottom edge of the whole desktop
// is y = 0), the work area that panels and docks leave free as the visible
// frame, and the names that identify a monitor. X11 (through GDK and
// XRandR underneath) counts y downwards; this is the one place that turns
// it round.
//
// Main thread only; needs ensureToolkit().

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/geometry.h"

namespace appkit {

using foundation::CGPoint;
using foundation::CGRect;

struct ScreenInfo {
  std::uint32_t number = 0;  // the RandR output id, 0 when unknown
  std::string name;          // the monitor's model, else its connector, else "Display"
  CGRect frame;
  CGRect visibleFrame;       // the work area
  bool primary = false;
};

// Every monitor, in GDK's order. Empty without a display.
std::vector<ScreenInfo> listScreens();
// The primary monitor, else the first; absent without any.
std::optional<ScreenInfo> mainScreen();
// The monitor of the window the desktop keeps in front (_NET_ACTIVE_WINDOW),
// else mainScreen(): where the user is working.
std::optional<ScreenInfo> activeScreen();

// Height of the whole desktop in points (the X root window's height).
double desktopHeight();
// Between X11 window coordinates (y down from the desktop's top edge) and
// global ones (y up from its bottom edge), for a rectangle of that size.
CGRect globalFromX11(const CGRect& rect);
CGRect x11FromGlobal(const CGRect& rect);
// The pointer in global coordinates; absent without a display.
std::optional<CGPoint> pointerLocation();

}  // namespace appkit
