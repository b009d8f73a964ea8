/*
 * Runs the watcher against a real display: a second connection switches a panel off and on while
 * the test waits for a counter to rise. The counter is atomic because the callback runs on the
 * watcher's thread. A display that cannot be reached must make the constructor throw.
 */
#include "input/x11_screen_changes.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "input/input_error.h"
#include "input/x11_display_handle.h"
#include "support/wait_until.h"

// Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace input {
namespace {

// Switches the display's first panel off and back on, as closing and opening
// a laptop's lid does to its built-in screen.
class PanelSwitch {
 public:
  explicit PanelSwitch(Display* display)
      : display_(display), resources_(XRRGetScreenResources(display, DefaultRootWindow(display))) {
    crtc_ = resources_->crtcs[0];
    // Read while the panel is still on, since on() restores the position, mode and outputs kept
    // here.
    info_ = XRRGetCrtcInfo(display_, resources_, crtc_);
  }
  ~PanelSwitch() {
    // Puts the panel back even when the test ends early; it reads both structures, so it precedes
    // the frees.
    on();
    XRRFreeCrtcInfo(info_);
    XRRFreeScreenResources(resources_);
  }
  void off() {
    XRRSetCrtcConfig(display_, resources_, crtc_, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XSync(display_, False);
  }
  void on() {
    XRRSetCrtcConfig(display_, resources_, crtc_, CurrentTime, info_->x, info_->y, info_->mode, info_->rotation,
                     info_->outputs, info_->noutput);
    XSync(display_, False);
  }

 private:
  Display* display_;
  XRRScreenResources* resources_;
  RRCrtc crtc_;
  XRRCrtcInfo* info_;
};

TEST(ScreenChangeWatcherTest, ReportsAPanelGoingOffAndComingBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  std::atomic<int> changes{0};
  ScreenChangeWatcher watcher([&] { ++changes; }, std::nullopt);
  UniqueDisplay display = openDisplay(std::nullopt);
  PanelSwitch panel(display.get());
  panel.off();
  support::waitUntil([&] { return changes.load() > 0; });
  // Switching off may cause several calls, so the next wait compares with this count: after 3, it
  // needs at least 4.
  const int afterOff = changes.load();
  panel.on();
  support::waitUntil([&] { return changes.load() > afterOff; });
}

TEST(ScreenChangeWatcherTest, AnUnreachableDisplayIsAnError) {
  EXPECT_THROW(ScreenChangeWatcher([] {}, std::string(":987")), InputError);
}

}  // namespace
}  // namespace input
