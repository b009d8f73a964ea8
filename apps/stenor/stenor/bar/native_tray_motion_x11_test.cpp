// The bar's motion on its real window, its clock moved by the test: a new
// content morphs in frame by frame (a twelfth of a second under reduced
// motion), a held control is drawn pressed until it is let go, and a
// pointer that rests on a control brings up its tool tip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "appkit/screens.h"
#include "appkit/toolkit.h"
#include "stenor/bar/hud_panel_window.h"
#include "stenor/bar/native_tray_controller.h"
#include "stenor/bar/native_tray_test_fixture.h"
#include "support/temp_home.h"

// Last: Xlib's macros clash with the names above.
#include "stenor/bar/native_tray_x11_support.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;

// Drives a real controller in a real X window and judges it by the pixels the server returns and
// by the commands it sends. Two clocks run here: scheduler.advance() moves the bar's own time,
// while pumpEvents() spends real time on toolkit and X events. A picture is therefore taken only
// after shown(), which lets the window settle and paint while the bar's time stands still.
const foundation::SystemTime kStart = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

// The window's pixels, one 32-bit value each.
std::vector<unsigned long> windowPixels(Display* display, Window window, const CGRect& area) {
  // The area is in the window's own coordinates, with fractions cut off. A failed read gives an
  // empty list, so the tests check for that before they compare pictures.
  XImage* image = XGetImage(display, window, static_cast<int>(area.minX()), static_cast<int>(area.minY()),
                            static_cast<unsigned>(area.width()), static_cast<unsigned>(area.height()), AllPlanes,
                            ZPixmap);
  std::vector<unsigned long> pixels;
  if (image == nullptr) return pixels;
  // Row by row, the low 24 bits of each pixel; the mask drops whatever lies above them.
  for (int y = 0; y < static_cast<int>(area.height()); ++y)
    for (int x = 0; x < static_cast<int>(area.width()); ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return pixels;
}

// Each test sets up runtime and reduceMotion, then calls start(). The bar is declared after the
// scheduler and runtime it uses, so it is also destroyed before them.
class NativeTrayMotionX11 : public support::TempHomeTest {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, but TearDown still runs, which is why it checks shownBefore and
    // display.
    if (!appkit::ensureToolkit()) GTEST_SKIP() << "no display";
    runtime.statusDir = tempHome.root() / "status";
    display = XOpenDisplay(nullptr);
    shownBefore.emplace();
  }
  void TearDown() override {
    // The bar goes first, since its own window has to be gone before the wait below.
    bar.reset();
    if (shownBefore) shownBefore->awaitTheOthersGone();
    if (display != nullptr) XCloseDisplay(display);
  }
  void start() {
    NativeTrayEnvironment environment = NativeTrayEnvironment::desktop(scheduler);
    // Keeps the result independent of whether the machine has a microphone.
    environment.blockingWarning = [](const std::optional<fs::path>&) { return std::nullopt; };
    environment.colorScheme = [] { return HUDColorScheme::dark; };
    // Read through the fixture at each call, so a test decides by setting the member.
    environment.reduceMotion = [this] { return reduceMotion; };
    bar = std::make_unique<NativeTrayController>(runtime, TrayPreset{},
                                                 [this](const std::string& w) { sent.push_back(w); },
                                                 std::move(environment));
    shown();
  }
  Window xid() { return static_cast<HUDPanelWindow&>(bar->window()).panel().xid(); }
  // Waits until the window stands where the bar put it and has drawn.
  void shown() {
    // Frames in the bar's coordinates have y growing upwards, so they are converted to X11 pixels
    // before the comparison. Until the window has an id there is no geometry, and the wait goes
    // on.
    support::waitUntil([&] {
      appkit::pumpEvents(std::chrono::milliseconds(5));
      const auto geometry = xid() ? testing::rootGeometry(display, xid()) : std::nullopt;
      return geometry && *geometry == testing::onPixels(appkit::x11FromGlobal(bar->window().frame()));
    });
    // The right geometry does not prove that the contents are painted: 20 rounds of up to 5 ms
    // give the drawing time to happen.
    for (int i = 0; i < 20; ++i) appkit::pumpEvents(std::chrono::milliseconds(5));
    XSync(display, False);
  }
  // What the window shows on the screen.
  std::vector<unsigned long> pixels() {
    const auto window = testing::rootGeometry(display, xid());
    if (!window) return {};
    return windowPixels(display, xid(), CGRect(0, 0, window->width(), window->height()));
  }

  std::optional<testing::ShownWindowsBefore> shownBefore;
  testing::ManualScheduler scheduler{kStart};
  testing::ScriptedRuntime runtime;
  std::unique_ptr<NativeTrayController> bar;
  std::vector<std::string> sent;
  bool reduceMotion = false;
  Display* display = nullptr;
};

TEST_F(NativeTrayMotionX11, ANewContentMorphsInFrameByFrame) {
  start();
  runtime.capture = "recording";
  // The bar has already drawn once in start(). That matters, because a morph begins only when a
  // draw finds a layout key other than the last one drawn.
  runtime.changed();
  // Drawing before the clock moves makes the morph start at the present manual time, so the
  // advances below measure its age.
  shown();
  EXPECT_TRUE(bar->morphing());
  const auto first = pixels();
  ASSERT_FALSE(first.empty());
  scheduler.advance(40ms);  // the next frames come from the bar's own timer
  shown();
  const auto middle = pixels();
  EXPECT_TRUE(bar->morphing());
  EXPECT_NE(first, middle);
  // The morph's age is now 40 + 200 = 240 ms.
  scheduler.advance(200ms);
  shown();
  const auto later = pixels();
  EXPECT_NE(middle, later);
  scheduler.advance(1s);
  shown();
  EXPECT_FALSE(bar->morphing());
}

