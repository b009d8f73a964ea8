// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "input/hotkey_grab.h"
#include "input/hotkey_keymap.h"
#include "input/hotkey_raw_keys.h"

namespace input {
namespace {

using namespace std::chrono_literals;

// Tests of this program share one Xvfb with every other X test, so each
// uses a combination of its own.
constexpr std::uint32_t kF9 = 101;
constexpr std::uint32_t kF10 = 109;
constexpr std::uint32_t kF11 = 103;

TEST(HotkeyKeymap, MapsVirtualKeysAndModifiers) {
  const std::pair<std::uint32_t, unsigned long> rows[] = {
      {0, XK_a}, {44, XK_slash}, {49, XK_space}, {53, XK_Escape}, {36, XK_Return}, {126, XK_Up}, {101, XK_F9},
  };
  for (const auto& [virtualKey, keysym] : rows) {
    SCOPED_TRACE(virtualKey);
    EXPECT_EQ(keysymForVirtualKey(virtualKey), keysym);
    EXPECT_EQ(virtualKeyForKeysym(keysym), virtualKey);
  }
  EXPECT_EQ(virtualKeyForKeysym(XK_A), 0u);
  EXPECT_EQ(keysymForVirtualKey(52), std::nullopt);
  EXPECT_EQ(virtualKeyForKeysym(XK_Shift_L), std::nullopt);
  EXPECT_EQ(xModifiersForRegistration(kRegisterControl | kRegisterOption), ControlMask | Mod1Mask);
  EXPECT_EQ(xModifiersForRegistration(kRegisterCommand | kRegisterShift), Mod4Mask | ShiftMask);
  EXPECT_EQ(eventFlagsForXModifiers(ControlMask | Mod1Mask | Mod2Mask | LockMask), kFlagControl | kFlagAlternate);
  EXPECT_EQ(eventFlagsForXModifiers(Mod4Mask | ShiftMask), kFlagCommand | kFlagShift);
}

// A second client that types through XTest.
class Typist {
 public:
  Typist() : display_(XOpenDisplay(nullptr)) {}
  ~Typist() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void key(unsigned long keysym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), down ? True : False, CurrentTime);
  }
  // Holds `modifiers`, taps `keysym`, lets go.
  void chord(const std::vector<unsigned long>& modifiers, unsigned long keysym) {
    for (auto m : modifiers) key(m, true);
    key(keysym, true);
    key(keysym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class HotkeyX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    ASSERT_TRUE(typist.ok());
  }

  // Reads the grab's events until `count` arrived or a bound passed.
  static std::vector<bool> pressesOf(HotkeyGrab& grab, std::size_t count) {
    std::vector<bool> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      grab.dispatchPending([&](bool pressed) { seen.push_back(pressed); });
      if (seen.size() >= count) break;
      pollfd fd{grab.connectionNumber(), POLLIN, 0};
      ::poll(&fd, 1, 100);
    }
    return seen;
  }

  Typist typist;
};

TEST_F(HotkeyX11Test, GrabbedCombinationArrivesAsPressAndRelease) {
  auto grab = HotkeyGrab::open();
  ASSERT_TRUE(grab);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<RawKeyEvent> raw;
  auto observer = RawKeyObserver::start(
      [&](const RawKeyEvent& event) {
        if (event.virtualKey != kF9) return;  // keys of other tests
        std::lock_guard lock(mu);
        raw.push_back(event);
        changed.notify_all();
      },
      "Vantle hotkey");
  ASSERT_TRUE(observer) << "XInput 2.2 raw events";

  ASSERT_EQ(grab->grab(kF9, kRegisterControl | kRegisterOption | kRegisterShift), kGrabOK);
  EXPECT_TRUE(grab->isGrabbed());
  typist.chord({XK_Control_L, XK_Alt_L}, XK_F9);  // other modifiers: not ours
  typist.chord({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F9);
  EXPECT_EQ(pressesOf(*grab, 2), (std::vector<bool>{true, false}));

  // The raw stream saw both chords, grabbed or not, with their modifiers.
  std::unique_lock lock(mu);
  changed.wait_for(lock, 5s, [&] { return raw.size() >= 4; });
  ASSERT_EQ(raw.size(), 4u);
  const std::uint64_t ctrlAlt = kFlagControl | kFlagAlternate;
  EXPECT_TRUE(raw[0].keyDown);
  EXPECT_EQ(raw[0].flags, ctrlAlt);
  EXPECT_FALSE(raw[1].keyDown);
  EXPECT_TRUE(raw[2].keyDown);
  EXPECT_FALSE(raw[2].isRepeat);
  EXPECT_EQ(raw[2].flags, ctrlAlt | kFlagShift);
  EXPECT_FALSE(raw[3].keyDown);
}

TEST_F(HotkeyX11Test, CombinationHeldByAnotherClientIsTaken) {
  auto first = HotkeyGrab::open();
  auto second = HotkeyGrab::open();
  ASSERT_TRUE(first && second);
  const std::uint32_t mask = kRegisterCommand | kRegisterControl | kRegisterShift;
  ASSERT_EQ(first->grab(kF10, mask), kGrabOK);
  EXPECT_EQ(second->grab(kF10, mask), kGrabTaken);
  EXPECT_FALSE(second->isGrabbed());
  first->ungrab();
  EXPECT_EQ(second->grab(kF10, mask), kGrabOK);
  EXPECT_EQ(second->grab(52, mask), kGrabUnavailable);  // no key behind that code
  EXPECT_FALSE(second->isGrabbed());
  EXPECT_EQ(second->activeApplicationClass(), std::nullopt);  // Xvfb runs no window manager
}

// Num Lock rather than Caps Lock: the display is shared with tests that
// type text, and Num Lock changes only the keypad.
TEST_F(HotkeyX11Test, GrabSurvivesNumLock) {
  auto grab = HotkeyGrab::open();
  ASSERT_TRUE(grab);
  ASSERT_EQ(grab->grab(kF11, kRegisterControl | kRegisterOption | kRegisterShift), kGrabOK);
  typist.chord({}, XK_Num_Lock);  // Num Lock on
  typist.chord({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_F11);
  typist.chord({}, XK_Num_Lock);  // and off again
  EXPECT_EQ(pressesOf(*grab, 2), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace input
