// The bar inside a running agent: it appears at the bottom centre of the
// display, the contract moves it to the notch placement (a floating island
// under the top of the work area), the agent's appearance methods reach
// it, and every frame of its morph into the hovered bar, read off the
// screen while the agent draws, keeps its rounded outline.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "appkit/toolkit.h"
#include "support/glib_log_guard.h"
#include "support/pulse_server.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "stenor/bar/bar_agent_x11_test_support.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using foundation::CGRect;
using foundation::CGSize;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  Window window = 0;
};

// The bar window of the agent `agent`, found by its title and process
// anywhere in the window tree. Windows of the agent's come and go meanwhile:
// one gone before it is read is no error.
std::optional<Geometry> barWindow(Display* display, pid_t agent) {
  const auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  std::optional<Geometry> found;
  for (Window window : testing::treeWindows(display)) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(display, window, &name) && name != nullptr) {
      if (std::string(name) == "Vantle dictation bar" && testing::windowPid(display, window) == agent &&
          XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        found = Geometry{x, y, a.width, a.height, window};
      }
      XFree(name);
    }
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

TEST(BarAgentX11, TheContractPlacesTheRunningBar) {
  const char* displayName = std::getenv("DISPLAY");
  if (displayName == nullptr) GTEST_SKIP() << "no display";
  Display* display = XOpenDisplay(nullptr);
  testing::BarOnlyAgent agent(display, displayName);
  const fs::path socket = agent.socket();
  // The idle sliver (64 × 30) with its shadow room, centred 21.5 points up
  // from the bottom of the 800-point screen. The toolkit may carry out the
  // window's new size and its new place as two requests, so a settled bar
  // is one whose size and place both hold.
  std::optional<Geometry> bar;
  support::waitUntil([&] {
    bar = barWindow(display, agent.pid());
    return bar && bar->width == 64 + 52 && bar->x + bar->width / 2 == 640;
  });
  EXPECT_GT(bar->y, 700);

  const std::string reply = testing::exchange(
      socket, "{\"id\":\"p\",\"method\":\"setHUDPlacement\",\"params\":{\"placement\":\"notch\"},\"version\":1}\n");
  EXPECT_NE(reply.find("\"status\":\"saved\""), std::string::npos) << reply;
  // No notch here: the island hangs 6 points under the top of the work
  // area, and its window has no shadow room above it.
  support::waitUntil([&] {
    bar = barWindow(display, agent.pid());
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

// The bounding box of the pixels in `area` of the screen that are not
// white (the window below) nor a tool tip's, in root coordinates, and whether each corner
// pixel of that box is white, as it is beside a rounded outline; absent
// when all is white.
struct DrawnBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool roundCorners = true;
};
// The tool tips shown on the display, in root coordinates: one comes up
// once the pointer rests on the bar, and is not the bar.
std::vector<testing::CGRect> shownToolTips(Display* display) {
  const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom toolTip = XInternAtom(display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  std::vector<testing::CGRect> out;
  for (Window window : testing::shownTopLevels(display)) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, type, 0, 1, False, XA_ATOM, &actual, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (count == 1 && *reinterpret_cast<Atom*>(data) == toolTip)
        if (const auto geometry = testing::rootGeometry(display, window)) out.push_back(*geometry);
      XFree(data);
    }
  }
  return out;
}

std::optional<DrawnBox> drawnBox(Display* display, int x, int y, int width, int height) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const std::vector<testing::CGRect> tips = shownToolTips(display);
  auto white = [&](int px, int py) {
    for (const testing::CGRect& tip : tips)
      if (tip.contains({static_cast<double>(x + px), static_cast<double>(y + py)})) return true;
    return (XGetPixel(image, px, py) & 0xffffff) == 0xffffff;
  };
  int minX = width, minY = height, maxX = -1, maxY = -1;
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px)
      if (!white(px, py)) {
        minX = std::min(minX, px), maxX = std::max(maxX, px);
        minY = std::min(minY, py), maxY = std::max(maxY, py);
      }
  std::optional<DrawnBox> box;
  if (maxX >= 0)
    box = DrawnBox{x + minX, y + minY, maxX - minX + 1, maxY - minY + 1,
                   white(minX, minY) && white(maxX, minY) && white(minX, maxY) && white(maxX, maxY)};
  XDestroyImage(image);
  return box;
}

// How many pixels of `area` of the screen are near black outside `outline`
// (both on the root): a window whose alpha channel no compositor blends
// shows its transparent pixels black.
int blackOutside(Display* display, const Geometry& area, const CGRect& outline) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  int black = 0;
  for (int py = 0; py < area.height; ++py)
    for (int px = 0; px < area.width; ++px) {
      const unsigned long pixel = XGetPixel(image, px, py);
      const bool dark = ((pixel >> 16) & 0xff) < 32 && ((pixel >> 8) & 0xff) < 32 && (pixel & 0xff) < 32;
      if (dark && !outline.contains({static_cast<double>(area.x + px), static_cast<double>(area.y + py)})) ++black;
    }
  XDestroyImage(image);
  return black;
}

