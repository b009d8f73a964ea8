// The bar's context menu inside a running agent: opened with a right click
// and closed every way a person closes it (Escape, a click elsewhere, a key
// equivalent), it leaves no GLib warning behind and the agent goes on
// answering on its socket. The Escape that closes a menu of the agent's
// during a recording closes the menu and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "appkit/toolkit.h"
#include "input/hotkey_grab.h"
#include "stenor/dictation/capture_escape_controller.h"
#include "support/glib_log_guard.h"
#include "support/pulse_server.h"
#include "support/wait_until.h"

// Last: Xlib's macros clash with the names above.
#include <X11/keysym.h>

#include "stenor/bar/bar_agent_x11_test_support.h"

namespace stenor {
namespace {

using foundation::CGRect;

// A window's _NET_WM_WINDOW_TYPE, or 0.
Atom windowType(Display* display, Window window) {
  Atom type = 0, actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 1, False, XA_ATOM,
                         &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1) type = *reinterpret_cast<Atom*>(data);
    XFree(data);
  }
  return type;
}

// The shown windows of the window tree titled `title`, or of the window
// type `type`; with a `pid`, only those of that process. The agent's pop-ups
// come and go meanwhile: a window gone before it is read is no error, just
// not shown.
std::vector<Window> shownWindows(Display* display, const char* title, const char* type = nullptr, pid_t pid = 0) {
  const auto previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  std::vector<Window> found;
  const Atom wanted = type != nullptr ? XInternAtom(display, type, False) : 0;
  for (Window window : testing::treeWindows(display)) {
    if (!testing::rootGeometry(display, window) || (pid != 0 && testing::windowPid(display, window) != pid)) continue;
    bool match = false;
    if (type != nullptr) {
      match = windowType(display, window) == wanted;
    } else {
      char* name = nullptr;
      if (XFetchName(display, window, &name) && name != nullptr) {
        match = std::string(name) == title;
        XFree(name);
      }
    }
    if (match && (pid == 0 || testing::windowPid(display, window) == pid)) found.push_back(window);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

void pressKeys(Display* display, std::initializer_list<KeySym> keys) {
  for (KeySym key : keys) XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
  for (auto key = std::rbegin(keys); key != std::rend(keys); ++key)
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, *key), False, CurrentTime);
  XSync(display, False);
}

