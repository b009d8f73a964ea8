/*
 * Drives a real AgentRuntimeState through its setters and checks what its two callbacks,
 * onStateChange and onReceipt, deliver and when. Setters and emit store their value at once but
 * post the callback to the main queue, so a test sees no call until it drains that queue on its
 * own thread. The fixture's callbacks count state changes and collect receipts, and some tests
 * replace them. The remaining tests read values worked out on request: the busy notice, the audio
 * level and the meter bands.
 */
#include "stenor/dictation/agent_runtime_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "stenor/dictation/agent_test_support.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;

TEST_F(AgentRuntimeTest, ChangesOfOnePassReachTheBarAsOneCallAfterThePass) {
  AgentRuntimeState& s = makeState();
  s.setCaptureState("recording");
  s.setCaptureState("processing");
  s.setPipelineStage("transcribing");
  s.setLastError("boom");
  EXPECT_EQ(stateChanges, 0) << "the call waits for the pass to return to the main queue";
  EXPECT_TRUE(s.stateChangePending);
  drain();
  EXPECT_EQ(stateChanges, 1);
  EXPECT_FALSE(s.stateChangePending);

  // A change made inside the callback queues a new notification.
  s.onStateChange = [&] {
    ++stateChanges;
    // The counter already stands at 1, so "completed" makes it 2 and this line sets "failed",
    // which makes it 3. Without the condition, the test would rely on the setter ignoring an equal
    // value to end the chain.
    if (stateChanges == 2) s.setCaptureState("failed");
  };
  s.setCaptureState("completed");
  drain();
  // With a second drain the result does not depend on whether one drain also runs work queued
  // while it is running.
  drain();
  EXPECT_EQ(stateChanges, 3);
}

