#include "appkit/screens.h"

#include <gtest/gtest.h>

#include "appkit/toolkit.h"

namespace appkit {
namespace {

TEST(Screens, DisplayMonitorsComeWithGlobalFramesCountedUpwards) {
  if (!ensureToolkit()) GTEST_SKIP() << "no display";
  const std::vector<ScreenInfo> screens = listScreens();
  ASSERT_EQ(screens.size(), 1u);  // the test display is one 1280 × 800 screen
  const ScreenInfo& screen = screens.front();
  EXPECT_EQ(screen.frame, CGRect(0, 0, 1280, 800));
  // No panel reserves room on the test display: the work area is the screen.
  EXPECT_EQ(screen.visibleFrame, screen.frame);
  EXPECT_FALSE(screen.name.empty());
  EXPECT_EQ(mainScreen()->frame, screen.frame);
  EXPECT_EQ(desktopHeight(), 800);
  // A window 20 points below the top edge is 780 - its height above the bottom.
  EXPECT_EQ(globalFromX11(CGRect(100, 20, 300, 50)), CGRect(100, 730, 300, 50));
  EXPECT_EQ(x11FromGlobal(globalFromX11(CGRect(7, 9, 11, 13))), CGRect(7, 9, 11, 13));
}

}  // namespace
}  // namespace appkit
