#include <gtest/gtest.h>

#include "stenor/dictation/agent_test_support.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;
using testing_support::kEditorPid;
using testing_support::ScriptedPartials;

// `partials` is null until startWithPartials has run, so a test that starts its dictation directly
// must not use it.
class CaptureCancelTest : public AgentRuntimeTest {
 protected:
  // A started dictation with a live text source attached.
  std::string startWithPartials(AgentRuntimeState& s) {
    // The dereference requires a start that succeeded: a refused one may carry no record id.
    const std::string sid = *recordId(s.startDictation(request()));
    partials = std::make_shared<ScriptedPartials>();
    // Attached after the start, because the capture exists only from then on. refreshLivePartial
    // asks the capture for its partials on every call, so a source attached late is still seen.
    captures.back()->setPartials(partials);
    return sid;
  }
  // Adds up the rows of three tables for one session; the single argument serves each ?1. A sum of
  // 0 proves all three empty, while 3 means one row in each only if none holds duplicates.
  std::int64_t rowsOf(const std::string& sid) {
    return count("SELECT (SELECT COUNT(*) FROM capture_sessions WHERE id = ?1) + "
                 "(SELECT COUNT(*) FROM audio_assets WHERE session_id = ?1) + "
                 "(SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?1)",
                 {sid});
  }
  // Shared with the capture, so a test can change the text while the recording runs.
  std::shared_ptr<ScriptedPartials> partials;
};

TEST_F(CaptureCancelTest, CancelOfARecordingDiscardsItsFilesRowsAndSession) {
  AgentRuntimeState& s = makeState();
  const std::string sid = startWithPartials(s);
  partials->set("a draft");
  // The refresh persists the draft, which adds the transcript segment counted below.
  s.refreshLivePartial();
  ASSERT_EQ(rowsOf(sid), 3) << "session, audio and draft segment";
  // A copy, because cancelCapture resets activeLiveDictation and the paths are needed afterwards.
  const auto live = *s.activeLiveDictation;
  // The transcript file is written by hand so that its removal can be observed: removeFiles
  // ignores a missing file, and the check below would otherwise hold without any deletion.
  support::writeText(live.transcriptOutput, "draft");

  const JSONValue answer = s.cancelCapture();
  EXPECT_EQ(answer, JSONValue(JSONObject{{"status", "saved"}, {"message", "Capture canceled and discarded."},
                                         {"recordId", sid}}));
  EXPECT_EQ(s.latestResult, answer);
  // The capture has to be stopped before its files are removed, and just once.
  EXPECT_EQ(captures.back()->stops, 1);
  // The rows that hang on the session go with it, in an order the store's
  // foreign keys allow.
  EXPECT_EQ(rowsOf(sid), 0);
  EXPECT_FALSE(fs::exists(live.audioOutput));
  EXPECT_FALSE(fs::exists(live.transcriptOutput));
  EXPECT_EQ(s.sessionId, std::nullopt);
  EXPECT_EQ(s.startedAt, std::nullopt);
  EXPECT_EQ(s.latestText, std::nullopt);
  EXPECT_EQ(s.captureState(), "idle");
  EXPECT_EQ(s.trayState, "ready");
  EXPECT_FALSE(s.activeLiveDictation.has_value());
  // Cancelling answers through its result and the status channel; it emits no outcome.
  EXPECT_TRUE(receipts.empty());
  EXPECT_EQ(status(s.startDictation(request())), "prepared") << "a new dictation may start at once";
}

// A row the store no longer holds as recording is kept, and so are the
// files it points to.
TEST_F(CaptureCancelTest, CancelKeepsASessionTheStoreHasAlreadyFinishedWithItsFiles) {
  for (const char* finished : {"completed", "failed"}) {
    SCOPED_TRACE(finished);
    AgentRuntimeState& s = makeState();
    const std::string sid = *recordId(s.startDictation(request()));
    const auto live = *s.activeLiveDictation;
    support::writeText(live.transcriptOutput, "kept words");
    // The row changes behind the state's back, so the state still believes it is recording.
    // discardRecordingSession then finds no 'recording' row and returns false, which leads to
    // Kind::kept before removeFiles is reached.
    raw().exec("UPDATE capture_sessions SET status = '" + std::string(finished) + "' WHERE id = '" + sid + "'");
    const JSONValue answer = s.cancelCapture();
    EXPECT_EQ(status(answer), "saved");
    EXPECT_EQ(message(answer), "Capture canceled. Its recording stays in history.");
    EXPECT_EQ(s.captureState(), "idle");
    EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), finished);
    EXPECT_EQ(textOf("SELECT local_path FROM audio_assets WHERE session_id = ?", {sid}), live.audioOutput.string());
    EXPECT_TRUE(fs::exists(live.audioOutput));
    EXPECT_TRUE(fs::exists(live.transcriptOutput));
  }
}

