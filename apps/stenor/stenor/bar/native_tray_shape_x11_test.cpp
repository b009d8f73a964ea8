// The bar's real window and its shapes, with and without a compositing
// manager: after a hover ends the bar is still drawn and can be hovered,
// clicked and dragged again; clicks beside the bar reach the window under it.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "appkit/screens.h"
#include "appkit/toolkit.h"
#include "stenor/bar/hud_panel_window.h"
#include "stenor/bar/native_tray_controller.h"
#include "stenor/bar/native_tray_test_fixture.h"
#include "support/temp_home.h"

// Last: Xlib's macros clash with the names above.
#include <gdk/gdkx.h>

#include "stenor/bar/native_tray_x11_support.h"

namespace stenor {
namespace {

// The desktops the bar meets: with or without a compositing manager, and
// with or without a window manager that frames it.
enum class Desktop { plain, composited, framed, framedComposited };

bool composited(Desktop desktop) { return desktop == Desktop::composited || desktop == Desktop::framedComposited; }
bool framed(Desktop desktop) { return desktop == Desktop::framed || desktop == Desktop::framedComposited; }

class NativeTrayShapeX11 : public support::TempHomeTest, public ::testing::WithParamInterface<Desktop> {
 protected:
  void SetUp() override {
    if (!appkit::ensureToolkit()) GTEST_SKIP() << "no display";
    if (framed(GetParam())) {
      if (!testing::WindowManager::installed()) GTEST_SKIP() << "no openbox";
      managed.emplace();
    }
    if (composited(GetParam())) {
      if (!testing::CompositingManager::installed()) GTEST_SKIP() << "no xcompmgr";
      compositor.emplace();
      // GDK learns of the compositor from the selection's owner change.
      support::waitUntil([] {
        appkit::pumpEvents(std::chrono::milliseconds(5));
        return gdk_screen_is_composited(gdk_screen_get_default());
      });
    }
    runtime.statusDir = tempHome.root() / "status";
    scheduler = HUDScheduler::mainLoop();
    display = XOpenDisplay(nullptr);
    shownBefore.emplace();
  }
  void TearDown() override {
    bar.reset();
    if (shownBefore) shownBefore->awaitTheOthersGone();
    // The pointer leaves the bar's place, where the next test's bar starts.
    if (display != nullptr) {
      testing::movePointer(display, 5, 5);
      XCloseDisplay(display);
    }
    // Let GDK see the compositor go before the next test builds its window;
    // a test skipped before it started has none, and a display of the
    // test's own goes with it.
    if (compositor) {
      compositor.reset();
      if (!managed)
        support::waitUntil([] {
          appkit::pumpEvents(std::chrono::milliseconds(5));
          return !gdk_screen_is_composited(gdk_screen_get_default());
        });
    }
    managed.reset();
  }

  void start(const std::function<void(NativeTrayEnvironment&)>& adjust = {}) {
    NativeTrayEnvironment environment = NativeTrayEnvironment::desktop(*scheduler);
    environment.blockingWarning = [](const std::optional<fs::path>&) { return std::nullopt; };
    environment.colorScheme = [] { return HUDColorScheme::dark; };
    environment.hotkeyHint = [](const std::optional<fs::path>&) { return HUDHotkeyHint{"F8", false}; };
    if (adjust) adjust(environment);
    bar = std::make_unique<NativeTrayController>(runtime, TrayPreset{},
                                                 [this](const std::string& w) { sent.push_back(w); },
                                                 std::move(environment));
    // A window manager shows the bar once it has framed it.
    if (managed)
      support::waitUntil([&] {
        pump();
        return xid() != 0 && testing::topLevelOf(display, xid()) != xid() && testing::rootGeometry(display, xid());
      });
    settle();
  }
  Window xid() { return static_cast<HUDPanelWindow&>(bar->window()).panel().xid(); }
  void pump() { appkit::pumpEvents(std::chrono::milliseconds(5)); }