TEST(AgentMenuX11, ClosingTheBarsMenuAnyWayLeavesNoWarningAndTheAgentAnswers) {
  const char* displayName = std::getenv("DISPLAY");
  if (displayName == nullptr) GTEST_SKIP() << "no display";
  Display* display = XOpenDisplay(nullptr);
  // A critical ends the agent at once, so one that slips past the log is
  // still seen as the agent no longer answering.
  testing::BarOnlyAgent agent(display, displayName, {{"G_DEBUG", "fatal-criticals"}});
  std::optional<CGRect> bar;
  support::waitUntil([&] {
    const auto windows = shownWindows(display, "Vantle dictation bar", nullptr, agent.pid());
    bar = windows.empty() ? std::nullopt : testing::rootGeometry(display, windows.front());
    return bar && bar->width() == 64 + 52 && bar->midX() == 640;
  });

  struct Way {
    const char* name;
    std::function<void()> close;
  };
  const Way ways[] = {
      {"Escape", [&] { pressKeys(display, {XK_Escape}); }},
      {"a click elsewhere", [&] { testing::click(display, 40, 40); }},
      {"Control+O", [&] { pressKeys(display, {XK_Control_L, XK_o}); }},
      {"Escape again", [&] { pressKeys(display, {XK_Escape}); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    testing::click(display, static_cast<int>(bar->midX()), static_cast<int>(bar->midY()), 3);
    support::waitUntil([&] { return !shownWindows(display, nullptr, "_NET_WM_WINDOW_TYPE_POPUP_MENU").empty(); });
    way.close();
    support::waitUntil([&] { return shownWindows(display, nullptr, "_NET_WM_WINDOW_TYPE_POPUP_MENU").empty(); });
    const std::string reply = testing::exchange(agent.socket(), "{\"id\":\"r\",\"method\":\"readHUDAppearance\",\"version\":1}\n");
    ASSERT_NE(reply.find("\"id\":\"r\""), std::string::npos) << reply;
  }
  testing::movePointer(display, 5, 5);
  const support::ChildResult run = agent.stop(SIGTERM);
  EXPECT_EQ(run.signal, SIGTERM) << run.standardError;  // its own orderly end, not an abort
  EXPECT_EQ(support::glibFaultLines(run.standardError), "");
  XCloseDisplay(display);
}

// The process's resident memory in kB.
long residentKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Without a compositor the presses in the ring round the drawn bar reach
// the bar through its input-only window, with no event of the toolkit's
// behind them: the menu still opens, every time, with no warning, and each
// closed menu is let go.
TEST(AgentMenuX11, ARightClickInTheRingRoundTheBarOpensTheMenu) {
  const char* displayName = std::getenv("DISPLAY");
  if (displayName == nullptr) GTEST_SKIP() << "no display";
  Display* display = XOpenDisplay(nullptr);
  testing::BarOnlyAgent agent(display, displayName, {{"G_DEBUG", "fatal-criticals"}});
  std::optional<CGRect> idle;
  support::waitUntil([&] {
    const auto windows = shownWindows(display, "Vantle dictation bar", nullptr, agent.pid());
    idle = windows.empty() ? std::nullopt : testing::rootGeometry(display, windows.front());
    return idle && idle->width() == 64 + 52 && idle->midX() == 640;
  });
  const int x = static_cast<int>(idle->midX());
  auto openAndClose = [&](const std::function<void()>& press) {
    press();
    support::waitUntil([&] { return !shownWindows(display, nullptr, "_NET_WM_WINDOW_TYPE_POPUP_MENU").empty(); });
    pressKeys(display, {XK_Escape});
    support::waitUntil([&] { return shownWindows(display, nullptr, "_NET_WM_WINDOW_TYPE_POPUP_MENU").empty(); });
    const std::string reply =
        testing::exchange(agent.socket(), "{\"id\":\"r\",\"method\":\"readHUDAppearance\",\"version\":1}\n");
    ASSERT_NE(reply.find("\"id\":\"r\""), std::string::npos) << reply;
  };
  std::vector<long> resident;  // kB, after each round
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // The hovered bar, 2 points above its drawn top edge.
    testing::movePointer(display, x, static_cast<int>(idle->midY()));
    std::optional<CGRect> grown;
    support::waitUntil([&] {
      const auto windows = shownWindows(display, "Vantle dictation bar", nullptr, agent.pid());
      grown = windows.empty() ? std::nullopt : testing::rootGeometry(display, windows.front());
      return grown && grown->width() > 2 * idle->width();
    });
    const int top = static_cast<int>(grown->minY()) + 26;
    openAndClose([&] { testing::click(display, x, top - 2, 3); });
    resident.push_back(residentKB(agent.pid()));
    testing::movePointer(display, 5, 5);
    support::waitUntil([&] {
      const auto windows = shownWindows(display, "Vantle dictation bar", nullptr, agent.pid());
      const auto bar = windows.empty() ? std::nullopt : testing::rootGeometry(display, windows.front());
      return bar && *bar == *idle;
    });
  }
  // The idle sliver's margin, 6 points above its 44 x 6 outline, before the
  // bar grows: a right click, then a Control+click.
  const int margin = static_cast<int>(idle->minY()) + 26 + 12 - 6;
  openAndClose([&] { testing::click(display, x, margin, 3); });
  testing::movePointer(display, 5, 5);
  openAndClose([&] {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), True, CurrentTime);
    testing::click(display, x, margin);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), False, CurrentTime);
    XSync(display, False);
  });
  testing::movePointer(display, 5, 5);
  // The toolkit loads what it then keeps once, in a step of up to 2 MB in
  // any round; a menu kept after it closed would add over 100 kB in every
  // round.
  int grown = 0;
  for (std::size_t i = 1; i < resident.size(); ++i) grown += resident[i] - resident[i - 1] >= 100 ? 1 : 0;
  EXPECT_LT(grown, 4) << ::testing::PrintToString(resident);
  const support::ChildResult run = agent.stop(SIGTERM);
  EXPECT_EQ(run.signal, SIGTERM) << run.standardError;
  EXPECT_EQ(support::glibFaultLines(run.standardError), "");
  XCloseDisplay(display);
}

