// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include "stenor/dictation/capture_escape_controller.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

#include "input/hotkey_grab.h"
#include "input/hotkey_keymap.h"
#include "stenor/dictation/agent_test_support.h"
#include "stenor/dictation/escape_x11_key_source.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;

// Delivers what the test says; records what the controller holds.
class ScriptedEscapeKeys final : public EscapeKeySource {
 public:
  void install(std::function<void()> onHeld, std::function<void(const ObservedKeyPress&)> onObserved) override {
    // The test plays the source by calling these stored callbacks itself.
    held = std::move(onHeld);
    observed = std::move(onObserved);
  }
  int registerEscape() override {
    // Any status but 0 counts as a failed hold, as it does in update().
    registered = status == 0;
    return status;
  }
  void unregisterEscape() override { registered = false; }

  std::function<void()> held;
  std::function<void(const ObservedKeyPress&)> observed;
  bool registered = false;
  // What registerEscape() answers; set it before update(true) to make the hold fail.
  int status = 0;
};

TEST(CaptureEscapeController, OnePressCancelsOnceWhicheverPathSeesItFirst) {
  auto keys = std::make_shared<ScriptedEscapeKeys>();
  int cancels = 0;
  CaptureEscapeController escape([&] { ++cancels; }, keys);
  const ObservedKeyPress plain{CaptureEscapeController::kEscapeKey, 0, false};

  // The paths are installed by the constructor, so both callbacks exist before the first
  // update(true), but fire() returns while active_ is false.
  keys->observed(plain);
  keys->held();
  EXPECT_EQ(cancels, 0) << "nothing to cancel while idle";
  EXPECT_FALSE(keys->registered);

  escape.update(true);
  EXPECT_TRUE(keys->registered);
  keys->held();
  keys->observed(plain);  // the same press, seen by the other path
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(escape.isActive());
  EXPECT_FALSE(keys->registered) << "the next Escape goes to the application";

  // Armed again, with the two paths in the opposite order: now the watched press cancels and the
  // held one comes too late.
  escape.update(true);
  keys->observed(plain);
  keys->held();
  EXPECT_EQ(cancels, 2);
}

// One arming serves the whole test: were any of the ignored presses to reach fire(), the
// controller would be disarmed and the last press could not cancel.
TEST(CaptureEscapeController, ModifiedRepeatedOrOtherKeysAreNotAnEscape) {
  auto keys = std::make_shared<ScriptedEscapeKeys>();
  int cancels = 0;
  CaptureEscapeController escape([&] { ++cancels; }, keys);
  escape.update(true);
  // Each row breaks one condition of observed(): four with a single modifier, one repeat, and one
  // with a key code other than 53.
  for (const ObservedKeyPress& press : std::vector<ObservedKeyPress>{
           {CaptureEscapeController::kEscapeKey, input::kFlagShift, false},
           {CaptureEscapeController::kEscapeKey, input::kFlagControl, false},
           {CaptureEscapeController::kEscapeKey, input::kFlagAlternate, false},
           {CaptureEscapeController::kEscapeKey, input::kFlagCommand, false},
           {CaptureEscapeController::kEscapeKey, 0, true},
           {36, 0, false}}) {
    keys->observed(press);
  }
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(escape.isActive());
  // 0x10000 is the bit just below those in kModifierFlags (0x1E0000), so the mask gives 0 and the
  // press counts as plain.
  keys->observed({CaptureEscapeController::kEscapeKey, 0x10000 /* caps lock is no modifier */, false});
  EXPECT_EQ(cancels, 1);
}

TEST(CaptureEscapeController, AnEscapeThatCannotBeHeldIsStillWatched) {
  auto keys = std::make_shared<ScriptedEscapeKeys>();
  // A nonzero status makes update() log and return with registered_ still false, while active_
  // stays true.
  keys->status = input::kGrabTaken;
  int cancels = 0;
  CaptureEscapeController escape([&] { ++cancels; }, keys);
  escape.update(true);
  EXPECT_FALSE(keys->registered);
  EXPECT_TRUE(escape.isActive());
  keys->observed({CaptureEscapeController::kEscapeKey, 0, false});
  EXPECT_EQ(cancels, 1);
}

TEST(CaptureEscapeController, APressDeliveredAfterTheControllerWentDoesNothing) {
  auto keys = std::make_shared<ScriptedEscapeKeys>();
  int cancels = 0;
  {
    CaptureEscapeController escape([&] { ++cancels; }, keys);
    escape.update(true);
  }
  // The destructor let go of Escape. The source lives on with both callbacks, whose weak pointers
  // have now expired.
  EXPECT_FALSE(keys->registered);
  keys->held();
  keys->observed({CaptureEscapeController::kEscapeKey, 0, false});
  EXPECT_EQ(cancels, 0);
}

// One of the agent's own menus holds the keyboard while it is open: the
// desktop's copy of an Escape it took closes the menu and nothing else.
TEST(CaptureEscapeController, AnEscapeOneOfOurMenusTookOnlyClosesTheMenu) {
  auto keys = std::make_shared<ScriptedEscapeKeys>();
  int cancels = 0;
  const std::uint32_t menuPress = 1000;
  // The predicate matches on the server time alone, so the two presses below differ only in their
  // time.
  CaptureEscapeController escape([&] { ++cancels; }, keys, [&](std::uint32_t time) { return time == menuPress; });
  escape.update(true);
  // Turned away before fire(), so the controller stays armed and keeps its hold.
  keys->observed({CaptureEscapeController::kEscapeKey, 0, false, menuPress});
  EXPECT_EQ(cancels, 0);
  EXPECT_TRUE(escape.isActive());
  EXPECT_TRUE(keys->registered);
  keys->observed({CaptureEscapeController::kEscapeKey, 0, false, menuPress + 1});
  EXPECT_EQ(cancels, 1) << "the next Escape went to no menu";
}