  // Waits until the window stands settled round the bar on the display,
  // where it was asked to stand: with its shadow room round it, none above
  // the notch's island and none past the screen's edges.
  void settle() {
    const CGRect screen(0, 0, DisplayWidth(display, DefaultScreen(display)),
                        DisplayHeight(display, DefaultScreen(display)));
    std::optional<CGRect> geometry;
    CGRect settled;
    const bool failedBefore = HasFatalFailure();
    support::waitUntil([&] {
      pump();
      const CGRect pill = bar->pillFrame();
      CGRect room(pill.minX() - 26, pill.minY() - 26, pill.width() + 52, pill.height() + 52);
      if (bar->placement().mode == HUDPlacementMode::notch) room.size.height -= 26;
      settled = testing::onPixels(appkit::x11FromGlobal(testing::clampedTo(room, screen)));
      if (testing::onPixels(appkit::x11FromGlobal(bar->window().frame())) != settled || xid() == 0) return false;
      geometry = testing::rootGeometry(display, xid());
      return geometry && *geometry == settled;
    });
    if (HasFatalFailure() && !failedBefore)
      ADD_FAILURE() << "the window stands at " << describe(geometry) << ", asked for " << describe(settled);
  }
  static std::string describe(const std::optional<CGRect>& r) {
    if (!r) return "nowhere";
    return ::testing::PrintToString(r->width()) + "x" + ::testing::PrintToString(r->height()) + "+" +
           ::testing::PrintToString(r->minX()) + "+" + ::testing::PrintToString(r->minY());
  }
  // The bar's rectangle in root coordinates, where its window stands.
  CGRect pillOnRoot() {
    const CGRect asked = testing::onPixels(appkit::x11FromGlobal(bar->window().frame()));
    const CGRect shown = testing::rootGeometry(display, xid()).value_or(asked);
    const CGRect pill = appkit::x11FromGlobal(bar->pillFrame());
    return CGRect(pill.minX() + shown.minX() - asked.minX(), pill.minY() + shown.minY() - asked.minY(), pill.width(),
                  pill.height());
  }
  // The bar's centre in root coordinates.
  std::pair<int, int> barCenter() {
    const CGRect pill = pillOnRoot();
    return {static_cast<int>(pill.midX()), static_cast<int>(pill.midY())};
  }
  // The bar is drawn where it stands: its window shows it (without a
  // compositor the window is cut to what was drawn, so an empty cut means
  // nothing is shown) and takes the pointer over it.
  void expectDrawnAndAnswering(const char* after) {
    SCOPED_TRACE(after);
    const auto [cx, cy] = barCenter();
    const auto geometry = testing::rootGeometry(display, xid());
    ASSERT_TRUE(geometry);
    const double x = cx - geometry->minX(), y = cy - geometry->minY();
    support::waitUntil([&] {
      pump();
      return testing::shapeContains(testing::shapeRectangles(display, xid(), ShapeBounding), x, y) &&
             testing::shapeContains(testing::shapeRectangles(display, xid(), ShapeInput), x, y);
    });
    testing::movePointer(display, cx, cy);
    support::waitUntil([&] {
      pump();
      return bar->model().hovered;
    });
    settle();
    awaitPointerOnBar();
  }
  // Waits until the display has the pointer on the bar's window, so that a
  // press now reaches the bar. A window that grows or moves keeps the cut
  // of its last drawing until it is drawn again, out of place meanwhile;
  // the bar changes its window only while the test pumps events, and once
  // every request of the toolkit's connection is carried out, what the
  // display says here holds when the press arrives.
  void awaitPointerOnBar() {
    support::waitUntil([&] {
      pump();
      XSync(gdk_x11_get_default_xdisplay(), False);
      return testing::windowUnderPointer(display) == xid();
    });
  }
  // Drags the bar by its centre, in 20 steps, and drops it.
  void drag(int dx, int dy) {
    const auto [cx, cy] = barCenter();
    testing::movePointer(display, cx, cy);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    for (int step = 1; step <= 20; ++step) {
      testing::movePointer(display, cx + step * dx / 20, cy + step * dy / 20);
      pump();
    }
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    support::waitUntil([&] {
      pump();
      return bar->placement().mode == HUDPlacementMode::free && !bar->dragging();
    });
  }
  // How many of `clicks` at a point reach `below`: a last click at
  // `elsewhere`, on `below` alone, marks the end of them. None of them
  // starts anything.
  int clicksReaching(testing::PlainClient& below, std::pair<int, int> at, int clicks, std::pair<int, int> elsewhere) {
    below.takePresses();
    for (int i = 0; i < clicks; ++i) testing::click(display, at.first, at.second);
    testing::click(display, elsewhere.first, elsewhere.second);
    int presses = 0;
    bool marked = false;
    support::waitUntil([&] {
      pump();
      XSync(below.display(), False);
      while (XPending(below.display()) > 0) {
        XEvent event;
        XNextEvent(below.display(), &event);
        if (event.type != ButtonPress) continue;
        if (event.xbutton.x_root == elsewhere.first && event.xbutton.y_root == elsewhere.second) {
          marked = true;
        } else {
          ++presses;
        }
      }
      return marked;
    });
    EXPECT_TRUE(sent.empty());
    return presses;
  }
  void leave() {
    testing::movePointer(display, 5, 5);
    support::waitUntil([&] {
      pump();
      return !bar->model().hovered;
    });
    settle();
  }