// The desktops the agent's menus meet: the bare display, and one whose
// window manager frames the bar.
enum class Desktop { plain, framed };

class AgentMenuEscapeX11 : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    if (!appkit::ensureToolkit()) GTEST_SKIP() << "no display";
    server = support::testPulseServer();
    if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    if (GetParam() == Desktop::framed) {
      if (!testing::WindowManager::installed()) GTEST_SKIP() << "no openbox";
      managed.emplace();
    }
    display = XOpenDisplay(nullptr);
    const std::string name = support::pulseDeviceName("vantle_menu", "microphone");
    microphone.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + name});
  }
  void TearDown() override {
    microphone.reset();
    if (display != nullptr) XCloseDisplay(display);
    managed.reset();
  }

  // The drawn bar of the agent `pid`, in root coordinates: with no
  // compositor on these desktops, its window is cut to the bar's outline.
  std::optional<CGRect> barFrame(pid_t pid) {
    const auto windows = shownWindows(display, "Vantle dictation bar", nullptr, pid);
    if (windows.empty()) return std::nullopt;
    const auto window = testing::rootGeometry(display, windows.front());
    if (!window) return std::nullopt;
    const CGRect shape = testing::shapeExtents(testing::shapeRectangles(display, windows.front(), ShapeBounding));
    if (shape.width() <= 0 || shape.height() <= 0) return std::nullopt;
    return CGRect(window->minX() + shape.minX(), window->minY() + shape.minY(), shape.width(), shape.height());
  }
  // The centre of the Cleanup chip on the recording bar `bar` (its drawn
  // outline), once the bar is drawn to its size: the widest run of lighter
  // pixels across the bar's surface, 8 px above its middle, where no text
  // reaches.
  std::optional<std::pair<int, int>> chipCentre(const CGRect& bar) {
    const int left = static_cast<int>(bar.minX()) + 18, width = static_cast<int>(bar.width()) - 2 * 18;
    const int y = static_cast<int>(bar.midY()) - 8;
    XImage* row = XGetImage(display, DefaultRootWindow(display), left, y, static_cast<unsigned>(width), 1, AllPlanes,
                            ZPixmap);
    if (row == nullptr) return std::nullopt;
    auto brightness = [&](int x) {
      const unsigned long pixel = XGetPixel(row, x, 0);
      return static_cast<int>((pixel >> 16 & 0xff) + (pixel >> 8 & 0xff) + (pixel & 0xff));
    };
    // The surface at both ends: the bar has grown to its window.
    const int surface = brightness(0);
    const bool grown = surface > 0 && brightness(width - 1) == surface;
    int best = 0, bestStart = 0;
    for (int x = 0, start = 0; x <= width; ++x) {
      if (x < width && brightness(x) > surface + 24) continue;
      if (x - start > best) best = x - start, bestStart = start;
      start = x + 1;
    }
    XDestroyImage(row);
    if (!grown || best < 30) return std::nullopt;
    return std::pair{left + bestStart + best / 2, static_cast<int>(bar.midY())};
  }
  std::string captureState(const testing::BarOnlyAgent& agent) {
    const std::string reply =
        testing::exchange(agent.socket(), "{\"id\":\"m\",\"method\":\"getCaptureMeter\",\"version\":1}\n");
    const foundation::JSONValue parsed = foundation::parseJSON(reply);
    const auto* result = parsed.member("result");
    return result != nullptr ? testing::eventText(*result, "state") : reply;
  }
  // Another client cannot have Escape while the agent holds it for the recording.
  static bool escapeHeld() {
    auto other = input::HotkeyGrab::open();
    return other && other->grab(CaptureEscapeController::kEscapeKey, 0) == input::kGrabTaken;
  }

  std::optional<std::string> server;
  std::optional<testing::OnManagedDisplay> managed;
  Display* display = nullptr;
  std::optional<support::PulseModule> microphone;
};

