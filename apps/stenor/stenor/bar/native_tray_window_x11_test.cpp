// The bar's real window on the X display: where it appears, that it stays
// above other windows and never takes the keyboard focus, that a click on
// it reaches the agent, and that what the display shows is what the
// drawing code draws.
#include <cmath>

#include <gtest/gtest.h>

#include "appkit/image_surface.h"
#include "appkit/screens.h"
#include "appkit/toolkit.h"
#include "stenor/bar/hud_bar_renderer.h"
#include "stenor/bar/hud_panel_window.h"
#include "stenor/bar/native_tray_controller.h"
#include "stenor/bar/native_tray_test_fixture.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// Last: Xlib's macros (None, Bool, Status) clash with the names above.
#include "stenor/bar/native_tray_x11_support.h"

namespace stenor {
namespace {

class NativeTrayWindowX11 : public support::TempHomeTest {
 protected:
  void SetUp() override {
    if (!appkit::ensureToolkit()) GTEST_SKIP() << "no display";
    runtime.statusDir = tempHome.root() / "status";
    scheduler = HUDScheduler::mainLoop();
    shownBefore.emplace();
  }
  // The test's bar has gone with its body.
  void TearDown() override {
    if (shownBefore) shownBefore->awaitTheOthersGone();
  }
  void pump() { appkit::pumpEvents(std::chrono::milliseconds(5)); }

  std::optional<testing::ShownWindowsBefore> shownBefore;
  testing::ScriptedRuntime runtime;
  std::unique_ptr<HUDScheduler> scheduler;
  std::vector<std::string> sent;
};

TEST_F(NativeTrayWindowX11, AppearsAtItsPlacementAboveTheOthersWithoutTakingTheFocus) {
  testing::PlainClient client;
  NativeTrayEnvironment environment = NativeTrayEnvironment::desktop(*scheduler);
  environment.blockingWarning = [](const std::optional<fs::path>&) { return std::nullopt; };
  environment.colorScheme = [] { return HUDColorScheme::dark; };
  runtime.capture = "recording";
  runtime.bands = {0.18f, 0.42f, 0.78f, 0.55f, 0.92f, 0.61f, 0.34f, 0.5f, 0.22f};
  NativeTrayController bar(runtime, TrayPreset{}, [this](const std::string& w) { sent.push_back(w); },
                           std::move(environment));
  auto& panel = static_cast<HUDPanelWindow&>(bar.window()).panel();
  Display* x = client.display();

  // The placement the bar computes: the recording pill, bottom centre of the
  // 1280 × 800 screen, in the window with its shadow room.
  const CGRect pill = bar.pillFrame();
  EXPECT_DOUBLE_EQ(pill.midX(), 640);
  EXPECT_DOUBLE_EQ(pill.minY(), 4);  // centred 21.5 up, kept 4 points inside the visible frame
  const CGRect expected = testing::onPixels(appkit::x11FromGlobal(bar.window().frame()));
  support::waitUntil([&] {
    pump();
    const auto geometry = panel.xid() ? testing::rootGeometry(x, panel.xid()) : std::nullopt;
    return geometry && *geometry == expected;
  });

  EXPECT_GT(testing::stackIndex(x, panel.xid()), testing::stackIndex(x, client.window()));
  EXPECT_EQ(client.focus(), client.window());

  // A real click on the bar reaches the agent and leaves the focus alone.
  const int cx = static_cast<int>(expected.midX()), cy = static_cast<int>(expected.midY());
  testing::click(x, cx, cy);
  support::waitUntil([&] {
    pump();
    return !sent.empty();
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"__stop"}));
  EXPECT_EQ(client.focus(), client.window());
}

TEST_F(NativeTrayWindowX11, ScreenShowsWhatTheDrawingDraws) {
  NativeTrayEnvironment environment = NativeTrayEnvironment::desktop(*scheduler);
  environment.blockingWarning = [](const std::optional<fs::path>&) { return std::nullopt; };
  environment.colorScheme = [] { return HUDColorScheme::dark; };
  environment.reduceMotion = [] { return true; };  // one still picture, comparable with the drawing's
  runtime.capture = "processing";
  runtime.stage = "transcribing";
  NativeTrayController bar(runtime, TrayPreset{}, [](const std::string&) {}, std::move(environment));
  auto& panel = static_cast<HUDPanelWindow&>(bar.window()).panel();
  Display* x = XOpenDisplay(nullptr);
  CGRect expected;
  std::optional<CGRect> geometry;
  support::waitUntil([&] {
    pump();
    expected = testing::onPixels(appkit::x11FromGlobal(bar.window().frame()));
    geometry = panel.xid() ? testing::rootGeometry(x, panel.xid()) : std::nullopt;
    return geometry && *geometry == expected;
  });

  // Let the window's first drawing reach the server.
  for (int i = 0; i < 20; ++i) pump();
  XSync(x, False);

  const int left = static_cast<int>(expected.minX()), top = static_cast<int>(expected.minY());
  const int right = static_cast<int>(expected.maxX()), bottom = static_cast<int>(expected.maxY());
  XImage* shot = XGetImage(x, DefaultRootWindow(x), left, top, right - left, bottom - top, AllPlanes, ZPixmap);
  ASSERT_NE(shot, nullptr);

  // The drawing of the same state into a picture of the bar with its shadow
  // room all round, without shadows (no compositor here). The window holds
  // it from its top left corner, but for the room below a bottom pill: that
  // stops at the screen's edge.
  const HUDBarLayout layout = HUDBarLayout::make(bar.model(), HUDColorScheme::dark, HUDPlacementMode::bottomPill,
                                                 std::chrono::system_clock::now());
  HUDDrawOptions options;
  options.shadows = panel.hasAlphaChannel();
  options.reduceMotion = true;
  appkit::CairoSurface picture = renderHUDBarPicture(layout, bar.model(), options, 26);
  ASSERT_EQ(cairo_image_surface_get_width(picture.get()), right - left);
  ASSERT_GT(cairo_image_surface_get_height(picture.get()), bottom - top);
  EXPECT_EQ(bottom, DisplayHeight(x, DefaultScreen(x)));

  std::int64_t compared = 0, differing = 0;
  for (int sy = top; sy < bottom; ++sy) {
    for (int sx = left; sx < right; ++sx) {
      const int px = sx - left, py = sy - top;
      const appkit::Pixel drawn = appkit::pixelAt(picture.get(), px, py);
      if (drawn.alpha < 192) continue;  // outside the window's shape, or its antialiased rim
      const unsigned long value = XGetPixel(shot, sx - left, sy - top);
      const int r = static_cast<int>((value >> 16) & 0xff), g = static_cast<int>((value >> 8) & 0xff),
                b = static_cast<int>(value & 0xff);
      // An opaque window shows the picture over black.
      const int er = drawn.red * drawn.alpha / 255, eg = drawn.green * drawn.alpha / 255,
                eb = drawn.blue * drawn.alpha / 255;
      ++compared;
      if (std::abs(r - er) > 8 || std::abs(g - eg) > 8 || std::abs(b - eb) > 8) ++differing;
    }
  }
  XDestroyImage(shot);
  XCloseDisplay(x);
  EXPECT_GT(compared, 1000);
  EXPECT_LE(differing, compared / 100);
}

}  // namespace
}  // namespace stenor