  std::optional<testing::OnManagedDisplay> managed;
  std::optional<testing::CompositingManager> compositor;
  std::optional<testing::ShownWindowsBefore> shownBefore;
  testing::ScriptedRuntime runtime;
  std::unique_ptr<HUDScheduler> scheduler;
  std::unique_ptr<NativeTrayController> bar;
  std::vector<std::string> sent;
  Display* display = nullptr;
};

TEST_P(NativeTrayShapeX11, TheBarStaysDrawnAndAnswersAfterHoverClickAndDrag) {
  start();
  expectDrawnAndAnswering("first hover");
  leave();
  expectDrawnAndAnswering("hover after a hover");

  // A click on the hovered idle bar starts a dictation.
  const auto [cx, cy] = barCenter();
  testing::click(display, cx, cy);
  support::waitUntil([&] {
    pump();
    return !sent.empty();
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"talk"}));
  leave();
  expectDrawnAndAnswering("hover after a click");

  // A drag 200 points to the left makes the bar free; it is drawn and
  // answers where it was dropped.
  drag(-200, -100);
  leave();
  expectDrawnAndAnswering("hover after a drag");
  sent.clear();
  const auto [dx, dy] = barCenter();
  EXPECT_LT(dx, cx - 150);
  testing::click(display, dx, dy);
  support::waitUntil([&] {
    pump();
    return !sent.empty();
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"talk"}));
}

TEST_P(NativeTrayShapeX11, AClickBesideTheBarReachesTheWindowBelow) {
  testing::PlainClient below(340, 600, 600, 200);
  start();
  const CGRect pill = pillOnRoot();
  const auto window = testing::rootGeometry(display, xid());
  ASSERT_TRUE(window);
  // 12 points above the bar: inside its window's shadow room, outside the
  // bar and the 4 points round it that count as on it.
  const int x = static_cast<int>(pill.midX()), y = static_cast<int>(pill.minY()) - 12;
  ASSERT_GT(y, window->minY());
  EXPECT_EQ(clicksReaching(below, {x, y}, 1, {350, 610}), 1);
  // The bar itself still takes its clicks.
  const auto [cx, cy] = barCenter();
  testing::click(display, cx, cy);
  support::waitUntil([&] {
    pump();
    return !sent.empty();
  });
  XSync(below.display(), False);
  EXPECT_EQ(below.takePresses(), 0);
}

