/*
 * Turns the desktop's monitors into the bar's screens, in listed order; name "DP-1" with number 66
 * gets the id "DP-1-66". Fields not set here keep HUDScreen's defaults.
 */
#include "stenor/bar/hud_screens.h"

namespace stenor {

HUDScreen hudScreen(const appkit::ScreenInfo& info) {
  HUDScreen screen;
  screen.id = info.name + "-" + std::to_string(info.number);
  screen.frame = info.frame;
  screen.visibleFrame = info.visibleFrame;
  return screen;
}

std::vector<HUDScreen> desktopScreens() {
  std::vector<HUDScreen> screens;
  for (const appkit::ScreenInfo& info : appkit::listScreens()) screens.push_back(hudScreen(info));
  return screens;
}

std::optional<HUDScreen> desktopActiveScreen() {
  const auto main = appkit::activeScreen();
  if (!main) return std::nullopt;
  return hudScreen(*main);
}

}  // namespace stenor