TEST_F(NativeTrayMotionX11, UnderReducedMotionTheMorphEndsAfterATwelfthOfASecond) {
  reduceMotion = true;
  start();
  runtime.capture = "recording";
  runtime.changed();
  shown();
  EXPECT_TRUE(bar->morphing());
  // At an age of 110 ms the morph must still run, and 10 ms later, at 120 ms, it must be over; the
  // two checks enclose its length.
  scheduler.advance(110ms);
  shown();
  EXPECT_TRUE(bar->morphing());
  scheduler.advance(10ms);
  shown();
  EXPECT_FALSE(bar->morphing());
}

TEST_F(NativeTrayMotionX11, AHeldControlLooksPressedUntilItIsLetGo) {
  // Set before start(), so the bar comes up recording and needs no changed() call.
  runtime.capture = "recording";
  start();
  scheduler.advance(1s);  // settled
  shown();
  // Built from the bar's own model, scheme and time, to learn where the controls stand. Item
  // frames count from the bar's top left corner.
  const HUDBarLayout layout = HUDBarLayout::make(bar->model(), HUDColorScheme::dark, HUDPlacementMode::bottomPill,
                                                 scheduler.now());
  std::optional<CGRect> stop;
  for (const HUDPlacedItem& placed : layout.items)
    if (placed.item.kind() == HUDItem::Kind::stop) stop = placed.frame;
  ASSERT_TRUE(stop);
  const CGRect pill = appkit::x11FromGlobal(bar->pillFrame());
  const auto window = testing::rootGeometry(display, xid());
  ASSERT_TRUE(window);
  // The window is larger than the bar by its shadow room, so the bar's offset in the window is
  // added. With the pill at x 100, the window at 80 and the control at 30, the control is at 100 -
  // 80 + 30 = 50 in the window.
  const CGRect inWindow(pill.minX() - window->minX() + stop->minX(), pill.minY() - window->minY() + stop->minY(),
                        stop->width(), stop->height());
  // The pointer is placed in root coordinates, so the window's origin is added back.
  testing::movePointer(display, static_cast<int>(window->minX() + inWindow.midX()),
                       static_cast<int>(window->minY() + inWindow.midY()));
  // Hovering can change the bar's look, so it has to be in place before the reference picture. The
  // manual clock is not advanced after this, which keeps the waveform still and leaves the press
  // as the difference.
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return bar->model().hovered;
  });
  shown();
  const auto up = windowPixels(display, xid(), inWindow);
  ASSERT_FALSE(up.empty());
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return bar->pressedItem().has_value();
  });
  shown();
  EXPECT_NE(windowPixels(display, xid(), inWindow), up);
  // Pressing only marks the control; its command is sent on release.
  EXPECT_TRUE(sent.empty());
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return !sent.empty();
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"__stop"}));
  // Needs no wait of its own: the release clears the pressed item before it handles the command.
  EXPECT_FALSE(bar->pressedItem());
  shown();
  EXPECT_EQ(windowPixels(display, xid(), inWindow), up);
}

TEST_F(NativeTrayMotionX11, APointerRestingOnAControlShowsItsToolTip) {
  runtime.capture = "recording";
  start();
  scheduler.advance(1s);
  shown();
  const HUDBarLayout layout = HUDBarLayout::make(bar->model(), HUDColorScheme::dark, HUDPlacementMode::bottomPill,
                                                 scheduler.now());
  // Already in root coordinates, so a control's position is this corner plus its frame, without
  // the window's origin.
  const CGRect pill = appkit::x11FromGlobal(bar->pillFrame());
  for (const auto& [kind, tip] : std::vector<std::pair<HUDItem::Kind, std::string>>{
           {HUDItem::Kind::cancel, "Cancel dictation (esc)"}, {HUDItem::Kind::stop, "Finish dictation"}}) {
    SCOPED_TRACE(tip);
    std::optional<CGRect> frame;
    for (const HUDPlacedItem& placed : layout.items)
      if (placed.item.kind() == kind) frame = placed.frame;
    ASSERT_TRUE(frame);
    // The pointer comes to the control as a hand moves it, a few points at a
    // time, and rests; the toolkit shows the tip after a moment.
    const int x = static_cast<int>(pill.minX() + frame->midX()), y = static_cast<int>(pill.minY() + frame->midY());
    // Visits x - 3, x - 2, x - 1 and x, pumping events between moves so that the toolkit sees
    // separate motions.
    for (int step = 3; step >= 0; --step) {
      testing::movePointer(display, x - step, y);
      appkit::pumpEvents(std::chrono::milliseconds(20));
    }
    // The tip's delay runs in real time, so pumping events brings it up and the manual clock stays
    // put.
    support::waitUntil([&] {
      appkit::pumpEvents(std::chrono::milliseconds(5));
      return testing::shownToolTip() == tip;
    });
  }
  // Off the bar, the tip goes.
  testing::movePointer(display, 5, 5);
  support::waitUntil([&] {
    appkit::pumpEvents(std::chrono::milliseconds(5));
    return !testing::shownToolTip();
  });
}

}  // namespace
}  // namespace stenor