TEST_P(NativeTrayShapeX11, FromTheStartTheIdleBarTakesThePointerOverItsMarginsOnly) {
  testing::PlainClient below(340, 600, 600, 200);
  testing::movePointer(display, 5, 5);
  start();
  // The idle sliver: a 44 x 6 outline inside its 64 x 30 click area, which
  // the hover slack grows by 4 points on every side.
  const CGRect area = pillOnRoot();
  ASSERT_EQ(area.size, (CGSize{64, 30}));
  const CGRect outline(area.minX() + 10, area.minY() + 12, 44, 6);
  // Clicks in the window's shadow room beyond that reach the window below,
  // on every side: from the start, before any hover, and after hovers.
  struct Spot {
    const char* where;
    int x, y;
  };
  const Spot beyond[] = {
      {"above", static_cast<int>(outline.midX()), static_cast<int>(area.minY()) - 8},
      {"below", static_cast<int>(outline.midX()), static_cast<int>(area.maxY()) + 8},
      {"left", static_cast<int>(area.minX()) - 8, static_cast<int>(outline.midY())},
      {"right", static_cast<int>(area.maxX()) + 8, static_cast<int>(outline.midY())},
      {"top left", static_cast<int>(area.minX()) - 6, static_cast<int>(area.minY()) - 6},
  };
  auto clicksBeyondReachBelow = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Spot& spot : beyond) {
      SCOPED_TRACE(spot.where);
      EXPECT_EQ(clicksReaching(below, {spot.x, spot.y}, 1, {350, 610}), 1);
    }
    EXPECT_FALSE(bar->model().hovered);
  };
  clicksBeyondReachBelow("at start");
  // 6 pixels above or beside the drawn outline is on the bar: the pointer
  // there hovers it, and a click there starts a dictation.
  const Spot near[] = {
      {"above the outline", static_cast<int>(outline.midX()), static_cast<int>(outline.minY()) - 6},
      {"beside the outline", static_cast<int>(outline.maxX()) + 6, static_cast<int>(outline.midY())},
  };
  for (const Spot& spot : near) {
    SCOPED_TRACE(spot.where);
    testing::movePointer(display, spot.x, spot.y);
    support::waitUntil([&] {
      pump();
      return bar->model().hovered;
    });
    leave();
  }
  sent.clear();
  testing::click(display, static_cast<int>(outline.midX()), static_cast<int>(outline.minY()) - 6);
  support::waitUntil([&] {
    pump();
    return !sent.empty();
  });
  EXPECT_EQ(sent, (std::vector<std::string>{"talk"}));
  sent.clear();
  leave();
  clicksBeyondReachBelow("after hovers and a click");
}

// Wherever the bar goes, dragged or moved by its placements (as a window
// manager carries the moves out, in its own time and place), it takes the
// pointer only where it stands now: clicks where it stood, and 8 points
// beyond its click area, reach the window below; 6 points off its drawn
// outline the pointer hovers it.
TEST_P(NativeTrayShapeX11, WhereverItGoesTheBarTakesThePointerOnlyWhereItStands) {
  // Short of the whole screen, which a window manager would take for a
  // full-screen window and raise over the bar.
  testing::PlainClient below(1, 1, DisplayWidth(display, DefaultScreen(display)) - 2,
                             DisplayHeight(display, DefaultScreen(display)) - 2);
  testing::movePointer(display, 5, 5);
  start();
  struct Move {
    const char* name;
    std::function<void()> make;
  };
  const Move moves[] = {
      {"a drag 300 points left", [&] { drag(-300, 0); }},
      {"the bottom pill", [&] { bar->setPlacement(HUDPlacementMode::bottomPill); }},
      {"back to free", [&] { bar->setPlacement(HUDPlacementMode::free); }},
      {"the notch", [&] { bar->setPlacement(HUDPlacementMode::notch); }},
      {"the bottom pill after the notch", [&] { bar->setPlacement(HUDPlacementMode::bottomPill); }},
  };
  int formerPlacesClicked = 0;
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    const CGRect former = pillOnRoot();
    move.make();
    leave();
    const CGRect area = pillOnRoot();
    const int x = static_cast<int>(former.midX()), y = static_cast<int>(former.midY());
    // Unless the bar's window still stands there.
    const auto window = testing::rootGeometry(display, xid());
    ASSERT_TRUE(window);
    if (!window->contains({static_cast<double>(x), static_cast<double>(y)})) {
      ++formerPlacesClicked;
      for (int i = 0; i < 2; ++i) EXPECT_EQ(clicksReaching(below, {x, y}, 1, {5, 5}), 1) << "click " << i;
    }
    // The idle sliver: a 44 x 6 outline (6 x 44 upright) in the middle of
    // its click area.
    const bool upright = area.height() > area.width();
    const CGSize outlineSize = upright ? CGSize{6, 44} : CGSize{44, 6};
    const CGRect outline(area.midX() - outlineSize.width / 2, area.midY() - outlineSize.height / 2, outlineSize.width,
                         outlineSize.height);
    const int screenWidth = DisplayWidth(display, DefaultScreen(display));
    const int screenHeight = DisplayHeight(display, DefaultScreen(display));
    const std::pair<int, int> beyond[] = {
        {static_cast<int>(area.midX()), static_cast<int>(area.minY()) - 8},
        {static_cast<int>(area.midX()), static_cast<int>(area.maxY()) + 8},
        {static_cast<int>(area.minX()) - 8, static_cast<int>(area.midY())},
        {static_cast<int>(area.maxX()) + 8, static_cast<int>(area.midY())},
    };
    for (const auto& [bx, by] : beyond) {
      SCOPED_TRACE(::testing::Message() << "beyond the area at " << bx << "," << by);
      if (bx >= 0 && by >= 0 && bx < screenWidth && by < screenHeight) {
        EXPECT_EQ(clicksReaching(below, {bx, by}, 1, {5, 5}), 1);
      }
    }
    EXPECT_FALSE(bar->model().hovered);
    const std::pair<int, int> near[] = {
        {static_cast<int>(outline.midX()), static_cast<int>(outline.minY()) - 6},
        {static_cast<int>(outline.maxX()) + 6, static_cast<int>(outline.midY())},
    };
    for (const auto& [nx, ny] : near) {
      SCOPED_TRACE(::testing::Message() << "off the outline at " << nx << "," << ny);
      testing::movePointer(display, nx, ny);
      support::waitUntil([&] {
        pump();
        return bar->model().hovered;
      });

      leave();
    }
  }
  EXPECT_GE(formerPlacesClicked, 4);
}

