/*
 * Runs the controller against a scripted runtime, a manual clock and a window that records what it
 * is told. A test sets fields of the fixture, causes a state pass, and then reads the model, the
 * window or the words sent. Passes come from runtime.changed(), from sync() or from timers as the
 * clock advances. bar() builds the controller on its first call, so whatever is set before that
 * call is what construction sees.
 */
#include "stenor/bar/native_tray_controller.h"

#include <gtest/gtest.h>

#include "stenor/bar/native_tray_test_fixture.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;
using testing::ManualScheduler;
using testing::RecordingWindow;
using testing::ScriptedRuntime;

const foundation::SystemTime kStart = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

class NativeTrayTest : public support::TempHomeTest {
 protected:
  // Placements are stored under the test's temporary home, away from the user's own files.
  NativeTrayTest() { runtime.statusDir = tempHome.root() / "status"; }

  // The environment's functions read the fixture's fields at each call, so a test can change
  // screens, active, micWarning, hint or reduceMotion later without building a new bar.
  NativeTrayController& bar() {
    if (!controller) {
      NativeTrayEnvironment env;
      env.scheduler = &scheduler;
      env.screens = [this] { return screens; };
      env.activeScreen = [this] { return active; };
      env.watchDesktop = [this](std::function<void()> changed) -> std::unique_ptr<HUDScheduler::Work> {
        // Keeps the controller's callback for the test to fire by hand; no real watch stands
        // behind it, hence the null handle.
        desktopChanged = std::move(changed);
        return nullptr;
      };
      env.makeWindow = [this](HUDWindowInput&) {
        auto w = std::make_unique<RecordingWindow>();
        // The controller owns the window; this pointer is for looking at it and is good only as
        // long as that controller lives.
        window = w.get();
        return w;
      };
      env.blockingWarning = [this](const std::optional<fs::path>&) { return micWarning; };
      env.performAction = [this](const OutcomeAction& a, const std::optional<fs::path>&) { performed.push_back(a); };
      env.hotkeyHint = [this](const std::optional<fs::path>&) { return hint; };
      env.reduceMotion = [this] { return reduceMotion; };
      controller = std::make_unique<NativeTrayController>(
          runtime, TrayPreset{}, [this](const std::string& word) { sent.push_back(word); }, std::move(env));
    }
    return *controller;
  }

  // The receipt is created at the manual clock's present moment, so its display time starts
  // running when the test makes it.
  DictationReceipt receipt(std::int64_t id, DictationOutcome outcome) {
    return {id, "s", std::move(outcome), std::nullopt, scheduler.now()};
  }

  ManualScheduler scheduler{kStart};
  std::vector<HUDScreen> screens{testing::screen1280x800()};
  std::optional<HUDScreen> active = testing::screen1280x800();
  std::function<void()> desktopChanged;  // the desktop's active window or workspace changed
  ScriptedRuntime runtime;
  RecordingWindow* window = nullptr;
  std::vector<std::string> sent;
  std::vector<OutcomeAction> performed;
  std::optional<HUDWarning> micWarning;
  std::optional<HUDHotkeyHint> hint;
  bool reduceMotion = false;
  // Declared last and so destroyed first, while the scheduler and the runtime it refers to still
  // exist.
  std::unique_ptr<NativeTrayController> controller;
};

TEST_F(NativeTrayTest, ConstructionShowsTheIdleBarAtTheBottomCentre) {
  bar();
  EXPECT_EQ(window->fronted, 1);
  EXPECT_EQ(bar().model().phase, DictationHUDPhase::idle());
  EXPECT_EQ(runtime.placement, "bottom-pill");
  EXPECT_FALSE(runtime.notchAvailable);
  // The sliver (64 × 30) centred on (640, 0 + 6 + 15.5), in its shadow
  // room, which stops at the screen's bottom edge.
  EXPECT_EQ(bar().pillFrame(), CGRect(608, 6.5, 64, 30));
  // The shadow room is 26 points a side: 64 + 52 = 116 wide from x = 582. Below the bar 6.5 - 26
  // would fall under the screen, so the window starts at 0 and is 6.5 + 30 + 26 = 62.5 high.
  EXPECT_EQ(window->frame(), CGRect(608 - 26, 0, 64 + 52, 6.5 + 30 + 26));
}