// The window's bounding shape on the root: where it shows anything.
CGRect shownOutline(Display* display, const Geometry& bar) {
  const CGRect shape = testing::shapeExtents(testing::shapeRectangles(display, bar.window, ShapeBounding));
  return CGRect(bar.x + shape.minX(), bar.y + shape.minY(), shape.width(), shape.height());
}

// A compositor that stops while the agent runs (one restarting or
// crashing, or the desktop turning compositing off) leaves the bar's
// window cut to the bar's outline, with nothing black beside it; one that
// starts again finds the bar drawn right, idle and hovered. On the bare
// display and under a window manager that frames the bar (and cuts its
// frame to the bar's cut in its own time).
TEST(BarAgentX11, ACompositorThatStopsLeavesTheBarCutToItsOutline) {
  if (std::getenv("DISPLAY") == nullptr || !appkit::ensureToolkit()) GTEST_SKIP() << "no display";
  if (!testing::CompositingManager::installed()) GTEST_SKIP() << "no xcompmgr";
  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed by openbox" : "on the bare display");
    std::optional<testing::OnManagedDisplay> managed;
    if (framed) {
      if (!testing::WindowManager::installed()) continue;
      managed.emplace();
    }
    const char* displayName = std::getenv("DISPLAY");
    Display* display = XOpenDisplay(nullptr);
    const int screenHeight = DisplayHeight(display, DefaultScreen(display));
    {
      testing::PlainClient below(340, 600, 600, 200);
      std::optional<testing::CompositingManager> compositor(std::in_place);
      testing::BarOnlyAgent agent(display, displayName, {{"G_DEBUG", "fatal-criticals"}});
      std::optional<Geometry> bar;
      support::waitUntil([&] {
        bar = barWindow(display, agent.pid());
        return bar && bar->width == 64 + 52 && bar->x + bar->width / 2 == 640;
      });
      // Under the compositor the whole window shows: the bar and its shadows.
      ASSERT_EQ(shownOutline(display, *bar), CGRect(bar->x, bar->y, bar->width, bar->height));
      // The idle sliver, 44 × 6 in the middle of the 64 × 30 bar, which
      // stands 26 below its window's top (the shadow room below it stops at
      // the screen's edge), and the screen round it as wide as any hovered
      // bar, on the white window below.
      const CGRect outline(bar->x + bar->width / 2 - 22, bar->y + 26 + 12, 44, 6);
      const int top = static_cast<int>(outline.midY()) - 50;
      const Geometry around{340, top, 600, std::min(100, screenHeight - top)};

      compositor.reset();
      support::waitUntil(
          [&] { return shownOutline(display, *bar) == outline && blackOutside(display, around, outline) == 0; });
      EXPECT_EQ(blackOutside(display, around, outline), 0);

      compositor.emplace();
      std::optional<DrawnBox> idle;
      support::waitUntil([&] {
        idle = drawnBox(display, around.x, around.y, around.width, around.height);
        return idle && idle->width == 44 && idle->height == 6 && blackOutside(display, around, outline) == 0;
      });
      EXPECT_TRUE(idle->roundCorners);
      // Hovered, the bar grows till it fills its window but for the shadow
      // room, which stops at the screen's bottom edge, drawn with its
      // rounded outline and nothing beside it.
      testing::movePointer(display, 640, static_cast<int>(outline.midY()));
      std::optional<DrawnBox> hovered;
      support::waitUntil([&] {
        bar = barWindow(display, agent.pid());
        if (!bar || bar->width <= 64 + 52) return false;
        const CGRect shown = shownOutline(display, *bar);
        hovered = drawnBox(display, around.x, around.y, around.width, around.height);
        return hovered && hovered->width == bar->width - 52 && hovered->x == bar->x + 26 &&
               hovered->y == bar->y + 26 &&
               bar->y + bar->height == std::min(hovered->y + hovered->height + 26, screenHeight) &&
               shown == CGRect(hovered->x, hovered->y, hovered->width, hovered->height) &&
               blackOutside(display, around, shown) == 0;
      });
      EXPECT_GT(hovered->width, 44);
      EXPECT_TRUE(hovered->roundCorners);
      testing::movePointer(display, 5, 5);
      const support::ChildResult run = agent.stop(SIGTERM);
      EXPECT_EQ(run.signal, SIGTERM) << run.standardError;  // its own orderly end, not an abort
      EXPECT_EQ(support::glibFaultLines(run.standardError), "");
    }
    XCloseDisplay(display);
  }
}

// Without a compositor, where the window is cut to its drawn pixels (with
// one, its shadows blend into the window below); with and without a window
// manager that frames the bar (which carries out the window's moves in its
// own time); with a microphone and without one (the bar then shows its
// warning, and grows wider).
enum class Desktop { plain, framed };