// Every placement after every other, on every desktop: the bar's window
// stands where its layout asked, so the bar is drawn where its layout put
// it; the pointer on the drawn bar hovers it and a click there acts on it;
// 8 points beyond its click area the window below takes the click.
TEST_P(NativeTrayShapeX11, EveryPlacementAfterEveryOtherStandsWhereItsLayoutPutIt) {
  const int screenWidth = DisplayWidth(display, DefaultScreen(display));
  const int screenHeight = DisplayHeight(display, DefaultScreen(display));
  testing::PlainClient below(1, 1, screenWidth - 2, screenHeight - 2);
  testing::movePointer(display, 5, 5);
  start();
  // A free place of its own, away from the bottom centre.
  drag(-300, -200);
  leave();
  struct Place {
    const char* name;
    HUDPlacementMode mode;
    bool vertical;
  };
  const Place pill{"the bottom pill", HUDPlacementMode::bottomPill, false};
  const Place notch{"the notch", HUDPlacementMode::notch, false};
  const Place dropped{"free", HUDPlacementMode::free, false};
  const Place upright{"the vertical bar", HUDPlacementMode::bottomPill, true};
  // From free, each placement follows each other once.
  const Place* order[] = {&upright, &pill,    &dropped, &notch, &upright, &dropped,
                          &pill,    &upright, &notch,   &pill,  &notch,   &dropped};
  const Place* from = &dropped;
  for (const Place* to : order) {
    SCOPED_TRACE(::testing::Message() << from->name << " then " << to->name);
    from = to;
    bar->setVertical(to->vertical);
    bar->setPlacement(to->mode);
    leave();
    ASSERT_FALSE(HasFatalFailure());
    // Settled, the window stands where it was asked to: the layout's
    // rectangle for the bar is where it is drawn.
    const auto window = testing::rootGeometry(display, xid());
    ASSERT_TRUE(window);
    EXPECT_EQ(*window, testing::onPixels(appkit::x11FromGlobal(bar->window().frame())));
    const CGRect area = appkit::x11FromGlobal(bar->pillFrame());
    const int cx = static_cast<int>(area.midX()), cy = static_cast<int>(area.midY());
    // The pixel in the middle of the outline is the outline's.
    support::waitUntil([&] {
      pump();
      return testing::isDark(testing::screenPixel(display, cx, cy));
    });
    const std::pair<int, int> beyond[] = {
        {cx, static_cast<int>(area.minY()) - 8},
        {cx, static_cast<int>(area.maxY()) + 8},
        {static_cast<int>(area.minX()) - 8, cy},
        {static_cast<int>(area.maxX()) + 8, cy},
    };
    for (const auto& [bx, by] : beyond) {
      SCOPED_TRACE(::testing::Message() << "beyond the area at " << bx << "," << by);
      if (bx >= 0 && by >= 0 && bx < screenWidth && by < screenHeight) {
        EXPECT_EQ(clicksReaching(below, {bx, by}, 1, {5, 5}), 1);
      }
    }
    testing::movePointer(display, cx, cy);
    support::waitUntil([&] {
      pump();
      return bar->model().hovered;
    });
    awaitPointerOnBar();
    testing::click(display, cx, cy);
    support::waitUntil([&] {
      pump();
      return !sent.empty();
    });
    EXPECT_EQ(sent, (std::vector<std::string>{"talk"}));
    sent.clear();
    XSync(below.display(), False);
    EXPECT_EQ(below.takePresses(), 0);
  }
}