// Whatever its place, the bar's window keeps within the screen's visible
// frame (here above a 40-point panel at the bottom), which no window manager
// moves a window away from: its shadow room stops at the frame's edges, and
// the window still holds the whole bar, while it morphs and once settled.
TEST_F(NativeTrayTest, TheWindowKeepsWithinTheVisibleFrame) {
  HUDScreen screen = testing::screen1280x800();
  screen.visibleFrame = CGRect(0, 40, 1280, 760);
  screens = {screen};
  active = screen;
  auto within = [&](const char* when) {
    SCOPED_TRACE(when);
    const CGRect frame = window->frame(), pill = bar().pillFrame();
    EXPECT_GE(frame.minX(), screen.visibleFrame.minX());
    EXPECT_GE(frame.minY(), screen.visibleFrame.minY());
    EXPECT_LE(frame.maxX(), screen.visibleFrame.maxX());
    EXPECT_LE(frame.maxY(), screen.visibleFrame.maxY());
    EXPECT_TRUE(frame.minX() <= pill.minX() && frame.minY() <= pill.minY() && pill.maxX() <= frame.maxX() &&
                pill.maxY() <= frame.maxY());
  };
  bar();
  scheduler.advance(1s);
  within("the bottom pill");
  // The panel lifts the bar's bottom to 46.5. Its shadow room would reach down to 20.5, so the
  // window starts at 40 instead and ends at 46.5 + 30 + 26 = 102.5.
  EXPECT_EQ(window->frame(), CGRect(608 - 26, 40, 64 + 52, 6.5 + 30 + 26));
  // The moves run in order on one bar, each starting from where the one before left it.
  const struct {
    const char* name;
    std::function<void()> make;
  } moves[] = {
      {"the notch", [&] { bar().setPlacement(HUDPlacementMode::notch); }},
      {"back to the bottom pill", [&] { bar().setPlacement(HUDPlacementMode::bottomPill); }},
      {"turned upright", [&] { bar().setVertical(true); }},
      {"dropped on the left edge", [&] {
         const CGRect frame = window->frame();
         // Finds the bar's centre from the window's. canvasOffset() has y down, so its height is
         // subtracted for this global point and added for the view point below.
         const CGPoint at{frame.midX() + bar().canvasOffset().width, frame.midY() - bar().canvasOffset().height};
         bar().mouseDown({frame.width() / 2 + bar().canvasOffset().width, frame.height() / 2 + bar().canvasOffset().height},
                         at, false);
         // The global point decides the drag and the drop, so the view location can stay at zero.
         // x = 10 is close enough to the left edge for the shadow room to be cut there.
         bar().pointerMoved({}, {10, 400});
         bar().mouseUp({});
       }},
  };
  for (const auto& move : moves) {
    SCOPED_TRACE(move.name);
    move.make();
    // Checked at two moments because the window first spans the old and the new bar and only later
    // closes round the new one.
    within("while it morphs");
    scheduler.advance(1s);
    within("settled");
  }
  EXPECT_EQ(bar().placement().mode, HUDPlacementMode::free);
  EXPECT_EQ(window->frame().minX(), 0);
}

