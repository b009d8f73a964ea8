/*
 * Drives the controller through a fake desktop and checks what comes out: the event sequence, tap
 * verdicts, registration and health. A test plays the tap thread with tap(), the system-wide
 * registration with grab() and the monitor with leak(). Jobs posted to the main thread wait in a
 * queue until drain() runs them, which tap() and leak() do themselves, so everything stays on one
 * thread in a fixed order. Time moves only when a test advances the fake clock. The fixture's
 * callbacks record events, leak messages and tap switch-offs for comparison.
 */
#include "stenor/dictation/hotkey_controller.h"

#include <deque>

#include <gtest/gtest.h>

namespace stenor {
namespace {

using namespace std::chrono_literals;

// The modifiers of the `slash` shortcut as they arrive in key events.
constexpr std::uint64_t kCtrlAlt = kEventFlagControl | kEventFlagAlternate;

// Declared ahead because the port refers back to its key source.
class FakeKeySource;

// Holds the switch a real tap would have. The controller's side owns it through the pointer
// createTap() returns, while the back reference lets its destructor tell the key source that the
// tap is gone.
struct FakeTapPort : DictationHotkeyTapPort {
  explicit FakeTapPort(FakeKeySource& owner) : owner(owner) {}
  ~FakeTapPort() override;
  FakeKeySource& owner;
  bool enabled = false;
};

// The desktop as the controller sees it; the test plays the tap thread by
// calling tap() and the main loop by calling drain().
class FakeKeySource : public HotkeyKeySource, public DictationHotkeyTapSystem {
 public:
  // One object plays both the key source and the tap system, so tests set up and inspect
  // everything through `keys`.
  DictationHotkeyTapSystem& tapSystem() override { return *this; }
  bool isTrusted() override { return trusted; }
  // Hands ownership of the port to the caller and keeps a raw pointer for the tests, which the
  // port's destructor clears. The attempt is counted before the failure switch is looked at, so a
  // failed creation counts too. The handler stays stored even after the port is destroyed.
  std::unique_ptr<DictationHotkeyTapPort> createTap(Handler handler) override {
    ++tapsCreated;
    if (failTapCreation) return nullptr;
    tapHandler = std::move(handler);
    auto created = std::make_unique<FakeTapPort>(*this);
    port = created.get();
    return created;
  }
  // The cast holds because createTap() makes no other kind of port.
  bool isEnabled(DictationHotkeyTapPort& p) override { return static_cast<FakeTapPort&>(p).enabled; }
  void enable(DictationHotkeyTapPort& p) override { static_cast<FakeTapPort&>(p).enabled = true; }