TEST_F(CaptureCancelTest, NothingHeardKeepsTheFilesOfARowTheStoreHasFinished) {
  AgentRuntimeState& s = makeState();
  recognizer.hold = true;
  // The error surfaces only once the held recognizer is released, which leaves a window to change
  // the row.
  recognizer.error = std::make_exception_ptr(SpikeError::noSpeechDetected());
  const std::string sid = *recordId(s.startDictation(request()));
  const fs::path audio = s.activeLiveDictation->audioOutput;
  s.stopDictation();
  // Waits until the job is inside the recognizer; changing the row earlier could race with what
  // stopping does to it.
  recognizer.awaitWaiting();
  raw().exec("UPDATE capture_sessions SET status = 'failed' WHERE id = '" + sid + "'");
  recognizer.release();
  // The job runs on its own thread and its result comes back through the queue, so the state turns
  // idle only while that queue is being run.
  runUntil([&] { return s.captureState() == "idle"; });
  EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), "failed");
  EXPECT_TRUE(fs::exists(audio));
}

TEST_F(CaptureCancelTest, ARowTheStoreCannotRemoveKeepsItsFilesAndIsMarkedFailed) {
  AgentRuntimeState& s = makeState();
  const std::string sid = *recordId(s.startDictation(request()));
  const fs::path audio = s.activeLiveDictation->audioOutput;
  // The trigger blocks the delete but not an update, so discardRecordingSession throws while the
  // failCaptureDraft that follows in the catch block can still mark the row.
  raw().exec(
      "CREATE TRIGGER keep_sessions BEFORE DELETE ON capture_sessions BEGIN SELECT RAISE(ABORT, 'kept by test'); END");

  const JSONValue answer = s.cancelCapture();
  EXPECT_EQ(status(answer), "blocked");
  EXPECT_EQ(message(answer),
            "Capture canceled, but it could not be removed from history: kept by test [VantleLocalStore 19]");
  EXPECT_EQ(s.lastError(), message(answer));
  // The failure concerns history alone: the session is cleared before the answer is chosen, so the
  // state is idle even though the status is "blocked".
  EXPECT_EQ(s.captureState(), "idle");
  EXPECT_TRUE(fs::exists(audio)) << "the row still points at its recording";
  EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_assets WHERE session_id = ?", {sid}), 1) << "rolled back whole";
}

TEST_F(CaptureCancelTest, CancelWhileProcessingKeepsTheRecordingAndTheJobChangesNothing) {
  AgentRuntimeState& s = makeState();
  recognizer.hold = true;
  const std::string sid = *recordId(s.startDictation(request()));
  const fs::path audio = s.activeLiveDictation->audioOutput;
  s.stopDictation();
  recognizer.awaitWaiting();
  // Any stage but "inserting" will do here; with that one cancelCapture would answer "blocked" and
  // leave the job running.
  s.setPipelineStage("cleaning");

  const JSONValue answer = s.cancelCapture();
  EXPECT_EQ(answer, JSONValue(JSONObject{{"status", "saved"},
                                         {"message", "Processing canceled. Recording kept on this computer."},
                                         {"recordId", sid}}));
  EXPECT_EQ(s.captureState(), "idle");
  EXPECT_EQ(s.pipelineStage(), "ready");
  // Unlike cancelling a recording, this path does not clear the session, since its recording is
  // kept and the id still leads to it.
  EXPECT_EQ(s.sessionId, sid);
  EXPECT_FALSE(s.isProcessing());
  // The cancelled job wakes and ends; nothing it would have done happens.
  runUntil([&] { return recognizer.waiting() == 0; });
  // Runs what the job may have posted as it ended, so that a late result would show in the checks
  // below.
  drain();
  EXPECT_TRUE(receipts.empty());
  EXPECT_EQ(s.latestResult, answer);
  EXPECT_TRUE(fs::exists(audio));
  // The store has no cancelled status: the row ends failed at once, with the
  // reason, and keeps its recording.
  EXPECT_EQ(textOf("SELECT status || '|' || failure_reason FROM capture_sessions WHERE id = ?", {sid}),
            "failed|Processing canceled.");
  EXPECT_EQ(textOf("SELECT local_path FROM audio_assets WHERE session_id = ?", {sid}), audio.string());
}