TEST_F(NativeTrayTest, AnotherActiveWindowOrWorkspaceLaysTheBarOutAgain) {
  HUDScreen wide;
  wide.id = "screen-2";
  // Adjoins the first screen on the right, so its middle is at 1280 + 1920 / 2 = 2240.
  wide.frame = CGRect(1280, 0, 1920, 1080);
  wide.visibleFrame = wide.frame;
  screens.push_back(wide);
  bar();
  EXPECT_EQ(bar().pillFrame().midX(), 640);
  ASSERT_TRUE(desktopChanged);
  // The user works on the other screen now: the bar follows at once.
  active = wide;
  desktopChanged();
  // pillFrame() is the bar's new place and changes at once. The window's middle is read only after
  // a second, because until then the window may still span both places.
  EXPECT_EQ(bar().pillFrame().midX(), 1280 + 960);
  scheduler.advance(1s);  // settled round the bar on its new screen
  EXPECT_EQ(window->frame().midX(), 1280 + 960);
  active = testing::screen1280x800();
  desktopChanged();
  EXPECT_EQ(bar().pillFrame().midX(), 640);
}

TEST_F(NativeTrayTest, ReceiptShowsForItsOutcomesTimeThenTheBarGoesIdle) {
  struct Row {
    DictationOutcome outcome;
    double seconds;
  };
  // One row for each display time: a failure that offers an action stays longer than one that does
  // not.
  const std::vector<Row> rows = {
      {DictationOutcome::inserted("Linear", 3), 1.6},
      {DictationOutcome::failed("Mic disconnected", OutcomeAction::openVantle()), 6},
      {DictationOutcome::failed("Mic disconnected", std::nullopt), 4},
      {DictationOutcome::nothingHeard(), 1.1},
  };
  std::int64_t id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    runtime.latestReceipt = receipt(++id, row.outcome);
    bar().sync();
    EXPECT_EQ(bar().model().phase.kind(), DictationHUDPhase::Kind::outcome);
    // The pass re-runs itself exactly when the receipt runs out.
    const auto expiry = runtime.latestReceipt->createdAt +
                        std::chrono::duration_cast<foundation::SystemTime::duration>(std::chrono::duration<double>(row.seconds));
    EXPECT_EQ(scheduler.nextOneShot().value_or(foundation::SystemTime()) <= expiry + 1ms, true);
    // Looks 10 ms before the end and then 10 ms after it: for a 1.6 s receipt, at 1.59 s and 1.61
    // s. No pass is called by hand in between, so the timer alone has to clear the receipt.
    scheduler.advance(std::chrono::duration<double>(row.seconds - 0.01));
    EXPECT_EQ(bar().model().phase.kind(), DictationHUDPhase::Kind::outcome);
    scheduler.advance(20ms);
    EXPECT_EQ(bar().model().phase, DictationHUDPhase::idle());
  }
}

TEST_F(NativeTrayTest, PrimaryClickDependsOnThePhase) {
  bar();
  bar().handle(HUDCommand::primary());
  micWarning = HUDWarning{"No microphone available", std::nullopt};
  bar().sync();
  bar().handle(HUDCommand::primary());  // a warning blocks the start
  runtime.capture = "recording";
  bar().sync();
  bar().handle(HUDCommand::primary());
  runtime.capture = "processing";
  bar().sync();
  bar().handle(HUDCommand::primary());
  // Four clicks give two words: idle sends "talk", the idle bar with a warning nothing, recording
  // "__stop" and processing nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{"talk", "__stop"}));

  runtime.capture = "idle";
  runtime.latestReceipt = receipt(7, DictationOutcome::copied(2));
  bar().sync();
  ASSERT_EQ(bar().model().phase.kind(), DictationHUDPhase::Kind::outcome);
  bar().handle(HUDCommand::primary());  // a click on a receipt hides it, sends nothing
  EXPECT_EQ(bar().model().phase, DictationHUDPhase::idle());
  EXPECT_EQ(sent.size(), 2u);
  // Dismissal goes by id, so 8 shows although 7, with the same outcome, was hidden.
  runtime.latestReceipt = receipt(8, DictationOutcome::copied(2));  // a newer receipt shows again
  bar().sync();
  EXPECT_EQ(bar().model().phase.kind(), DictationHUDPhase::Kind::outcome);
}