class BarAgentMorphX11 : public ::testing::TestWithParam<std::tuple<Desktop, bool>> {};

TEST_P(BarAgentMorphX11, EveryFrameOfTheMorphIntoTheHoveredBarKeepsItsRoundedOutline) {
  const auto [desktop, withMicrophone] = GetParam();
  if (std::getenv("DISPLAY") == nullptr || !appkit::ensureToolkit()) GTEST_SKIP() << "no display";
  std::optional<testing::OnManagedDisplay> managed;
  if (desktop == Desktop::framed) {
    if (!testing::WindowManager::installed()) GTEST_SKIP() << "no openbox";
    managed.emplace();
  }
  const char* displayName = std::getenv("DISPLAY");
  support::Environment extra;
  std::optional<support::PulseModule> microphone;
  if (withMicrophone) {
    const auto server = support::testPulseServer();
    if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    microphone.emplace(*server, "module-null-source",
                       std::vector<std::string>{"source_name=" + support::pulseDeviceName("vantle_bar", "microphone")});
    extra.insert({"PULSE_SERVER", *server});
  }
  Display* display = XOpenDisplay(nullptr);
  const int screenHeight = DisplayHeight(display, DefaultScreen(display));
  // A white window under the bar: wherever the bar's window lets it
  // through, the screen is white.
  testing::PlainClient below(340, 600, 600, 200);
  testing::BarOnlyAgent agent(display, displayName, extra);
  std::optional<Geometry> bar;
  support::waitUntil([&] {
    bar = barWindow(display, agent.pid());
    return bar && bar->width == 64 + 52 && bar->x + bar->width / 2 == 640;
  });
  // The screen at the bottom of the display, round the bar and as wide as
  // any hovered bar.
  const int x = 340, y = screenHeight - 80, width = 600, height = 80;
  std::optional<DrawnBox> idle;
  support::waitUntil([&] { return (idle = drawnBox(display, x, y, width, height)).has_value(); });
  ASSERT_TRUE(idle->roundCorners);
  // Reads the screen again and again while the agent draws, until the bar
  // has changed size and then held one size for 300 readings with its
  // window as `settled` asks (a morph's last frames near its end size
  // change by a pixel at a time); returns it.
  auto watchMorph = [&](const char* what, const std::function<bool(const DrawnBox&, const Geometry&)>& settled) {
    SCOPED_TRACE(what);
    std::vector<std::string> sizes, square;
    std::optional<DrawnBox> last;
    int unchanged = 0;
    for (int grab = 0; unchanged < 300; ++grab) {
      if (grab >= 20000) {
        ADD_FAILURE() << "the bar never settled: " << ::testing::PrintToString(sizes);
        break;
      }
      const auto drawn = drawnBox(display, x, y, width, height);
      if (!drawn) continue;
      const std::string size = std::to_string(drawn->width) + "x" + std::to_string(drawn->height);
      if (!drawn->roundCorners) square.push_back(size);
      const auto window = barWindow(display, agent.pid());
      unchanged = sizes.size() > 1 && sizes.back() == size && window && settled(*drawn, *window) ? unchanged + 1 : 0;
      if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
      last = drawn;
    }
    EXPECT_GT(sizes.size(), 3u) << "no morph seen";
    EXPECT_TRUE(square.empty()) << "square corners at " << ::testing::PrintToString(square) << " of "
                                << ::testing::PrintToString(sizes);
    return last;
  };
  testing::movePointer(display, 640, idle->y + idle->height / 2);
  // The hovered bar fills its settled window but for the shadow room round
  // it, which stops at the screen's bottom edge; the idle one is the idle
  // sliver in the idle window.
  const auto hovered = watchMorph("growing into the hovered bar", [&](const DrawnBox& drawn, const Geometry& window) {
    return drawn.width == window.width - 52 && drawn.x == window.x + 26 && drawn.y == window.y + 26 &&
           window.y + window.height == std::min(drawn.y + drawn.height + 26, screenHeight);
  });
  ASSERT_TRUE(hovered);
  EXPECT_GT(hovered->width, idle->width);
  testing::movePointer(display, 5, 5);
  const Geometry idleWindow = *bar;
  const auto shrunk = watchMorph("shrinking back", [&](const DrawnBox& drawn, const Geometry& window) {
    return drawn.width == idle->width && drawn.height == idle->height && window.width == idleWindow.width &&
           window.height == idleWindow.height;
  });
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->width, idle->width);
  agent.stop(SIGTERM);
  XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(DesktopsAndMicrophones, BarAgentMorphX11,
                         ::testing::Combine(::testing::Values(Desktop::plain, Desktop::framed),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Desktop::framed ? "Framed" : "Plain") +
                                  (std::get<1>(info.param) ? "WithAMicrophone" : "WithoutOne");
                         });

}  // namespace
}  // namespace stenor