// Types from a second X client through XTest.
class Typist {
 public:
  // A null name makes Xlib use DISPLAY; the result is null when no display can be opened, which
  // ok() reports.
  Typist() : display_(XOpenDisplay(nullptr)) {}
  ~Typist() {
    // XCloseDisplay needs an open display.
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void tap(unsigned long keysym) {
    // XTest takes keycodes, so the keysym is first mapped through the server's current keyboard
    // layout.
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), True, CurrentTime);
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), False, CurrentTime);
    // Sends the buffered requests and waits until the server has processed them, so the key is
    // typed when tap() returns. False keeps queued events.
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// The runtime with the Escape controller on the real display; this test's
// loop is the agent's main loop.
class CaptureEscapeX11Test : public AgentRuntimeTest {
 protected:
  void SetUp() override {
    AgentRuntimeTest::SetUp();
    // Checked before the typist: without a display its connection is null, and the assertion below
    // would fail the test instead of skipping it.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    ASSERT_TRUE(typist.ok());
    makeState();
    // The source's work is queued on mainQueue, not run at the point where it is posted.
    keys = X11EscapeKeySource::open([this](std::function<void()> work) { mainQueue.async(std::move(work)); });
    ASSERT_TRUE(keys);
    escape = std::make_unique<CaptureEscapeController>(
        [this] { cancelled.push_back(state->cancelCapture()); }, keys);
  }
  void TearDown() override {
    // The controller goes first, while its source and the runtime state its cancel callback uses
    // are still there; its destructor may have a hold to release.
    escape.reset();
    keys.reset();
    AgentRuntimeTest::TearDown();
  }
  // One pass of the main loop, as the service runs it.
  void pass() {
    // Key events and queued work come before the state is read, so update() arms or disarms by
    // what they led to in this same pass.
    keys->dispatchEvents();
    drain();
    const std::string& capture = state->captureState();
    escape->update(capture == "recording" || capture == "processing");
  }
  template <typename Predicate>
  void loopUntil(Predicate ready) {
    // Each try runs a full pass first, because this thread is the main loop and nothing else
    // dispatches the key events while the test waits.
    support::waitUntil([&] {
      pass();
      return ready();
    });
  }
  // Whether another client is kept from Escape, which it is while we hold it.
  static bool escapeHeld() {
    // Tries the same grab from a connection of its own; X refuses a key grab that another client
    // already has. It also answers false when that connection cannot be opened, so a false alone
    // does not prove Escape free.
    auto other = input::HotkeyGrab::open();
    return other && other->grab(CaptureEscapeController::kEscapeKey, 0) == input::kGrabTaken;
  }

  Typist typist;
  std::shared_ptr<X11EscapeKeySource> keys;
  std::unique_ptr<CaptureEscapeController> escape;
  std::vector<JSONValue> cancelled;
};

// Follows one dictation from idle to completed without pressing a key, so each change of the hold
// comes from update() in pass().
TEST_F(CaptureEscapeX11Test, EscapeIsHeldExactlyWhileACaptureIsRecordingOrProcessing) {
  pass();
  EXPECT_FALSE(escapeHeld()) << "idle: Escape reaches the application unchanged";
  // Keeps the recognizer from finishing, so the processing state lasts until release() and can be
  // looked at.
  recognizer.hold = true;
  state->startDictation(request());
  pass();
  EXPECT_TRUE(escapeHeld());
  state->stopDictation();
  pass();
  EXPECT_TRUE(escapeHeld()) << "processing can be cancelled too";
  recognizer.release();
  loopUntil([&] { return state->captureState() == "completed"; });
  pass();
  EXPECT_FALSE(escapeHeld());
  // Normal completion disarms through update(), never through fire(), so nothing was cancelled.
  EXPECT_TRUE(cancelled.empty());
}

TEST_F(CaptureEscapeX11Test, EscapeDuringRecordingDiscardsItAndLetsTheKeyGo) {
  const std::string sid = *recordId(state->startDictation(request()));
  // This pass sees "recording" and arms the controller; a key typed before it would find nothing
  // to cancel.
  pass();
  typist.tap(XK_Escape);
  loopUntil([&] { return state->captureState() == "idle"; });
  // The single tap may be seen by both paths, yet it must cancel once.
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0], JSONValue(JSONObject{{"status", "saved"}, {"message", "Capture canceled and discarded."},
                                               {"recordId", sid}}));
  EXPECT_FALSE(escape->isActive());
  EXPECT_FALSE(escapeHeld());
  // Cancelling while recording removes the session's row altogether, unlike cancelling while
  // processing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions WHERE id = ?", {sid}), 0);
}

TEST_F(CaptureEscapeX11Test, EscapeDuringProcessingCancelsItAndKeepsTheRecording) {
  // Without the hold, processing could finish before the Escape arrives, and there would be
  // nothing left to cancel.
  recognizer.hold = true;
  const std::string sid = *recordId(state->startDictation(request()));
  // Read while the dictation is still live, for the check after the cancel that the file is there.
  const fs::path audio = state->activeLiveDictation->audioOutput;
  state->stopDictation();
  pass();
  typist.tap(XK_Escape);
  loopUntil([&] { return state->captureState() == "idle"; });
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(message(cancelled[0]), "Processing canceled. Recording kept on this computer.");
  EXPECT_TRUE(fs::exists(audio));
  // The row survives as a failed session with its reason, next to the audio file that was kept.
  EXPECT_EQ(textOf("SELECT status || '|' || failure_reason FROM capture_sessions WHERE id = ?", {sid}),
            "failed|Processing canceled.");
  EXPECT_FALSE(escapeHeld());
}

}  // namespace
}  // namespace stenor