TEST_P(AgentMenuEscapeX11, EscapeOnAnOpenMenuClosesItAndTheNextOneCancelsTheRecording) {
  testing::BarOnlyAgent agent(display, std::getenv("DISPLAY"),
                              {{"G_DEBUG", "fatal-criticals"},
                               {"PULSE_SERVER", *server},
                               {"VANTLE_STENOR_ASR_COMMAND", "echo words > {output}"},
                               {"VANTLE_STENOR_ASR_MODEL_ID", "echo"},
                               {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}});
  support::writeText(agent.status() / "audio-input.json",
                     "{\"deviceId\":\"" + support::pulseDeviceName("vantle_menu", "microphone") + "\"}");
  support::waitUntil([&] { return barFrame(agent.pid()).has_value(); });
  // The detailed bar shows the Cleanup chip while it records.
  EXPECT_NE(testing::exchange(agent.socket(), "{\"id\":\"a\",\"method\":\"configureHUDAppearance\",\"params\":"
                                              "{\"appearance\":{\"level\":\"detailed\"}},\"version\":1}\n")
                .find("Dictation bar updated."),
            std::string::npos);
  const auto started = foundation::parseJSON(testing::exchange(
      agent.socket(), "{\"id\":\"s\",\"method\":\"startDictation\",\"params\":{\"mode\":\"talk\"},\"version\":1}\n"));
  ASSERT_TRUE(started.member("result")) << foundation::writeJSON(started);
  const std::string session = testing::eventText(*started.member("result"), "recordId");
  support::waitUntil([&] { return captureState(agent) == "recording" && escapeHeld(); });
  std::optional<CGRect> bar;
  std::optional<std::pair<int, int>> chip;
  support::waitUntil([&] {
    bar = barFrame(agent.pid());
    return bar && (chip = chipCentre(*bar)).has_value();
  });

  struct Menu {
    const char* name;
    std::function<void()> open;
  };
  // A right click on the waveform, clear of the chip and the buttons.
  const int waveform = static_cast<int>(bar->minX()) + 30;
  const Menu menus[] = {
      {"the bar's context menu", [&] { testing::click(display, waveform, chip->second, 3); }},
      {"the Cleanup chip's menu", [&] { testing::click(display, chip->first, chip->second); }},
  };
  for (const Menu& menu : menus) {
    SCOPED_TRACE(menu.name);
    menu.open();
    support::waitUntil([&] { return !shownWindows(display, nullptr, "_NET_WM_WINDOW_TYPE_POPUP_MENU").empty(); });
    pressKeys(display, {XK_Escape});
    support::waitUntil([&] { return shownWindows(display, nullptr, "_NET_WM_WINDOW_TYPE_POPUP_MENU").empty(); });
    ASSERT_EQ(captureState(agent), "recording");
    EXPECT_TRUE(escapeHeld());
    testing::movePointer(display, 5, 5);
  }
  pressKeys(display, {XK_Escape});
  support::waitUntil([&] { return captureState(agent) == "idle"; });
  EXPECT_EQ(testing::sessionStages(agent.status(), session), (std::vector<std::string>{"recording", "canceled"}));
  EXPECT_EQ(testing::eventText(testing::sessionEvent(agent.status(), session, "canceled"), "message"),
            "Capture canceled and discarded.");
  const support::ChildResult run = agent.stop(SIGTERM);
  EXPECT_EQ(run.signal, SIGTERM) << run.standardError;
  EXPECT_EQ(support::glibFaultLines(run.standardError), "");
}

INSTANTIATE_TEST_SUITE_P(Desktops, AgentMenuEscapeX11, ::testing::Values(Desktop::plain, Desktop::framed),
                         [](const auto& info) { return info.param == Desktop::plain ? "Plain" : "Framed"; });

}  // namespace
}  // namespace stenor