// Another client hiding the bar's window (as a window manager's iconify or
// show-desktop does) leaves nothing of the bar taking clicks there.
TEST_P(NativeTrayShapeX11, ABarUnmappedByAnotherClientTakesNoClicks) {
  testing::PlainClient below(340, 600, 600, 200);
  testing::movePointer(display, 5, 5);
  start();
  const auto [cx, cy] = barCenter();
  XUnmapWindow(display, xid());
  XSync(display, False);
  support::waitUntil([&] {
    pump();
    return !testing::rootGeometry(display, xid());
  });
  // On the bar, and in the ring round it that counts as on it.
  EXPECT_EQ(clicksReaching(below, {cx, cy}, 1, {350, 610}), 1);
  EXPECT_EQ(clicksReaching(below, {cx, cy - 17}, 1, {350, 610}), 1);
}

// Another client that withdraws the bar's window and shows it again leaves
// the bar above the other windows, also once a window manager starts anew,
// whether the bar was shown again before it stopped or while none ran: a
// window shown over the bar's place then leaves the bar to the pointer.
TEST_P(NativeTrayShapeX11, TheBarStaysAboveAfterAnotherClientWithdrawsAndShowsIt) {
  if (!framed(GetParam())) GTEST_SKIP() << "only a window manager keeps windows above others";
  testing::movePointer(display, 5, 5);
  start();
  testing::ManagedDisplay& desktop = testing::ManagedDisplay::shared();
  auto withdraw = [&] {
    XUnmapWindow(display, xid());
    XSync(display, False);
    support::waitUntil([&] {
      pump();
      return !testing::rootGeometry(display, xid());
    });
  };
  // Under a window manager the bar shows once it is framed; one stopped
  // before that would leave it unshown.
  auto show = [&] {
    XMapWindow(display, xid());
    XSync(display, False);
    support::waitUntil([&] {
      pump();
      return testing::rootGeometry(display, xid()).has_value();
    });
  };
  // The new window manager's own window stays after the test.
  auto startWindowManager = [&] {
    desktop.startWindowManager();
    shownBefore->add(testing::windowManagerWindow(display));
  };
  auto restartWindowManager = [&] {
    desktop.stopWindowManager();
    startWindowManager();
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"withdrawn and shown", [&] { withdraw(), show(); }},
      {"withdrawn and shown, then the window manager restarted", [&] { withdraw(), show(), restartWindowManager(); }},
      {"withdrawn, shown while no window manager runs, then one started",
       [&] { withdraw(), desktop.stopWindowManager(), show(), startWindowManager(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The window manager shows the bar once it has framed it.
    support::waitUntil([&] {
      pump();
      return testing::topLevelOf(display, xid()) != xid() && testing::rootGeometry(display, xid());
    });
    settle();
    testing::PlainClient over(340, 600, 600, 200);
    const auto [cx, cy] = barCenter();
    testing::movePointer(display, cx, cy);
    support::waitUntil([&] {
      pump();
      return bar->model().hovered;
    });
    awaitPointerOnBar();
    EXPECT_GT(testing::stackIndex(display, xid()), testing::stackIndex(display, over.window()));
    leave();
  }
}

TEST_P(NativeTrayShapeX11, ItsContextMenuStaysAboveTheBarWhenTheBarMoves) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Vantle");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show(quit);
  g_object_ref_sink(menu);
  // A right click on the bar opens the menu, as the agent's does.
  start([menu](NativeTrayEnvironment& environment) {
    environment.showMenu = [menu] { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); };
  });
  const auto [cx, cy] = barCenter();
  testing::click(display, cx, cy, 3);
  Window menuWindow = 0;
  support::waitUntil([&] {
    pump();
    GdkWindow* w = gtk_widget_get_window(gtk_widget_get_toplevel(menu));
    menuWindow = w != nullptr && gdk_window_is_viewable(w) ? GDK_WINDOW_XID(w) : 0;
    return menuWindow != 0;
  });
  // The bar grows into the recording pill and moves.
  const CGRect before = bar->window().frame();
  runtime.capture = "recording";
  runtime.changed();
  support::waitUntil([&] {
    pump();
    return bar->window().frame() != before;
  });
  for (int i = 0; i < 10; ++i) pump();
  XSync(display, False);
  EXPECT_GT(testing::stackIndex(display, menuWindow), testing::stackIndex(display, xid()));
  gtk_menu_popdown(GTK_MENU(menu));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

TEST_P(NativeTrayShapeX11, ItsContextMenuOpensWithoutTheBarsToolTipOverIt) {
  GtkWidget* menu = gtk_menu_new();
  for (const char* title : {"Check for Updates…", "Quit Vantle"}) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  g_object_ref_sink(menu);
  testing::movePointer(display, 5, 5);
  start([menu](NativeTrayEnvironment& environment) {
    environment.showMenu = [menu] { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); };
  });
  // The pointer rests on the hovered bar until its tip shows, then the
  // right button opens the menu there.
  expectDrawnAndAnswering("hover");
  const HUDBarLayout layout = HUDBarLayout::make(bar->model(), HUDColorScheme::dark, HUDPlacementMode::bottomPill,
                                                 scheduler->now());
  std::optional<CGRect> control;
  for (const HUDPlacedItem& placed : layout.items)
    if (placed.item.kind() == HUDItem::Kind::start) control = placed.frame;
  ASSERT_TRUE(control);
  const CGRect pill = pillOnRoot();
  const int x = static_cast<int>(pill.minX() + control->midX()), y = static_cast<int>(pill.minY() + control->midY());
  for (int step = 3; step >= 0; --step) {
    testing::movePointer(display, x - step, y);
    pump();
  }
  support::waitUntil([&] {
    pump();
    return testing::shownToolTip().has_value();
  });
  testing::click(display, x, y, 3);
  GdkWindow* menuWindow = nullptr;
  support::waitUntil([&] {
    pump();
    menuWindow = gtk_widget_get_window(gtk_widget_get_toplevel(menu));
    return menuWindow != nullptr && gdk_window_is_viewable(menuWindow);
  });
  // While the menu is open no tip of the bar shows, however long the
  // pointer rests (a tip comes within a second), and the menu stays above
  // the bar.
  for (int i = 0; i < 300; ++i) {
    pump();
    ASSERT_FALSE(testing::shownToolTip()) << "after " << i << " turns";
  }
  XSync(display, False);
  EXPECT_GT(testing::stackIndex(display, GDK_WINDOW_XID(menuWindow)), testing::stackIndex(display, xid()));
  gtk_menu_popdown(GTK_MENU(menu));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

INSTANTIATE_TEST_SUITE_P(Desktops, NativeTrayShapeX11,
                         ::testing::Values(Desktop::plain, Desktop::composited, Desktop::framed,
                                           Desktop::framedComposited),
                         [](const auto& info) {
                           switch (info.param) {
                             case Desktop::plain: return "Plain";
                             case Desktop::composited: return "Composited";
                             case Desktop::framed: return "Framed";
                             case Desktop::framedComposited: return "FramedComposited";
                           }
                           return "";
                         });

}  // namespace
}  // namespace stenor