TEST_F(CaptureCancelTest, CancelWithNothingRunningChangesNothing) {
  AgentRuntimeState& s = makeState();
  // A recognisable earlier result: this branch of cancelCapture returns its answer without storing
  // it, where stopDictation would replace latestResult.
  s.latestResult = JSONObject{{"status", "saved"}};
  s.setCaptureState("completed");
  EXPECT_EQ(s.cancelCapture(), JSONValue(JSONObject{{"status", "blocked"},
                                                    {"message", "No active capture is available to cancel."},
                                                    {"recordId", nullptr}}));
  EXPECT_EQ(s.latestResult, JSONValue(JSONObject{{"status", "saved"}}));
  EXPECT_EQ(s.captureState(), "completed");
}

TEST_F(CaptureCancelTest, DraftsAreWrittenAtOnceThenAtMostEveryEightTenthsOfASecond) {
  AgentRuntimeState& s = makeState();
  const std::string sid = startWithPartials(s);
  const auto draft = [&] { return textOf("SELECT raw_text FROM transcript_segments WHERE session_id = ?", {sid}); };

  partials->set("  hello  ");
  s.refreshLivePartial();
  EXPECT_EQ(draft(), "hello") << "the first draft is written at once";
  EXPECT_EQ(textOf("SELECT title FROM capture_sessions WHERE id = ?", {sid}), "hello");
  // Trims to the same "hello", so persistCaptureDraft returns before it looks at the clock and the
  // time of the last write stays as it was.
  partials->set("\nhello\t");
  s.refreshLivePartial();
  EXPECT_EQ(s.lastPersistedDraftText, "hello");

  clock.advance(std::chrono::milliseconds(500));
  partials->set("hello there");
  s.refreshLivePartial();
  // latestText follows each non-empty partial at once; the interval limits only the writes to the
  // store.
  EXPECT_EQ(s.latestText, "hello there");
  EXPECT_EQ(draft(), "hello") << "too soon after the last write";
  // 500 + 300 = 800 ms since the first write. The guard skips a draft only when less than 800 ms
  // have passed, so exactly 800 is enough.
  clock.advance(std::chrono::milliseconds(300));
  s.refreshLivePartial();
  EXPECT_EQ(draft(), "hello there");

  partials->set("   ");
  s.refreshLivePartial();
  EXPECT_EQ(s.latestText, "hello there") << "an empty partial keeps the last text";
}

TEST_F(CaptureCancelTest, ADraftTheStoreRefusesIsReportedAndTriedAgain) {
  AgentRuntimeState& s = makeState();
  const std::string sid = startWithPartials(s);
  // Saving a draft also updates the session's title, so refusing that column makes
  // updateCaptureDraft throw.
  raw().exec("CREATE TRIGGER no_titles BEFORE UPDATE OF title ON capture_sessions BEGIN "
                "SELECT RAISE(ABORT, 'full'); END");
  partials->set("words");
  s.refreshLivePartial();
  EXPECT_EQ(s.lastError(), "Live draft could not be saved: full");
  EXPECT_EQ(s.captureState(), "recording");
  raw().exec("DROP TRIGGER no_titles");
  // The clock has not moved, yet the write goes through: the failed attempt left
  // lastPersistedDraftText empty, so this still counts as the first draft and the interval does
  // not apply.
  s.refreshLivePartial();
  EXPECT_EQ(textOf("SELECT raw_text FROM transcript_segments WHERE session_id = ?", {sid}), "words");
}