TEST_F(AgentRuntimeTest, OnlyARealChangeOfAnObservedFieldNotifies) {
  AgentRuntimeState& s = makeState();
  struct Row {
    const char* name;
    std::function<void(AgentRuntimeState&)> change;
    int calls;
  };
  // The rows share one state and run in order, so each starts from what the last one left. The
  // first three repeat the initial values; the error rows go from absent to "x" to "y" and back to
  // absent.
  const std::vector<Row> rows{
      {"same capture state", [](auto& st) { st.setCaptureState("idle"); }, 0},
      {"same stage", [](auto& st) { st.setPipelineStage("ready"); }, 0},
      {"error stays absent", [](auto& st) { st.setLastError(std::nullopt); }, 0},
      {"tray state", [](auto& st) { st.trayState = "blocked"; }, 0},
      {"error appears", [](auto& st) { st.setLastError("x"); }, 1},
      {"error text changes", [](auto& st) { st.setLastError("y"); }, 1},
      {"error goes", [](auto& st) { st.setLastError(std::nullopt); }, 1},
      {"stage changes", [](auto& st) { st.setPipelineStage("cleaning"); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stateChanges = 0;
    row.change(s);
    drain();
    EXPECT_EQ(stateChanges, row.calls);
  }
}

TEST_F(AgentRuntimeTest, WithoutACallbackNothingIsQueuedAndALaterOneHearsTheNextChange) {
  AgentRuntimeState& s = makeState();
  s.onStateChange = nullptr;
  s.setCaptureState("recording");
  EXPECT_FALSE(s.stateChangePending);
  EXPECT_EQ(mainQueue.drain(), 0u);
  s.onStateChange = [&] { ++stateChanges; };
  s.setCaptureState("processing");
  drain();
  EXPECT_EQ(stateChanges, 1);
}

TEST_F(AgentRuntimeTest, ANotificationQueuedForAStateThatIsGoneDoesNothing) {
  makeState().setCaptureState("recording");
  // This drops the fixture's reference while the notification is still queued. The drain then runs
  // that one item, which must neither keep the state alive nor touch it; had it kept the state
  // alive, the count would be 1.
  state.reset();
  EXPECT_EQ(mainQueue.drain(), 1u);
  EXPECT_EQ(stateChanges, 0);
}

TEST_F(AgentRuntimeTest, BusyNoticeNamesTheStageAndLastsTwoAndAHalfSecondsWhileProcessing) {
  AgentRuntimeState& s = makeState();
  const auto t0 = clock.wallNow();
  s.setCaptureState("processing");
  struct Row {
    const char* stage;
    const char* notice;
  };
  // "complete" has no wording of its own and gets the transcribing text.
  for (const Row& row : std::vector<Row>{{"cleaning", "Still cleaning up · Esc cancels"},
                                         {"inserting", "Still inserting · Esc cancels"},
                                         {"transcribing", "Still transcribing · Esc cancels"},
                                         {"complete", "Still transcribing · Esc cancels"}}) {
    SCOPED_TRACE(row.stage);
    s.setPipelineStage(row.stage);
    s.noteBusyPress(t0);
    // The time is passed in, so no waiting is needed. The end is exclusive: the notice shows at
    // 2499 ms and is gone at 2500 ms.
    EXPECT_EQ(s.busyNotice(t0 + std::chrono::milliseconds(2499)), row.notice);
    EXPECT_EQ(s.busyNotice(t0 + std::chrono::milliseconds(2500)), std::nullopt);
  }
  s.setCaptureState("recording");
  // At t0 the press is still fresh, so only the capture state can hide the notice.
  EXPECT_EQ(s.busyNotice(t0), std::nullopt) << "no busy notice while recording";
  EXPECT_TRUE(s.busyPress.has_value()) << "an expired or hidden notice is not cleared";
}

TEST_F(AgentRuntimeTest, LevelIsZeroUnlessRecordingAndBandsAreSilentWithoutACapture) {
  AgentRuntimeState& s = makeState();
  EXPECT_EQ(s.volumeBands(), RuntimeCapture::silentMeterBands());
  EXPECT_EQ(s.volumeBands().size(), 9u);
  s.startDictation(request());
  ASSERT_EQ(s.captureState(), "recording");
  EXPECT_EQ(s.audioLevel(), 37);
  EXPECT_EQ(s.volumeBands(), std::vector<float>(9, 0.5f));
  EXPECT_EQ(s.activeCapture(), captures.back());
  // The processing state keeps a capture object alive, but nothing is recording.
  s.setCaptureState("processing");
  // The scripted capture still reports 37, so the zero comes from the state itself.
  EXPECT_EQ(s.audioLevel(), 0);
  EXPECT_EQ(s.volumeBands(), std::vector<float>(9, 0.5f)) << "the bands do not look at the capture state";
}

TEST_F(AgentRuntimeTest, ReceiptsAreNumberedFromOneWhateverTheOutcome) {
  AgentRuntimeState& s = makeState();
  s.startDictation({});  // refused: no speech model
  // An empty hardware list makes the otherwise complete request fail for want of a microphone.
  microphones.set({});
  s.startDictation(request());  // refused: no microphone
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].id, 1);
  EXPECT_EQ(receipts[1].id, 2);
  EXPECT_EQ(s.receiptSequence, 2);
  EXPECT_EQ(s.receipt, receipts[1]);
  EXPECT_EQ(receipts[1].createdAt, clock.wallNow());
}

TEST_F(AgentRuntimeTest, AReceiptMadeOffTheMainThreadReachesTheBarOnTheMainThreadLater) {
  AgentRuntimeState& s = makeState();
  // A default id matches no running thread, so it stands for "not called yet".
  std::thread::id deliveredOn;
  s.onReceipt = [&](const DictationReceipt&) { deliveredOn = std::this_thread::get_id(); };
  // Joining first means the emit has finished before the checks read what it wrote.
  std::thread([&] { s.emit(DictationOutcome::nothingHeard(), std::nullopt, "s-1"); }).join();
  EXPECT_EQ(deliveredOn, std::thread::id()) << "not called on the emitting thread";
  // The receipt is stored before the drain; only the callback waits for the main queue.
  ASSERT_TRUE(s.receipt.has_value());
  EXPECT_EQ(s.receipt->sessionId, "s-1");
  drain();
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace stenor