TEST_F(NativeTrayTest, PerformingAnActionAlsoDismissesItsReceipt) {
  runtime.latestReceipt = receipt(3, DictationOutcome::failed("Mic gone", OutcomeAction::restartVantle()));
  // The bar is built by this call with the receipt already in the runtime, so construction's own
  // pass shows the failure before the command dismisses it.
  bar().handle(HUDCommand::perform(OutcomeAction::restartVantle()));
  EXPECT_EQ(performed, (std::vector<OutcomeAction>{OutcomeAction::restartVantle()}));
  EXPECT_EQ(bar().model().phase, DictationHUDPhase::idle());
  // These three commands send their words without looking at the phase; the bar is idle for all of
  // them.
  bar().handle(HUDCommand::start());
  bar().handle(HUDCommand::stop());
  bar().handle(HUDCommand::cancel());
  EXPECT_EQ(sent, (std::vector<std::string>{"talk", "__stop", "__cancel"}));
}

TEST_F(NativeTrayTest, AnnouncesPhaseChangesAndNoticesOnce) {
  bar();
  runtime.capture = "recording";
  runtime.limitNotice = "Recording stops in 30 seconds at the 10-minute limit.";
  runtime.changed();
  runtime.changed();  // the same notice over many passes is said once
  runtime.capture = "processing";
  runtime.stage = "transcribing";
  runtime.changed();
  runtime.stage = "";  // the same label: silent
  runtime.changed();
  runtime.stage = "cleaning";
  runtime.changed();
  // The first two entries come from a single pass and fix their order: the phase is announced
  // before the limit warning.
  EXPECT_EQ(window->announcements, (std::vector<std::string>{"Listening.",
                                                     "Recording stops in 30 seconds at the 10-minute limit.",
                                                     "Transcribing.", "Cleaning up."}));
  EXPECT_FALSE(bar().model().limitWarning);  // leaving recording clears it, unannounced
}

TEST_F(NativeTrayTest, BusyNoticeClearsItselfWhenItsPressRunsOut) {
  bar();
  runtime.capture = "processing";
  runtime.busyMessage = "Still transcribing · Esc cancels";
  runtime.busyUntil = scheduler.now() + 2s;
  runtime.changed();
  EXPECT_EQ(bar().model().busyNotice, runtime.busyMessage);
  EXPECT_EQ(window->announcements.back(), *runtime.busyMessage);
  // Nothing calls changed() here: the pass has to come from the timer that sync() set for the end
  // of the busy press.
  scheduler.advance(2s);
  EXPECT_FALSE(bar().model().busyNotice);
}

TEST_F(NativeTrayTest, MicrophoneWarningOnlyOnTheIdleBar) {
  micWarning = HUDWarning{"No microphone available", std::nullopt};
  bar();
  EXPECT_EQ(bar().model().warning, micWarning);
  runtime.capture = "recording";
  runtime.changed();
  // micWarning is still set; the recording phase alone takes it off the bar.
  EXPECT_FALSE(bar().model().warning);
}

TEST_F(NativeTrayTest, RecordingTickCopiesBandsAndResetsThemAfterwards) {
  bar();
  runtime.capture = "recording";
  runtime.bands = {0.5f, 0.7f};
  runtime.partial = "hello there";
  runtime.changed();
  // The one repeating timer is the meter's, since the hover watch runs only while the bar is
  // hovered.
  EXPECT_EQ(scheduler.repeating(), 1u);
  // Three periods of 1/30 s, with 1 ms on top so that rounding cannot leave the third tick out.
  scheduler.advance(std::chrono::duration<double>(1.0 / 30 * 3 + 0.001));
  EXPECT_EQ(runtime.partialRefreshes, 3);
  EXPECT_EQ(bar().model().bands, runtime.bands);
  EXPECT_EQ(bar().model().liveText, "");  // the bottom pill never fetches live words
  runtime.capture = "idle";
  runtime.changed();
  EXPECT_EQ(bar().model().bands, silentMeterBands());
  EXPECT_EQ(scheduler.repeating(), 0u);
}