TEST_F(CaptureCancelTest, ALostMicrophoneEndsTheRecordingAsAFailedDraftAndOffersAnother) {
  microphones.set({.records = {{.audioObjectId = 1, .id = "usb-1", .name = "USB Headset"},
                               {.audioObjectId = 2, .id = "mic-2", .name = "Laptop Microphone"}},
                   .defaultDeviceId = 2});
  AgentRuntimeState& s = makeState();
  const std::string sid = startWithPartials(s);
  captures.back()->inputName = "USB Headset";
  partials->set("kept words");
  s.refreshLivePartial();
  // Upper case on purpose: the reason is lowercased for matching only, and is stored and reported
  // as given.
  captures.back()->fail("The microphone was DISCONNECTED.");
  // The failure is noticed by the next tick, which interrupts the capture before it handles the
  // draft. "kept words" survives because the previous tick had already written it.
  s.refreshLivePartial();

  EXPECT_EQ(s.captureState(), "failed");
  EXPECT_EQ(s.trayState, "blocked");
  EXPECT_EQ(s.pipelineStage(), "failed");
  EXPECT_EQ(s.lastError(), "The microphone was DISCONNECTED.");
  // The session id stays, so the failed result and the receipt can still name the row.
  EXPECT_EQ(s.sessionId, sid);
  EXPECT_FALSE(s.activeLiveDictation.has_value());
  EXPECT_EQ(captures.back()->stops, 1);
  EXPECT_EQ(s.latestResult, JSONValue(JSONObject{{"status", "blocked"}, {"message", "The microphone was DISCONNECTED."},
                                                 {"recordId", sid}}));
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].outcome, DictationOutcome::failed("USB Headset disconnected",
                                                          OutcomeAction::useMicrophone("mic-2", "Laptop Microphone")));
  EXPECT_EQ(textOf("SELECT status || '|' || failure_reason FROM capture_sessions WHERE id = ?", {sid}),
            "failed|The microphone was DISCONNECTED.");
  EXPECT_EQ(textOf("SELECT raw_text FROM transcript_segments WHERE session_id = ?", {sid}), "kept words");
  // The dictation's end is on the status channel, with its cause.
  const JSONValue told = foundation::parseJSON(support::readText(tempHome.root() / "status" / "current.json"));
  EXPECT_EQ(*told.member("stage")->asString(), "failed");
  EXPECT_EQ(*told.member("message")->asString(), "The microphone was DISCONNECTED.");
  EXPECT_EQ(*told.member("sessionId")->asString(), sid);
}

