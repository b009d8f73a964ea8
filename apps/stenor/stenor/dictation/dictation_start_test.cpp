/*
 * Starts dictations on an AgentRuntimeState built from the fixture's parts and checks what each
 * refusal, failure and success leaves behind. The JSON answer is compared with the runtime's own
 * fields, the last receipt, the status event on disk and the rows in the store. Tests that need
 * another microphone permission, a stall or a speech model replace callbacks in parts() before
 * makeState() takes them. A runtime holds one session at a time, so tests that start several on
 * one runtime cancel each before the next.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/json.h"
#include "stenor/dictation/agent_test_support.h"
#include "stenor/foundation/spike_error.h"
#include "support/captured_output.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;
using testing_support::kEditorPid;

class DictationStartTest : public AgentRuntimeTest {
 protected:
  fs::path statusDir() const { return tempHome.root() / "status"; }
  // Reads the file anew on each call, so it gives the event of the latest start; the whole file is
  // parsed as one event.
  JSONValue lastStatusEvent() { return foundation::parseJSON(support::readText(statusDir() / "current.json")); }
};

TEST_F(DictationStartTest, NoUsableSpeechCommandIsRefusedWithItsReceipt) {
  AgentRuntimeState& s = makeState();
  // Absent, empty, blank and "system" all count as no command. " system " is in the list because
  // the command has to be trimmed before it is compared.
  const std::vector<std::optional<std::string>> refused{std::nullopt, "", " \n\t", "system", " system "};
  for (const auto& command : refused) {
    // value_or keeps the absent command apart from the empty one in a failure's trace.
    SCOPED_TRACE(command.value_or("(absent)"));
    auto r = request();
    r.commandTemplate = command;
    const JSONValue answer = s.startDictation(r);
    EXPECT_EQ(status(answer), "blocked");
    EXPECT_EQ(message(answer),
              "Live dictation needs a local ASR command/model before recording can start. Open Models and install "
              "or configure a local ASR runtime.");
    // This refusal becomes the latest result, unlike a stalled or missing microphone, which leaves
    // the former result in place.
    EXPECT_EQ(s.latestResult, answer);
    EXPECT_EQ(s.lastError(), "live-asr-command-required");
    EXPECT_EQ(s.captureState(), "failed");
    EXPECT_EQ(s.trayState, "blocked");
    EXPECT_EQ(receipts.back().outcome,
              DictationOutcome::failed("Install a speech model to dictate", OutcomeAction::openVantle()));
  }
  // Five refusals have made no capture: the command is checked before the microphone is touched.
  EXPECT_TRUE(captures.empty());
  auto capitalised = request();
  capitalised.commandTemplate = "System";
  EXPECT_EQ(status(s.startDictation(capitalised)), "prepared") << "only the lower-case word means no command";
}

TEST_F(DictationStartTest, AStartWhileRecordingOrProcessingIsBusyAndChangesNothingElse) {
  AgentRuntimeState& s = makeState();
  // Keeps the session in "processing" after stopDictation(), so that the second pass of the loop
  // can meet it there.
  recognizer.hold = true;
  const std::string first = *recordId(s.startDictation(request()));
  for (const char* phase : {"recording", "processing"}) {
    SCOPED_TRACE(phase);
    // The passes depend on their order: the first finds the session recording, the second moves
    // that same session on to processing.
    if (std::string(phase) == "processing") s.stopDictation();
    const auto before = receipts.size();
    const JSONValue answer = s.startDictation(request());
    // The whole object is compared, so an additional key would fail too. The recordId is that of
    // the running session, not a new one for the refused request.
    EXPECT_EQ(answer, JSONValue(JSONObject{{"status", "blocked"}, {"message", "Stenor is already recording."},
                                           {"recordId", first}}));
    EXPECT_EQ(s.captureState(), phase);
    EXPECT_EQ(s.sessionId, first);
    EXPECT_EQ(receipts.size(), before);
    // The one capture belongs to the first start; neither refused start made another.
    EXPECT_EQ(captures.size(), 1u);
  }
}

TEST_F(DictationStartTest, TheFirstStartAsksForTheMicrophoneAndTheNextSucceedsOnceAllowed) {
  MicrophoneAuthorization authorization = MicrophoneAuthorization::notDetermined;
  int requests = 0;
  AgentRuntimeParts made = parts();
  // Both callbacks refer to the locals, so the assignment further down changes what the runtime
  // sees without building it again.
  made.microphoneAuthorization = [&] { return authorization; };
  made.requestMicrophoneAccess = [&] { ++requests; };
  AgentRuntimeState& s = makeState(std::move(made));

  // Standard error is taken over before the start, because the refusal is logged during that call.
  support::CapturedFd log(STDERR_FILENO);
  const JSONValue refused = s.startDictation(request());
  // The first start asks for access and still refuses at once; it does not wait for the user's
  // answer.
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(message(refused), "Microphone permission is required before live dictation can start.");
  // The cause, where it can be found after the bar has moved on.
  EXPECT_NE(log.text().find(" Dictation did not start: " + message(refused) + "\n"), std::string::npos);
  EXPECT_EQ(*lastStatusEvent().member("stage")->asString(), "start-failed");
  EXPECT_EQ(*lastStatusEvent().member("message")->asString(), message(refused));
  // Here lastError differs from the message: it says where access is given, while the message says
  // why the start was refused.
  EXPECT_EQ(s.lastError(), "Allow microphone access in General settings before recording.");
  EXPECT_EQ(s.latestResult, refused);
  EXPECT_EQ(receipts.back().outcome,
            DictationOutcome::failed("Microphone access is off", OutcomeAction::openMicrophoneSettings()));

  authorization = MicrophoneAuthorization::authorized;
  EXPECT_EQ(status(s.startDictation(request())), "prepared");
  // Still one request: a microphone that is already authorized is not asked for again.
  EXPECT_EQ(requests, 1);
}

TEST_F(DictationStartTest, AStalledMicrophoneCallRefusesWithoutReplacingTheLastResult) {
  std::optional<foundation::SystemTime> stalled;
  AgentRuntimeParts made = parts();
  made.stalledCaptureSince = [&] { return stalled; };
  AgentRuntimeState& s = makeState(std::move(made));
  // A marker result, so that the check below can tell "left alone" from "replaced by the refusal".
  s.latestResult = JSONObject{{"status", "saved"}};
  // Set only after makeState(), so the runtime is built without a stall and has to ask again at
  // the start.
  stalled = clock.wallNow() - std::chrono::minutes(3);

  support::CapturedFd log(STDERR_FILENO);
  const JSONValue refused = s.startDictation(request());
  const std::string text = message(refused);
  EXPECT_NE(log.text().find(" Dictation did not start: " + text + "\n"), std::string::npos);
  // Only the fixed ends of the text are compared; the time between them is checked just for the
  // absence of a date.
  EXPECT_TRUE(text.starts_with("The microphone has not responded since ")) << text;
  EXPECT_TRUE(text.ends_with(". Restart Vantle to recover it.")) << text;
  EXPECT_EQ(text.find("2027"), std::string::npos) << "a time of day, no date: " << text;
  EXPECT_EQ(s.lastError(), text);
  EXPECT_EQ(s.latestResult, JSONValue(JSONObject{{"status", "saved"}}));
  EXPECT_EQ(s.captureState(), "failed");
  EXPECT_EQ(receipts.back().outcome,
            DictationOutcome::failed("Microphone isn't responding", OutcomeAction::restartVantle()));
  const JSONValue event = lastStatusEvent();
  // A stage of its own, where a refused permission gives "start-failed", so a reader of the status
  // file can tell the two apart.
  EXPECT_EQ(*event.member("stage")->asString(), "capture-stalled");
  EXPECT_EQ(*event.member("message")->asString(), text);
  EXPECT_TRUE(captures.empty());
}

TEST_F(DictationStartTest, NoMicrophoneRefusesWithTheReasonWithoutReplacingTheLastResult) {
  AgentRuntimeState& s = makeState();
  // The list is emptied after the runtime was built, so the start has to go by the microphones
  // present now.
  microphones.set({});
  s.latestResult = JSONObject{{"status", "saved"}};
  const JSONValue refused = s.startDictation(request());
  EXPECT_EQ(status(refused), "blocked");
  // The wording is left open; it only has to be there and to match lastError.
  EXPECT_FALSE(message(refused).empty());
  EXPECT_EQ(s.lastError(), message(refused));
  EXPECT_EQ(s.latestResult, JSONValue(JSONObject{{"status", "saved"}}));
  EXPECT_EQ(receipts.back().outcome,
            DictationOutcome::failed("No microphone available", OutcomeAction::openMicrophoneSettings()));
}

TEST_F(DictationStartTest, AStartRecordsTheSessionItsRowsItsFilesAndItsStatusEvent) {
  AgentRuntimeState& s = makeState();
  // Planted so that the check for an empty lastError below proves that a successful start clears
  // an earlier error.
  s.setLastError("earlier");
  const JSONValue answer = s.startDictation(request("notes"));
  const std::string sid = *recordId(answer);
  EXPECT_EQ(message(answer), "Stenor live dictation recording started.");
  EXPECT_EQ(s.latestResult, answer);
  EXPECT_EQ(s.sessionId, sid);
  EXPECT_EQ(s.sessionKind, "dictation");
  EXPECT_EQ(s.sessionMode, "notes");
  EXPECT_EQ(s.captureState(), "recording");
  EXPECT_EQ(s.trayState, "recording");
  EXPECT_EQ(s.lastError(), std::nullopt);
  // Exact equality works because the time comes from the fixture's clock, which nothing here moves
  // on.
  EXPECT_EQ(s.startedAt, clock.wallNow());
  EXPECT_EQ(s.selectedAsrModelId, "parakeet-test");
  EXPECT_EQ(s.insertionTargetPID, kEditorPid);
  // A start that succeeds issues no receipt, while the refusals and failures in the other tests
  // do.
  EXPECT_TRUE(receipts.empty());

  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(s.activeLiveDictation.has_value());
  // With a store, recordings lie in a folder beside the database file and are named after the
  // session: session "abc" gives abc.wav and abc.txt.
  const fs::path folder = dbPath().parent_path() / "live-dictation";
  EXPECT_EQ(s.activeLiveDictation->audioOutput, folder / (sid + ".wav"));
  EXPECT_EQ(s.activeLiveDictation->transcriptOutput, folder / (sid + ".txt"));
  EXPECT_EQ(captures.back()->request.output, folder / (sid + ".wav"));
  EXPECT_EQ(captures.back()->request.runtimeId, "whisper.cpp");
  EXPECT_EQ(captures.back()->starts, 1);

  // Joining the columns checks five of them in one comparison. In SQL a NULL operand makes the
  // whole result NULL, so a column left unset fails the check as well.
  EXPECT_EQ(textOf("SELECT status || '|' || kind || '|' || product_mode || '|' || title || '|' || capture_mode "
                   "FROM capture_sessions WHERE id = ?",
                   {sid}),
            "recording|dictation|notes|Live note|microphone");
  // The audio row has no id of its own making: it is the session id followed by "-audio".
  EXPECT_EQ(textOf("SELECT local_path || '|' || format FROM audio_assets WHERE id = ?", {sid + "-audio"}),
            (folder / (sid + ".wav")).string() + "|wav");
  const JSONValue event = lastStatusEvent();
  EXPECT_EQ(*event.member("stage")->asString(), "recording");
  EXPECT_EQ(*event.member("sessionId")->asString(), sid);
  EXPECT_EQ(*event.member("audioPath")->asString(), (folder / (sid + ".wav")).string());
}

TEST_F(DictationStartTest, TheTitleAndTheStoredLaneFollowTheMode) {
  AgentRuntimeState& s = makeState();
  struct Row {
    const char* mode;
    const char* stored;  // title and product lane
  };
  // A word outside the store's lanes is kept as "talk", as the completed row keeps it.
  for (const Row& row : std::vector<Row>{{"notes", "Live note|notes"}, {"refine", "Live refinement|refine"},
                                         {"talk", "Live dictation|talk"}, {"dictate", "Live dictation|talk"}}) {
    SCOPED_TRACE(row.mode);
    const JSONValue answer = s.startDictation(request(row.mode));
    // Stops here with the answer's message when a start is refused, before the recordId is
    // dereferenced.
    ASSERT_EQ(status(answer), "prepared") << message(answer);
    const std::string sid = *recordId(answer);
    EXPECT_EQ(textOf("SELECT title || '|' || product_mode FROM capture_sessions WHERE id = ?", {sid}),
              row.stored);
    // The session keeps the word as requested even where the row does not: for "dictate" the row
    // says "talk" and sessionMode stays "dictate".
    EXPECT_EQ(s.sessionMode, row.mode);
    // Without this the next row's start would be refused as busy.
    s.cancelCapture();
  }
}

TEST_F(DictationStartTest, WithTheDesktopApplicationInFrontTheTargetIsTheLastExternalApplication) {
  AgentRuntimeState& s = makeState();
  desktop->apps[77] = {77, "Vantle", "io.quorb.vantle.desktop"};
  // The application in front is now the desktop application itself, so the target has to come from
  // lastExternalPID.
  desktop->frontmost = 77;
  s.lastExternalPID = kEditorPid;
  s.startDictation(request());
  EXPECT_EQ(s.insertionTargetPID, kEditorPid);
  s.cancelCapture();
  // With no external application remembered, the target stays empty instead of falling back to
  // process 77.
  s.lastExternalPID.reset();
  s.startDictation(request());
  EXPECT_EQ(s.insertionTargetPID, std::nullopt);
}

TEST_F(DictationStartTest, WithoutAStoreNothingIsWrittenAndRecordingsLieBesideTheStatusDirectory) {
  AgentRuntimeState& s = makeState();
  auto r = request();
  // Only the request loses its store, so dbPath() still names the place where no file may appear.
  r.storeDB.reset();
  const std::string sid = *recordId(s.startDictation(r));
  EXPECT_EQ(s.activeLiveDictation->audioOutput, tempHome.root() / "live-dictation" / (sid + ".wav"));
  EXPECT_FALSE(fs::exists(dbPath()));
}

TEST_F(DictationStartTest, StartFailuresMarkTheDraftFailedAndLeaveNoMicrophoneRunning) {
  struct Row {
    const char* name;
    std::function<void(DictationStartRequest&)> change;
    // Thrown by the scripted capture when it starts; null lets it start normally.
    std::exception_ptr startError;
    std::string message;
    DictationOutcome receipt;
    // Expected stop calls on the capture; -1 means that no capture may have been made at all.
    int stops;
  };
  // The rows fail at different depths: before a capture exists, in a capture that reports an
  // error, and in one whose start never came back in time.
  const std::vector<Row> rows{
      {"no runtime id", [](DictationStartRequest& r) { r.asrRuntimeId.reset(); }, nullptr,
       "Stenor live dictation failed to start: socket failed: Selected ASR model and runtime metadata are required "
       "for live transcription",
       DictationOutcome::failed("Couldn't start recording", OutcomeAction::openVantle()), -1},
      {"engine error", [](DictationStartRequest&) {},
       std::make_exception_ptr(SpikeError::recorderCreationFailed()),
       "Stenor live dictation failed to start: failed to create AVAudioRecorder",
       DictationOutcome::failed("Couldn't start recording", OutcomeAction::openVantle()), 1},
      {"startup stalled", [](DictationStartRequest&) {}, std::make_exception_ptr(CaptureStartupStalled()),
       "Stenor live dictation failed to start: The microphone didn't respond. [Stenor.CaptureStartupStalled 1]",
       DictationOutcome::failed("Microphone didn't respond", OutcomeAction::restartVantle()), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Emptied for each row, so the size check below counts this row's capture alone.
    captures.clear();
    // Has to be set before startDictation(), which is where the capture is made and given its
    // error.
    prepareCapture = [&](testing_support::ScriptedCapture& c) { c.startError = row.startError; };
    AgentRuntimeState& s = makeState();
    auto r = request();
    row.change(r);
    const JSONValue answer = s.startDictation(r);
    EXPECT_EQ(message(answer), row.message);
    // lastError holds the bare cause, so the prefix that the message adds is cut off before
    // comparing.
    EXPECT_EQ(s.lastError(), row.message.substr(std::string("Stenor live dictation failed to start: ").size()));
    EXPECT_EQ(s.captureState(), "failed");
    EXPECT_FALSE(s.activeLiveDictation.has_value());
    EXPECT_EQ(receipts.back().outcome, row.receipt);
    EXPECT_EQ(receipts.back().sessionId, recordId(answer));
    if (row.stops < 0) {
      EXPECT_TRUE(captures.empty());
    } else {
      ASSERT_EQ(captures.size(), 1u);
      EXPECT_EQ(captures[0]->stops, row.stops) << "a stalled start is left to the capture; others are stopped";
      EXPECT_TRUE(fs::exists(captures[0]->request.output)) << "the recording file stays";
    }
  }
}

TEST_F(DictationStartTest, AFailedStatusEventStopsTheCaptureAndMarksTheWrittenRowFailed) {
  AgentRuntimeState& s = makeState();
  auto r = request();
  support::writeText(tempHome.root() / "plain-file", "x");
  r.statusDir = tempHome.root() / "plain-file" / "status";  // below a file: cannot be created
  const JSONValue answer = s.startDictation(r);
  const std::string sid = *recordId(answer);
  EXPECT_TRUE(message(answer).starts_with("Stenor live dictation failed to start: ")) << message(answer);
  // The event is written once the capture runs, so its failure has to stop a live microphone, and
  // exactly once.
  EXPECT_EQ(captures.back()->stops, 1);
  EXPECT_EQ(s.captureState(), "failed");
  // The row was already in the store by then; it is kept and marked, not deleted.
  EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), "failed");
}

TEST_F(DictationStartTest, InProcessDictationsLoadTheirModelsAndShowPartialsOnlyWhenTheBarWantsThem) {
  int prepared = 0;
  AgentRuntimeParts made = parts();
  made.prepareSpeechModel = [&](const std::optional<std::string>& artifact, const DictationPreferences&) {
    EXPECT_EQ(artifact, "/models/parakeet");
    ++prepared;
    // A null model is enough, since the makeLivePartials callback below ignores its argument.
    return std::shared_ptr<PreparedSpeechModel>();
  };
  made.makeLivePartials = [](std::shared_ptr<PreparedSpeechModel>) {
    return std::make_shared<testing_support::ScriptedPartials>();
  };
  AgentRuntimeState& s = makeState(std::move(made));
  auto r = request();
  // This runtime id selects the in-process path; the start test above sees "whisper.cpp" from the
  // unchanged request.
  r.asrRuntimeId = "Aurelo";
  r.asrArtifactPath = "/models/parakeet";
  for (bool wants : {false, true}) {
    SCOPED_TRACE(wants);
    s.wantsLivePartials = wants;
    s.startDictation(r);
    EXPECT_EQ(captures.back()->partials() != nullptr, wants);
    s.cancelCapture();
  }
  // One load for each of the two starts: the model is needed whether or not partials are shown.
  EXPECT_EQ(prepared, 2);
}

}  // namespace
}  // namespace stenor