TEST_F(NativeTrayTest, NotchWithLiveWordsTurnsLivePartialsOn) {
  bar();
  HUDAppearance appearance;
  appearance.elements.liveWords = true;
  bar().applyAppearance(appearance);
  // Live words are switched on, but the bar is still the bottom pill, and partials need the notch
  // as well.
  EXPECT_FALSE(runtime.wantsPartials);
  bar().setPlacement(HUDPlacementMode::notch);
  EXPECT_TRUE(runtime.wantsPartials);
  EXPECT_EQ(runtime.placement, "notch");
  runtime.capture = "recording";
  runtime.partial = "so let's ship";
  runtime.changed();
  // Live text is copied by the recording tick, not by the pass; 40 ms takes in the first tick at
  // about 33 ms.
  scheduler.advance(40ms);
  EXPECT_EQ(bar().model().liveText, "so let's ship");
  bar().setPlacement(HUDPlacementMode::free);
  EXPECT_FALSE(runtime.wantsPartials);
  // The placement is stored at once.
  EXPECT_EQ(HUDPlacementState::load(runtime.statusDir, {testing::screen1280x800()}).mode, HUDPlacementMode::free);
}

TEST_F(NativeTrayTest, SameOrientationWritesNothingAndDoesNotLayOut) {
  bar();
  const std::size_t frames = window->frames.size();
  bar().setVertical(false);
  EXPECT_EQ(window->frames.size(), frames);
  // Construction loads the placement without writing it, so there is no file until a setter stores
  // one.
  EXPECT_FALSE(fs::exists(*runtime.statusDir / "dictation-bar-placement.json"));
  bar().setPlacement(HUDPlacementMode::bottomPill);  // the same mode still writes and lays out
  EXPECT_GT(window->frames.size(), frames);
  EXPECT_TRUE(fs::exists(*runtime.statusDir / "dictation-bar-placement.json"));
  bar().setVertical(true);
  EXPECT_TRUE(runtime.vertical);
  // Upright, the 64 × 30 sliver has its sides exchanged.
  EXPECT_EQ(bar().pillFrame().size, (CGSize{30, 64}));
}

TEST_F(NativeTrayTest, WindowSpansTheMorphThenSettlesOnTheNewBar) {
  bar();
  const CGRect sliver = bar().pillFrame();
  runtime.capture = "recording";
  runtime.changed();
  const CGRect pill = bar().pillFrame();
  EXPECT_GT(pill.width(), sliver.width());
  // Until it settles the window holds both the old and the new bar.
  EXPECT_LE(window->frame().minX(), std::min(sliver.minX(), pill.minX()) - 26);
  // Goes just past 0.54 s, when the window has closed round the new bar.
  scheduler.advance(std::chrono::duration<double>(0.34 + 0.2 + 0.001));
  // Then round the new bar, its shadow room stopping at the screen's edge.
  EXPECT_EQ(window->frame(), CGRect(pill.minX() - 26, 0, pill.width() + 52, pill.maxY() + 26));
  // With its lower shadow room cut off, the window is not centred on the bar. By the sliver's
  // numbers, its centre would be at 62.5 / 2 = 31.25 and the bar's at 21.5, giving an offset of
  // 9.75 downwards.
  EXPECT_EQ(bar().canvasOffset(), (CGSize{0, (pill.maxY() + 26) / 2 - pill.midY()}));
}