TEST_F(CaptureCancelTest, TheInterruptionOutcomeNamesTheMicrophoneAndSuggestsOnlyAnotherOne) {
  const AudioInputDeviceRecord laptop{.audioObjectId = 2, .id = "mic-2", .name = "Laptop Microphone"};
  AudioInputResolution other;
  other.device = laptop;
  AudioInputResolution none;
  none.unavailableReason = "No microphone";
  struct Row {
    const char* reason;
    std::optional<std::string> lost;
    std::optional<AudioInputResolution> resolution;
    DictationOutcome expected;
  };
  // Rows one to four match "disconnected" or "stopped responding". In the second, the suggested
  // device has the lost one's name, so no action is offered; the third and fourth have no lost
  // name and fall back to "Microphone". The last matches neither phrase, so it offers openVantle
  // although another microphone is available.
  const std::vector<Row> rows{
      {"Microphone stopped responding", "USB Headset", other,
       DictationOutcome::failed("USB Headset disconnected", OutcomeAction::useMicrophone("mic-2", "Laptop Microphone"))},
      {"device Disconnected", "Laptop Microphone", other,
       DictationOutcome::failed("Laptop Microphone disconnected", std::nullopt)},
      {"disconnected", std::nullopt, none, DictationOutcome::failed("Microphone disconnected", std::nullopt)},
      {"disconnected", std::nullopt, std::nullopt, DictationOutcome::failed("Microphone disconnected", std::nullopt)},
      {"Microphone recording could not be saved: disk full.", "USB Headset", other,
       DictationOutcome::failed("Recording stopped · draft kept", OutcomeAction::openVantle())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(AgentRuntimeState::interruption(row.reason, row.lost, row.resolution), row.expected);
  }
}

TEST_F(CaptureCancelTest, StopWithoutALiveDictationKeepsTheTextOrSaysThereWasNone) {
  AgentRuntimeState& s = makeState();
  EXPECT_EQ(s.stopDictation(), JSONValue(JSONObject{{"status", "blocked"},
                                                    {"message", "No live dictation recording is active."},
                                                    {"recordId", nullptr}}));
  // Sets the state without a live dictation or meeting, the one way into the branch that completes
  // the session in place.
  s.setCaptureState("recording");
  s.sessionMode = "refine";
  // Whitespace trims to nothing and there is no latestText, so the fixed sentence is used; without
  // a session id the record id falls back as well.
  const JSONValue answer = s.stopDictation("  \n ");
  EXPECT_EQ(answer, JSONValue(JSONObject{{"status", "saved"},
                                         {"message", "Stenor dictation session stopped and remains recoverable."},
                                         {"recordId", "stenor-dictation"},
                                         {"latestText", "Dictation stopped without a transcript."},
                                         {"mode", "refine"}}));
  EXPECT_EQ(s.captureState(), "completed");
  EXPECT_EQ(s.trayState, "recoverable");
  s.setCaptureState("recording");
  // latestText now holds the fallback sentence from the first stop, and a given text takes
  // precedence over it.
  EXPECT_EQ(*s.stopDictation(" given ").member("latestText")->asString(), "given");
}

TEST_F(CaptureCancelTest, CopyPutsTheTextOnTheClipboardAndPasteDeliversItToTheLastExternalApp) {
  AgentRuntimeState& s = makeState();
  EXPECT_EQ(s.copyText(" \n", false),
            JSONValue(JSONObject{{"status", "blocked"}, {"message", "No text was provided for focused insertion."},
                                 {"recordId", nullptr}, {"latestText", nullptr}}));
  EXPECT_EQ(message(s.copyText(" copied words ", false)), "Text copied to clipboard.");
  EXPECT_EQ(desktop->clipboardText(), "copied words");
  EXPECT_EQ(s.latestText, "copied words");
  EXPECT_TRUE(receipts.empty()) << "a copy makes no receipt";

  desktop->apps[77] = {77, "Vantle", "io.quorb.vantle.desktop"};
  // The agent's own desktop application is in front, so pasting into the frontmost one would miss
  // the editor.
  desktop->frontmost = 77;
  s.lastExternalPID = kEditorPid;
  // This is the provisional answer: delivery is posted, and latestResult is replaced once it has
  // run.
  EXPECT_EQ(message(s.copyText("pasted words", true)), "Inserting into the last active app.");
  runUntil([&] { return !receipts.empty(); });
  EXPECT_EQ(desktop->pastedInto(kEditorPid), std::vector<std::string>{"pasted words"});
  EXPECT_EQ(receipts[0].outcome, DictationOutcome::inserted("Editor", 2));
  // No session was active, so copyText made up an id for the receipt.
  EXPECT_TRUE(receipts[0].sessionId->starts_with("paste-"));
  EXPECT_EQ(message(*s.latestResult), "Inserted into Editor. Saved in history.");
}

TEST_F(CaptureCancelTest, RecoveryAnswersWithTheKeptText) {
  AgentRuntimeState& s = makeState();
  EXPECT_EQ(s.recoverLatest(), JSONValue(JSONObject{{"status", "blocked"},
                                                    {"message", "No Stenor dictation is recoverable yet."},
                                                    {"recordId", nullptr}, {"latestText", nullptr}}));
  EXPECT_EQ(s.trayState, "ready");
  // latestText alone decides whether there is something to recover; a session id is not needed.
  s.latestText = "kept";
  EXPECT_EQ(s.recoverLatest(), JSONValue(JSONObject{{"status", "prepared"},
                                                    {"message", "Latest Stenor dictation is recoverable."},
                                                    {"recordId", "recover-latest"}, {"latestText", "kept"}}));
  EXPECT_EQ(s.trayState, "recoverable");
}

}  // namespace
}  // namespace stenor
