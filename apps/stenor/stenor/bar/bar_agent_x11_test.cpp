// The bar inside a running agent: it appears at the bottom centre of the
// display, the contract moves it to the notch placement (a floating island
// under the top of the work area), and the agent's appearance methods reach
// it.
#include <gtest/gtest.h>

#include "stenor/service/agent_process_test_support.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace stenor {
namespace {

namespace fs = std::filesystem;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The agent's bar window, found by its title.
std::optional<Geometry> barWindow(Display* display) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  std::optional<Geometry> found;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (std::string(name) == "Vantle dictation bar" && XGetWindowAttributes(display, children[i], &a) &&
          a.map_state == IsViewable) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
        found = Geometry{x, y, a.width, a.height};
      }
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

TEST(BarAgentX11, TheContractPlacesTheRunningBar) {
  const char* displayName = std::getenv("DISPLAY");
  if (displayName == nullptr) GTEST_SKIP() << "no display";
  Display* display = XOpenDisplay(nullptr);
  support::TempHome home;
  home.setEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // no status item: only the bar
  const fs::path status = home.root() / "status";
  const fs::path socket = home.root() / "run" / "agent.sock";
  testing::AgentProcess agent({"--socket", socket.string(), "--status-dir", status.string()},
                              {{"DISPLAY", displayName}, {"VANTLE_STENOR_DISABLE_HOTKEY", "1"}});
  // The idle sliver (64 × 30) with its shadow room, centred 21.5 points up
  // from the bottom of the 800-point screen. The toolkit may carry out the
  // window's new size and its new place as two requests, so a settled bar
  // is one whose size and place both hold.
  std::optional<Geometry> bar;
  support::waitUntil([&] {
    bar = barWindow(display);
    return bar && bar->width == 64 + 52 && bar->x + bar->width / 2 == 640;
  });
  EXPECT_GT(bar->y, 700);

  const std::string reply = testing::exchange(
      socket, "{\"id\":\"p\",\"method\":\"setHUDPlacement\",\"params\":{\"placement\":\"notch\"},\"version\":1}\n");
  EXPECT_NE(reply.find("\"status\":\"saved\""), std::string::npos) << reply;
  // No notch here: the island hangs 6 points under the top of the work
  // area, and its window has no shadow room above it.
  support::waitUntil([&] {
    bar = barWindow(display);
    return bar && bar->y == 6 && bar->x + bar->width / 2 == 640;
  });

  const std::string configured = testing::exchange(
      socket, "{\"id\":\"c\",\"method\":\"configureHUDAppearance\",\"params\":{\"appearance\":{\"shape\":"
              "{\"height\":44}}},\"version\":1}\n");
  EXPECT_NE(configured.find("Dictation bar updated."), std::string::npos) << configured;
  EXPECT_NE(testing::exchange(socket, "{\"id\":\"r\",\"method\":\"readHUDAppearance\",\"version\":1}\n")
                .find("\"height\":44"),
            std::string::npos);
  agent.stop(SIGTERM);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace stenor
