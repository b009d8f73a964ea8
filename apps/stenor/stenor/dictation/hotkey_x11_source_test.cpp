// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "stenor/dictation/hotkey_x11_source.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/serial_queue.h"
#include "support/wait_until.h"
#include "input/hotkey_grab.h"
#include "stenor/dictation/hotkey_controller.h"
#include "stenor/dictation/system_insertion_environment.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;

// Types chords from a second X client through XTest.
class Typist {
 public:
  Typist() : display_(XOpenDisplay(nullptr)) {}
  ~Typist() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void chord(const std::vector<unsigned long>& modifiers, unsigned long keysym) {
    for (auto m : modifiers) key(m, true);
    key(keysym, true);
    key(keysym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
    XSync(display_, False);
  }

 private:
  void key(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
  }
  Display* display_;
};

struct Event {
  bool pressed;
  DictationHotkeySource source;
};

// The controller on the real desktop: its main loop is this test's loop.
class HotkeyX11SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    ASSERT_TRUE(typist.ok());
    keys = X11HotkeyKeySource::open([this](std::function<void()> job) { mainQueue.async(std::move(job)); });
    ASSERT_TRUE(keys);
    controller = std::make_unique<NativeHotkeyController>(
        *keys, dispatch::systemClock(),
        [this](const NativeTriggerSettings&, bool pressed, DictationHotkeySource source) {
          events.push_back({pressed, source});
        },
        [this](const std::string& message) { leaks.push_back(message); }, nullptr);
  }

  // Runs the main loop until `done` holds or a bound passes.
  template <class Done>
  void runUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{keys->connectionNumber(), POLLIN, 0}, {mainQueue.wakeFd(), POLLIN, 0}};
      ::poll(fds, 2, 100);
      keys->dispatchEvents();
      mainQueue.drain();
    }
  }

  Typist typist;
  dispatch::MainQueue mainQueue;
  std::unique_ptr<X11HotkeyKeySource> keys;
  std::unique_ptr<NativeHotkeyController> controller;
  std::vector<Event> events;
  std::vector<std::string> leaks;
};

TEST_F(HotkeyX11SourceTest, ShortcutReachesTheControllerOncePerPressAndRelease) {
  // F12 with control, option and shift: virtual key 111.
  const NativeTriggerSettings settings{"hold", {"⌃⌥⇧F12", 111u, {"ctrl", "option", "shift"}}};
  ASSERT_TRUE(controller->apply(settings));
  EXPECT_TRUE(controller->carbonRegistered());
  EXPECT_TRUE(controller->tapActive());
  typist.chord({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F12);
  runUntil([&] { return events.size() >= 2; });
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[0].pressed);
  EXPECT_FALSE(events[1].pressed);
  EXPECT_TRUE(leaks.empty());
  EXPECT_EQ(*controller->health().json().member("carbon")->asString(), "registered");
}

TEST_F(HotkeyX11SourceTest, ShortcutTakenByAnotherClientLeaks) {
  // F8 with command and control: virtual key 100, held by another client.
  auto other = input::HotkeyGrab::open();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->grab(100, 0x100 | 0x1000), input::kGrabOK);
  const NativeTriggerSettings settings{"toggle", {"⌃⌘F8", 100u, {"ctrl", "cmd"}}};
  EXPECT_TRUE(controller->apply(settings));  // the tap still holds it
  EXPECT_FALSE(controller->carbonRegistered());
  EXPECT_EQ(controller->lastError(), "hotkey-registration-failed--9878");

  typist.chord({XK_Control_L, XK_Super_L}, XK_F8);
  runUntil([&] { return !leaks.empty() && events.size() >= 2; });
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_TRUE(leaks[0].starts_with("Dictation hotkey Ctrl+Super+F8 reached unknown (key-event watch active, X11 grab not held"))
      << leaks[0];
  EXPECT_EQ(controller->health().leaks, 1);
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[0].pressed);
  EXPECT_FALSE(events[1].pressed);
}

// A focused window of its own that notices every keyboard grab: X tells the
// focused window of an active grab with a focus change of mode NotifyGrab.
class GrabWatcher {
 public:
  GrabWatcher() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(display_, window_, FocusChangeMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent event;;) {
      XNextEvent(display_, &event);
      if (event.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    grabsSeen();  // the focus it just took
  }
  ~GrabWatcher() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // How many grab-related focus changes arrived since the last call.
  int grabsSeen() {
    XSync(display_, False);
    int grabs = 0;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if ((event.type == FocusOut || event.type == FocusIn) &&
          (event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab))
        ++grabs;
    }
    return grabs;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// X11 answers "secure input" without a keyboard grab probe (one could
// swallow a key the user is typing): the hot key's report says unknown and
// insertion takes it as off, and neither grabs the keyboard.
TEST_F(HotkeyX11SourceTest, AskingForSecureInputNeverGrabsTheKeyboard) {
  GrabWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  {
    // The watcher does see a grab: another client takes the keyboard for a moment.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XUngrabKeyboard(other, CurrentTime);
    XCloseDisplay(other);
    support::waitUntil([&] { return watcher.grabsSeen() > 0; });
  }
  EXPECT_EQ(keys->secureInputEnabled(), std::nullopt);
  SystemInsertionEnvironment environment(false);
  EXPECT_FALSE(environment.isSecureInputEnabled());
  EXPECT_EQ(watcher.grabsSeen(), 0);
}

}  // namespace
}  // namespace stenor