TEST_F(NativeTrayTest, TheSpringCarriesTheBarFromItsOldPlaceUnlessMotionIsReduced) {
  for (const bool reduced : {false, true}) {
    SCOPED_TRACE(reduced);
    reduceMotion = reduced;
    // Each round needs a new bar that starts as the idle sliver, so the capture goes back to idle
    // before bar() builds it; otherwise the recording would be no change and nothing would move.
    controller.reset();
    runtime.capture = "idle";
    bar();
    runtime.capture = "recording";
    runtime.changed();
    const CGSize target = bar().canvasOffset();
    // The recording pill is wider than the sliver and sits left of its old
    // centre inside the window that spans both.
    const CGSize start = bar().drawnOffset();
    // With motion reduced there is no spring, so the bar is drawn at its target from the first
    // moment.
    if (reduced) {
      EXPECT_EQ(start, target);
      continue;
    }
    EXPECT_NE(start, target);
    scheduler.advance(100ms);
    const CGSize between = bar().drawnOffset();
    EXPECT_GT(std::abs(between.width - start.width) + std::abs(between.height - start.height), 0);
    // 0.1 s has already gone by, so this ends 0.541 s after the change.
    scheduler.advance(std::chrono::duration<double>(0.34 + 0.2 - 0.1 + 0.001));
    EXPECT_EQ(bar().drawnOffset(), bar().canvasOffset());  // settled with the window
  }
}

TEST_F(NativeTrayTest, ClicksHitControlsAndDragsNeedThreePoints) {
  runtime.capture = "recording";
  bar();
  bar().hover(true);  // cancel and stop show while hovered
  // hover() only queues its layout. This turn carries it out, and the second that follows lets the
  // window settle before its frame is read.
  scheduler.runNextTurn();
  scheduler.advance(1s);
  const CGRect frame = window->frame();
  const CGRect pill = bar().pillFrame();
  // The stop button is the last item, its centre C/2 + e from the right end.
  const CGPoint stop{pill.maxX() - frame.minX() - 6 - 12, frame.maxY() - pill.midY()};
  EXPECT_EQ(bar().commandAt(stop), HUDCommand::stop());
  EXPECT_EQ(bar().commandAt({pill.minX() - frame.minX() + 20, frame.maxY() - pill.midY()}), HUDCommand::primary());
  EXPECT_FALSE(bar().commandAt({2, 2}));  // the shadow margin is not the bar

  // The same conversion backwards, giving the global point that belongs to the stop button.
  const CGPoint screenAt{frame.minX() + stop.x, frame.maxY() - stop.y};
  bar().mouseDown(stop, screenAt, false);
  bar().pointerMoved(stop, {screenAt.x + 2, screenAt.y});
  bar().mouseUp(stop);
  EXPECT_EQ(sent, (std::vector<std::string>{"__stop"}));  // under 3 points: a click

  bar().mouseDown(stop, screenAt, false);
  // 400 points left and 300 up make a distance of 500, far beyond the 3 that start a drag.
  bar().pointerMoved(stop, {screenAt.x - 400, screenAt.y + 300});
  EXPECT_TRUE(bar().dragging());
  bar().mouseUp(stop);
  EXPECT_EQ(sent.size(), 1u);  // a drag clicks nothing
  EXPECT_FALSE(bar().dragging());
  // Dropping the bar gives it a place of its own, so it leaves the bottom-pill mode.
  EXPECT_EQ(bar().placement().mode, HUDPlacementMode::free);
}

TEST_F(NativeTrayTest, EnteringTheBarReloadsTheShortcutHint) {
  bar();
  hint = HUDHotkeyHint{"⌥ /", true};
  bar().hover(true);
  EXPECT_EQ(bar().model().hotkey, hint);
  EXPECT_TRUE(bar().model().hovered);
  // The hint changes while the bar is hovered; the model takes it up at the next hover(true).
  hint = HUDHotkeyHint{"⌃ Space", false};
  bar().hover(false);
  bar().hover(true);
  EXPECT_EQ(bar().model().hotkey, hint);
}

TEST_F(NativeTrayTest, HoverEndsWhenThePointerLeavesWithoutALeaveEvent) {
  bar();
  bar().hover(true);
  scheduler.runNextTurn();
  window->pointer = CGPoint{-100, -100};  // the pointer is elsewhere, nobody said so
  // 250 ms takes in one tick of the 0.2 s hover watch, which finds the pointer outside the bar.
  scheduler.advance(250ms);
  EXPECT_FALSE(bar().model().hovered);
}

}  // namespace
}  // namespace stenor