  // The handler is kept even when the status reports a failure, so grab() has something to call
  // either way.
  int installHotkeyHandler(std::function<void(bool)> handler) override {
    hotkeyHandler = std::move(handler);
    return handlerStatus;
  }
  // A refused call still raises registerCalls but leaves an earlier registration as it was. An
  // empty `registration` after a refusal therefore means that unregisterHotkey() ran before.
  int registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers) override {
    ++registerCalls;
    if (registerStatus != kHotkeyStatusOK) return registerStatus;
    registration = std::pair(keyCode, modifiers);
    return kHotkeyStatusOK;
  }
  void unregisterHotkey() override { registration.reset(); }
  bool installKeyMonitor(std::function<void(const ObservedKey&)> m) override {
    monitor = std::move(m);
    return true;
  }
  // Queues the job and never runs it in place, so a test can act between a report and its
  // handling, as the teardown test does.
  void postToMain(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  std::optional<std::string> frontmostApplicationId() override { return frontmost; }
  std::optional<bool> secureInputEnabled() override { return secureInput; }

  // The tap thread sees one event; its reports reach the main thread.
  TapVerdict tap(TapEventType type, std::int64_t keyCode = 0, std::uint64_t flags = 0, bool repeat = false) {
    // The verdict is taken before the queue is drained, because a tap has to answer at once,
    // without waiting for the main thread to handle its report.
    const TapVerdict verdict = tapHandler(type, {keyCode, flags, repeat});
    drain();
    return verdict;
  }
  // Calls the handler directly, without the queue, and doesn't look at whether a registration is
  // held.
  void grab(bool pressed) { hotkeyHandler(pressed); }
  void leak(std::int64_t keyCode, std::uint64_t flags, bool keyDown, bool repeat = false) {
    monitor({keyCode, flags, keyDown, repeat});
    drain();
  }
  void drain() {
    while (!jobs.empty()) {
      // The job leaves the queue before it runs, so it may post further jobs; those run in the
      // same drain.
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }

  bool trusted = true;
  bool failTapCreation = false;
  // Three answers: on, off, or empty for a desktop that can't tell.
  std::optional<bool> secureInput = false;
  int handlerStatus = kHotkeyStatusOK;
  int registerStatus = kHotkeyStatusOK;
  int tapsCreated = 0;
  int registerCalls = 0;
  std::optional<std::string> frontmost = "org.gnome.TextEditor";
  Handler tapHandler;
  // Not owned; null before the first tap and again once that port is destroyed.
  FakeTapPort* port = nullptr;
  std::function<void(bool)> hotkeyHandler;
  std::function<void(const ObservedKey&)> monitor;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> registration;
  std::deque<std::function<void()>> jobs;
};

// Defined down here because it needs the complete FakeKeySource.
FakeTapPort::~FakeTapPort() { owner.port = nullptr; }

// One onEvent call without its settings, comparable so that a test can check a whole sequence,
// order and length included.
struct Event {
  bool pressed;
  DictationHotkeySource source;
  friend bool operator==(const Event&, const Event&) = default;
};

class HotkeyControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { makeController(); }

  // Kept apart from SetUp() so that a test can build a second controller after changing how the
  // key source behaves during construction.
  void makeController() {
    controller = std::make_unique<NativeHotkeyController>(
        keys, clock,
        [this](const NativeTriggerSettings& s, bool pressed, DictationHotkeySource source) {
          events.push_back({pressed, source});
          lastSettings = s;
        },
        [this](const std::string& message) { leakMessages.push_back(message); },
        [this](DictationHotkeyTapDisable reason, DictationHotkeyTapCounters counters) {
          disables.emplace_back(reason, counters);
        });
  }

  // Key code 44 with ctrl and option; the registration expects the modifier mask 0x1800 for it.
  const NativeTriggerSettings slash{"toggle", {"⌃⌥/", 44u, {"ctrl", "option"}}};
  // Differs from `slash` in mode, key and modifiers, so a leftover of the old target would show.
  // Its cmd modifier registers as 0x100.
  const NativeTriggerSettings letterK{"hold", {"⌘K", 40u, {"cmd"}}};
  // Declared before the controller, as is the clock, so both are destroyed after it; it holds
  // references to them.
  FakeKeySource keys;
  dispatch::FakeClock clock;
  std::unique_ptr<NativeHotkeyController> controller;
  std::vector<Event> events;
  std::optional<NativeTriggerSettings> lastSettings;
  std::vector<std::string> leakMessages;
  std::vector<std::pair<DictationHotkeyTapDisable, DictationHotkeyTapCounters>> disables;
};

TEST_F(HotkeyControllerTest, ApplyArmsTheTapAndTheRegistration) {
  EXPECT_FALSE(controller->registered());
  EXPECT_TRUE(controller->apply(slash));
  EXPECT_EQ(keys.registration, std::pair(44u, 0x1800u));
  ASSERT_TRUE(keys.port);
  EXPECT_TRUE(keys.port->enabled);
  EXPECT_EQ(keys.tapsCreated, 1);
  EXPECT_EQ(controller->health().json(),
            foundation::JSONValue(foundation::JSONObject{{"tap", "active"},
                                                         {"carbon", "registered"},
                                                         {"suspended", false},
                                                         {"tapDisabledByTimeout", 0},
                                                         {"tapDisabledByUserInput", 0},
                                                         {"lastTapDisabledAt", nullptr},
                                                         {"leaks", 0},
                                                         {"lastLeakAt", nullptr}}));
  // The same settings again only maintain: a switched-off tap comes back.
  keys.port->enabled = false;
  // The creation count stays at 1 below: the existing tap is switched on again, not replaced.
  EXPECT_TRUE(controller->apply(slash));
  EXPECT_TRUE(keys.port->enabled);
  EXPECT_EQ(keys.tapsCreated, 1);

  EXPECT_FALSE(controller->apply(std::nullopt));
  EXPECT_FALSE(keys.registration);
  // The fake still holds the tap's handler, so this shows that the handler itself lets the
  // shortcut through once there are no settings.
  EXPECT_EQ(keys.tap(TapEventType::keyDown, 44, kCtrlAlt), TapVerdict::pass);
  EXPECT_TRUE(events.empty());
}

// Six reports of one press arrive here: down, repeat and up from the tap, each followed by the
// registration's copy. Just the first press and the first release come out, both as eventTap
// because the tap spoke first. The repeat is still swallowed, so it doesn't reach the focused
// application.
TEST_F(HotkeyControllerTest, OnePhysicalPressReachesOnEventOnce) {
  controller->apply(slash);
  EXPECT_EQ(keys.tap(TapEventType::keyDown, 44, kCtrlAlt), TapVerdict::swallow);
  keys.grab(true);
  EXPECT_EQ(keys.tap(TapEventType::keyDown, 44, kCtrlAlt, true), TapVerdict::swallow);  // auto-repeat
  keys.grab(true);                                                                      // repeated grab press
  EXPECT_EQ(keys.tap(TapEventType::keyUp, 44, kCtrlAlt), TapVerdict::swallow);
  keys.grab(false);
  EXPECT_EQ(events, (std::vector<Event>{{true, DictationHotkeySource::eventTap},
                                        {false, DictationHotkeySource::eventTap}}));
  EXPECT_EQ(lastSettings, slash);
}

// Both paths report every press; a quick tap whose press and release came
// by one path before the other path's press was handled still counts once,
// and so does each later tap, in either order.
TEST_F(HotkeyControllerTest, AQuickTapReportedByBothPathsCountsOnce) {
  controller->apply(slash);
  const auto tapDown = [&] { keys.tap(TapEventType::keyDown, 44, kCtrlAlt); };
  const auto tapUp = [&] { keys.tap(TapEventType::keyUp, 44, kCtrlAlt); };
  keys.grab(true);
  // This release leaves the gate open for a new press, so the gate alone couldn't tell the tap's
  // late copy below from a second tap. Dropping it is the work of the twin reports.
  keys.grab(false);
  tapDown();  // the tap's reports of the same tap, handled later
  tapUp();
  clock.advance(300ms);
  tapDown();  // the next tap: now the tap's reports come first
  tapUp();
  keys.grab(true);
  keys.grab(false);
  using S = DictationHotkeySource;
  // Eight reports of two physical taps leave four events, and each tap carries the source that
  // reported it first.
  EXPECT_EQ(events, (std::vector<Event>{{true, S::carbon}, {false, S::carbon}, {true, S::eventTap},
                                        {false, S::eventTap}}));

  // A press one path missed costs no later press once its window has passed.
  events.clear();
  clock.advance(1s);
  tapDown();  // the registration missed this one
  tapUp();
  // Past the window, the tap's unmatched press no longer waits for a copy. Inside it, the grab's
  // next press could be taken for that copy and dropped.
  clock.advance(HotkeyTwinReports::kWindow + 1s);
  keys.grab(true);
  keys.grab(false);
  EXPECT_EQ(events, (std::vector<Event>{{true, S::eventTap}, {false, S::eventTap}, {true, S::carbon},
                                        {false, S::carbon}}));
}

// Keys must match in code and in the modifiers that count, but once the key is held its repeats
// and its release are swallowed whatever the modifiers. A user may let go of Ctrl before the slash
// key, and the rest of that press still belongs to the shortcut.
TEST_F(HotkeyControllerTest, TapFiltersByKeyAndModifiers) {
  controller->apply(slash);
  struct Row {
    const char* name;
    TapEventType type;
    std::int64_t keyCode;
    std::uint64_t flags;
    bool repeat;
    TapVerdict verdict;
  };
  // The rows run in order against one tap and build on each other. Row four presses the key, so
  // rows five and six, with no flags at all, are still swallowed; that release ends the hold, and
  // the same key-up in row seven passes. Moving a row changes what the later ones should expect.
  const Row rows[] = {
      {"other key", TapEventType::keyDown, 45, kCtrlAlt, false, TapVerdict::pass},
      {"other modifiers", TapEventType::keyDown, 44, kCtrlAlt | kEventFlagShift, false, TapVerdict::pass},
      {"no modifiers", TapEventType::keyDown, 44, 0, false, TapVerdict::pass},
      {"unrelated flag bits are ignored", TapEventType::keyDown, 44, kCtrlAlt | 0x100, false, TapVerdict::swallow},
      {"repeat of held key", TapEventType::keyDown, 44, 0, true, TapVerdict::swallow},
      {"its release", TapEventType::keyUp, 44, 0, false, TapVerdict::swallow},
      {"release not held", TapEventType::keyUp, 44, kCtrlAlt, false, TapVerdict::pass},
      {"repeat with target flags", TapEventType::keyDown, 44, kCtrlAlt, true, TapVerdict::swallow},
      {"release after silent repeat", TapEventType::keyUp, 44, 0, false, TapVerdict::swallow},
      {"repeat with other flags", TapEventType::keyDown, 44, kEventFlagShift, true, TapVerdict::pass},
      {"other event type", TapEventType::other, 44, kCtrlAlt, false, TapVerdict::pass},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keys.tap(row.type, row.keyCode, row.flags, row.repeat), row.verdict);
  }
  // One press and its release; the silent repeat and its release reached
  // the gate as a release without press.
  EXPECT_EQ(events, (std::vector<Event>{{true, DictationHotkeySource::eventTap},
                                        {false, DictationHotkeySource::eventTap}}));
}

TEST_F(HotkeyControllerTest, GateDropsUnpairedReportsUntilTheTapIsSwitchedOff) {
  controller->apply(slash);
  keys.grab(false);  // release without press
  keys.grab(true);
  keys.grab(true);  // second press while held
  EXPECT_EQ(events.size(), 1u);

  keys.registerStatus = kHotkeyStatusOK;
  keys.unregisterHotkey();  // lost meanwhile; the switch-off registers again
  // Moves time away from the start, so the switch-off time checked below can't match by being the
  // initial time.
  clock.advance(3s);
  // The first grab press is still held here. The switch-off marks its release as possibly lost,
  // which is what lets another press through at the end without a release in between.
  EXPECT_EQ(keys.tap(TapEventType::disabledByTimeout), TapVerdict::pass);
  EXPECT_EQ(keys.tap(TapEventType::disabledByUserInput), TapVerdict::pass);
  ASSERT_EQ(disables.size(), 2u);
  EXPECT_EQ(disables[1].first, DictationHotkeyTapDisable::userInput);
  // The counters are running totals: the second report carries the earlier timeout as well as its
  // own user input.
  EXPECT_EQ(disables[1].second, (DictationHotkeyTapCounters{1, 1}));
  EXPECT_TRUE(keys.port->enabled);
  const auto health = controller->health();
  EXPECT_EQ(health.lastTapDisabledAt, clock.wallNow());
  EXPECT_EQ(health.tap, (DictationHotkeyTapCounters{1, 1}));

  keys.grab(true);  // the release may have been lost: a new press goes through
  EXPECT_EQ(events, (std::vector<Event>{{true, DictationHotkeySource::carbon}, {true, DictationHotkeySource::carbon}}));
}

// A lease lasts six seconds from its latest renewal. Taken at 0 s and renewed at 2 s, it still
// holds at 7.9 s and ends at exactly 8 s; the call at 9 s finds nothing left to end and returns
// false.
TEST_F(HotkeyControllerTest, SuspensionLeasesPauseAndRearm) {
  controller->apply(slash);
  const auto start = clock.wallNow();
  EXPECT_TRUE(controller->suspend("window-a", start));
  EXPECT_FALSE(keys.registration);
  EXPECT_EQ(keys.tap(TapEventType::keyDown, 44, kCtrlAlt), TapVerdict::pass);
  EXPECT_TRUE(controller->health().suspended);
  EXPECT_FALSE(controller->suspend("window-a", start + 2s));  // extends the lease
  // A client without a lease can't end someone else's.
  EXPECT_FALSE(controller->resume("window-b"));
  EXPECT_FALSE(controller->expireSuspensions(start + 7900ms));
  EXPECT_TRUE(controller->expireSuspensions(start + 8s));
  EXPECT_FALSE(controller->expireSuspensions(start + 9s));
  EXPECT_TRUE(keys.registration);
  EXPECT_EQ(keys.tap(TapEventType::keyDown, 44, kCtrlAlt), TapVerdict::swallow);

  // Lets go of the key first, so the next suspension starts with nothing held.
  keys.tap(TapEventType::keyUp, 44, kCtrlAlt);
  EXPECT_TRUE(controller->suspend("window-a", start));
  // False because the shortcut was suspended already, yet window-b now has its own lease.
  EXPECT_TRUE(controller->suspend("window-b", start) == false);
  // window-b's lease still stands, so the shortcut stays suspended until the resume() after this
  // one.
  EXPECT_FALSE(controller->resume("window-a"));
  EXPECT_TRUE(controller->resume("window-b"));
  EXPECT_FALSE(controller->resume("window-b"));
}

// Without the release sent by suspend(), a listener would wait for one that can't come: with the
// target gone, the real key-up passes to the application and adds no event.
TEST_F(HotkeyControllerTest, SuspendingWhileHeldReleasesTheShortcut) {
  controller->apply(slash);
  keys.tap(TapEventType::keyDown, 44, kCtrlAlt);
  controller->suspend("recorder", clock.wallNow());
  EXPECT_EQ(events, (std::vector<Event>{{true, DictationHotkeySource::eventTap},
                                        {false, DictationHotkeySource::suspended}}));
  EXPECT_EQ(keys.tap(TapEventType::keyUp, 44, kCtrlAlt), TapVerdict::pass);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(HotkeyControllerTest, SettingsAppliedWhileSuspendedArmWhenTheLeaseEnds) {
  controller->apply(slash);
  controller->suspend("recorder", clock.wallNow());
  // Counted after suspend(), so any registration made by apply() or maintain() during the lease
  // would show.
  const int calls = keys.registerCalls;
  controller->apply(letterK);
  controller->maintain();
  EXPECT_EQ(keys.registerCalls, calls);
  EXPECT_FALSE(keys.registration);
  EXPECT_EQ(controller->settings(), letterK);
  EXPECT_TRUE(controller->resume("recorder"));
  EXPECT_EQ(keys.registration, std::pair(40u, 0x100u));
  EXPECT_EQ(keys.tap(TapEventType::keyDown, 40, kEventFlagCommand), TapVerdict::swallow);
  // The old shortcut is an ordinary key again; resume() armed the settings stored last.
  EXPECT_EQ(keys.tap(TapEventType::keyDown, 44, kCtrlAlt), TapVerdict::pass);
}

TEST_F(HotkeyControllerTest, LeakedKeyCountsAsAPressAndRearms) {
  keys.trusted = false;  // no tap: the leak report says so
  controller->apply(slash);
  // Set after apply() so that the first registration succeeded. The message below still says the
  // grab is held because it describes the state before re-arming, while the registration itself is
  // gone afterwards.
  keys.registerStatus = -1;
  clock.advance(1s);
  keys.leak(44, kCtrlAlt, true);
  // A repeat belongs to the leak already reported: no second message, count or press.
  keys.leak(44, kCtrlAlt, true, true);  // its repeat
  ASSERT_EQ(leakMessages.size(), 1u);
  EXPECT_EQ(leakMessages[0],
            "Dictation hotkey Ctrl+Alt+/ reached org.gnome.TextEditor (key-event watch inactive, X11 grab held, secure "
            "input off, accessibility missing, key-event watch disabled 0× by timeout and 0× by user input); "
            "re-arming.");
  EXPECT_FALSE(keys.registration);  // rearm unregistered, the retry failed
  // The status is appended with its own minus sign, hence the two dashes before the 1.
  EXPECT_EQ(controller->lastError(), "hotkey-registration-failed--1");
  keys.leak(44, kCtrlAlt, false);
  EXPECT_EQ(events, (std::vector<Event>{{true, DictationHotkeySource::leak}, {false, DictationHotkeySource::leak}}));
  const auto health = controller->health();
  EXPECT_EQ(health.leaks, 1);
  EXPECT_EQ(health.lastLeakAt, clock.wallNow());

  keys.leak(44, 0, true);          // other modifiers
  keys.leak(45, kCtrlAlt, true);   // other key
  // The leaked press ended with the key-up above, so this one has no press to release.
  keys.leak(44, kCtrlAlt, false);  // key-up without a leaked key-down
  EXPECT_EQ(controller->health().leaks, 1);
  EXPECT_EQ(events.size(), 2u);

  // Lets resume() register again, which is why the next message reports the grab as held.
  keys.registerStatus = kHotkeyStatusOK;
  keys.frontmost.reset();
  keys.secureInput = true;
  controller->suspend("recorder", clock.wallNow());
  keys.leak(44, kCtrlAlt, true);  // ignored while suspended
  controller->resume("recorder");
  keys.leak(44, kCtrlAlt, true);
  EXPECT_EQ(leakMessages.back(),
            "Dictation hotkey Ctrl+Alt+/ reached unknown (key-event watch inactive, X11 grab held, secure input on, "
            "accessibility missing, key-event watch disabled 0× by timeout and 0× by user input); re-arming.");

  // A desktop that cannot tell (X11) says so.
  keys.secureInput.reset();
  // Ends the previous leaked press, so the key-down that follows stands for a new one.
  keys.leak(44, kCtrlAlt, false);
  keys.leak(44, kCtrlAlt, true);
  EXPECT_EQ(leakMessages.back(),
            "Dictation hotkey Ctrl+Alt+/ reached unknown (key-event watch inactive, X11 grab held, secure input unknown, "
            "accessibility missing, key-event watch disabled 0× by timeout and 0× by user input); re-arming.");
}

TEST_F(HotkeyControllerTest, WithoutTrustTheRegistrationDecides) {
  keys.trusted = false;
  keys.registerStatus = kHotkeyStatusExists;
  EXPECT_FALSE(controller->apply(slash));
  // Without trust no creation is even attempted, unlike a creation that fails.
  EXPECT_EQ(keys.tapsCreated, 0);
  EXPECT_EQ(controller->lastError(), "hotkey-registration-failed--9878");
  EXPECT_EQ(*controller->health().json().member("tap")->asString(), "inactive");
  keys.registerStatus = kHotkeyStatusOK;
  // The upkeep retries with the stored settings; success also clears the last error.
  controller->maintain();
  EXPECT_TRUE(controller->registered());
  EXPECT_EQ(controller->lastError(), std::nullopt);
  EXPECT_EQ(*controller->health().json().member("carbon")->asString(), "registered");

  keys.trusted = true;  // trust granted later: the upkeep starts the tap
  controller->maintain();
  EXPECT_TRUE(controller->tapActive());
}

TEST_F(HotkeyControllerTest, FailedTapCreationIsRetried) {
  keys.failTapCreation = true;
  // The registration alone is enough for apply() to succeed.
  EXPECT_TRUE(controller->apply(slash));
  EXPECT_FALSE(controller->tapActive());
  keys.failTapCreation = false;
  controller->maintain();
  EXPECT_TRUE(controller->tapActive());
  // The failed attempt and the retry.
  EXPECT_EQ(keys.tapsCreated, 2);
}

TEST_F(HotkeyControllerTest, HandlerFailureIsReportedUntilTheNextRearm) {
  // The handler is installed during construction, so the failing status has to be in place before
  // a controller is built.
  controller.reset();
  keys.handlerStatus = -3;
  makeController();
  EXPECT_EQ(controller->lastError(), "event-handler-registration-failed--3");
  controller->apply(slash);
  EXPECT_EQ(controller->lastError(), std::nullopt);
}

TEST_F(HotkeyControllerTest, ReportsPostedBeforeTeardownAreDropped) {
  controller->apply(slash);
  // Calls the handler directly because tap() would drain the queue; the report must still be
  // waiting when the controller goes.
  keys.tapHandler(TapEventType::keyDown, {44, kCtrlAlt, false});
  ASSERT_EQ(keys.jobs.size(), 1u);
  controller.reset();
  EXPECT_FALSE(keys.port);  // the tap's thread was stopped
  EXPECT_FALSE(keys.registration);
  // The job runs after its controller is gone and must notice that, not touch it.
  keys.drain();
  EXPECT_TRUE(events.empty());
}

TEST(HotkeySource, RawValuesRoundTrip) {
  for (auto source : {DictationHotkeySource::eventTap, DictationHotkeySource::carbon, DictationHotkeySource::leak,
                      DictationHotkeySource::suspended})
    EXPECT_EQ(dictationHotkeySource(rawValue(source)), source);
  EXPECT_EQ(rawValue(DictationHotkeySource::suspended), "paused for recording");
  // The raw value is "Carbon"; the lookup is case-sensitive.
  EXPECT_EQ(dictationHotkeySource("carbon"), std::nullopt);
  EXPECT_EQ(rawValue(DictationHotkeyTapDisable::userInput), "user input");
}

}  // namespace
}  // namespace stenor
