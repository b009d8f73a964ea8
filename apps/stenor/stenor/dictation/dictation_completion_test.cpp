/*
 * Runs whole dictations against a scripted recognizer, desktop and clock, and checks what each
 * ending leaves behind: the state, the receipt, the database rows, the clipboard and the status
 * channel. Stopping returns at once and the rest happens in jobs that post back, so a test has to
 * run the main loop until a receipt arrives before it checks anything. The endings covered are a
 * paste, a copy, a plain save, a failed paste, a failed recognition, a failed save, silence and a
 * cancel. The last test swaps in the real capture and recognition pipeline.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <semaphore>
#include <sstream>

#include "foundation/json.h"
#include "foundation/text_units.h"
#include "audio/audio_file.h"
#include "stenor/dictation/agent_test_support.h"
#include "stenor/dictation/live_audio_capture.h"
#include "stenor/dictation/scripted_capture_backend.h"
#include "stenor/foundation/spike_error.h"
#include "support/captured_output.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;
using testing_support::kEditorPid;
using testing_support::ScriptedPartials;

// The stages the status channel of `statusDir` holds for `session`, in order.
std::vector<std::string> stagesOf(const fs::path& statusDir, const std::string& session) {
  // Each line of the file is one JSON event, so the result keeps the order of writing. Filtering
  // by session matters because several dictations of one test can share a status directory. Both
  // members must be present and be strings, as they are dereferenced unchecked.
  std::vector<std::string> stages;
  std::istringstream lines(support::readText(statusDir / "events.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const JSONValue event = foundation::parseJSON(line);
    if (*event.member("sessionId")->asString() == session) stages.push_back(*event.member("stage")->asString());
  }
  return stages;
}

// Adds the round trip from start to receipt that most tests share, and a reader for the JSON
// detail of an audit row.
class DictationCompletionTest : public AgentRuntimeTest {
 protected:
  // Starts a dictation, stops it and runs the processing to its receipt.
  std::string dictate(AgentRuntimeState& s, const DictationStartRequest& r) {
    const JSONValue started = s.startDictation(r);
    EXPECT_EQ(status(started), "prepared") << message(started);
    const std::string sid = *recordId(started);
    // Counted instead of compared with zero, so a second dictation in the same test waits for its
    // own receipt. Failures and silence also send one, so this works for them; a cancelled
    // dictation sends none and would not get past the wait.
    const auto before = receipts.size();
    // Copied before the stop, which clears activeLiveDictation; tests need the file paths
    // afterwards.
    live = *s.activeLiveDictation;
    // The immediate answer has no text or outcome yet, just the session and the notice that work
    // has begun.
    EXPECT_EQ(s.stopDictation(), JSONValue(JSONObject{{"status", "prepared"}, {"message", "Transcribing locally…"},
                                                      {"recordId", sid}}));
    runUntil([&] { return receipts.size() > before; });
    return sid;
  }
  std::string dictate(AgentRuntimeState& s) { return dictate(s, request()); }
  JSONValue detail(const std::string& auditId) {
    // A missing row is read as JSON null, so a comparison fails with both values shown instead of
    // stopping at the parser.
    return foundation::parseJSON(textOf("SELECT detail_json FROM audit_events WHERE id = ?", {auditId}).value_or("null"));
  }
  ActiveLiveDictation live;
};

TEST_F(DictationCompletionTest, ACompletedDictationIsSavedPastedAndTold) {
  // Recognition takes time on the state's clock, so the speech run spans it;
  // it reports its cleaning stage and waits to be let go.
  const auto startedAt = clock.wallNow();
  // Starts at zero, so the recognizer blocks in acquire until the test has seen the "cleaning"
  // stage. Without this the dictation could be complete before the test looked, and the wait for
  // that stage would never end.
  std::binary_semaphore cleaning(0);
  AgentRuntimeParts made = parts();
  made.recognize = [&](const ActiveLiveDictation&, const DictationStage& stage, std::stop_token) {
    // Moves the clock while recognition runs, so a run stamped at saving time would start three
    // seconds late and be caught below.
    clock.advance(std::chrono::seconds(3));
    stage("cleaning");
    cleaning.acquire();
    return DictationOutput{.rawText = "hello world um", .cleanedText = "Hello world."};
  };
  AgentRuntimeState& t = makeState(std::move(made));
  std::vector<std::string> stages;
  t.onStateChange = [&] { stages.push_back(t.pipelineStage()); };
  const std::string sid = *recordId(t.startDictation(request()));
  live = *t.activeLiveDictation;
  t.stopDictation();
  EXPECT_EQ(t.pipelineStage(), "transcribing");
  // The stage is posted to the main thread, so it shows only once the loop has run.
  runUntil([&] { return t.pipelineStage() == "cleaning"; });
  cleaning.release();
  runUntil([&] { return !receipts.empty(); });
  // Lets remaining posted work run, so that a second receipt would be seen by the count below.
  drain();

  EXPECT_EQ(desktop->pastedInto(kEditorPid), std::vector<std::string>{"Hello world."});
  EXPECT_EQ(t.captureState(), "completed");
  EXPECT_EQ(t.trayState, "recoverable");
  EXPECT_EQ(t.pipelineStage(), "complete");
  EXPECT_EQ(t.latestText, "Hello world.");
  EXPECT_FALSE(t.isProcessing());
  EXPECT_EQ(t.latestResult, JSONValue(JSONObject{{"status", "saved"},
                                                 {"message", "Inserted into Editor. Saved in history."},
                                                 {"recordId", sid},
                                                 {"latestText", "Hello world."},
                                                 {"outcome", "inserted"}}));
  ASSERT_EQ(receipts.size(), 1u);
  // Two words, counted on the cleaned "Hello world."; the raw "hello world um" would give three.
  EXPECT_EQ(receipts[0].outcome, DictationOutcome::inserted("Editor", 2));
  EXPECT_EQ(receipts[0].sessionId, sid);
  EXPECT_EQ(stages.back(), "complete");

  // The title comes from the cleaned text, and the session starts when the dictation did, before
  // the three seconds of recognition.
  EXPECT_EQ(textOf("SELECT status || '|' || product_mode || '|' || title || '|' || started_at FROM capture_sessions "
                   "WHERE id = ?",
                   {sid}),
            "completed|talk|Hello world.|" + foundation::iso8601(startedAt));
  EXPECT_EQ(textOf("SELECT raw_text || '|' || cleaned_text || '|' || model_run_id FROM transcript_segments "
                   "WHERE id = ?",
                   {sid + "-segment-0"}),
            "hello world um|Hello world.|" + sid + "-asr");
  EXPECT_EQ(textOf("SELECT started_at || '|' || ended_at FROM model_runs WHERE id = ?", {sid + "-asr"}),
            foundation::iso8601(startedAt) + "|" + foundation::iso8601(startedAt + std::chrono::seconds(3)))
      << "the run starts before recognition, not when it is saved";
  EXPECT_EQ(textOf("SELECT family || '|' || runtime FROM model_inventory WHERE id = 'parakeet-test'"),
            "whisper|whisper.cpp");
  // Without the retention switch the audio goes once the text is saved.
  EXPECT_FALSE(fs::exists(live.audioOutput));
  EXPECT_EQ(textOf("SELECT local_path FROM audio_assets WHERE id = ?", {sid + "-audio"}), "");
  // The cleanup flag is true here because the recognizer returned a cleaned text; a dictation with
  // raw text alone stores false.
  EXPECT_EQ(detail(sid + "-audit-completed"),
            JSONValue(JSONObject{{"custom_prompt", nullptr}, {"llm_cleanup_waited", true}, {"mode", "talk"}}));
  EXPECT_EQ(detail(sid + "-audit-delivered"),
            JSONValue(JSONObject{{"outcome", "inserted"}, {"pasted", true}, {"copied", false}, {"reason", "pasted"},
                                 {"app_bundle_id", "org.example.Editor"}, {"app_name", "Editor"}}));
}

// Each row is a full dictation with one setting changed. The mode "dictate" shows that two rules
// differ: it is stored in the lane "talk" but not pasted, since delivery compares the requested
// word itself.
TEST_F(DictationCompletionTest, OnlyATalkDictationIsPastedOrCopied) {
  struct Row {
    const char* name;
    const char* mode;
    std::optional<std::string> disableInsertion;
    bool copyPreference;
    DictationOutcome outcome;
    const char* storedLane;
    const char* reason;
    std::optional<std::string> deliveredStage;  // on the status channel between "transcribed" and "completed"
  };
  const std::vector<Row> rows{
      {"refine", "refine", std::nullopt, false, DictationOutcome::saved(2), "refine", "saved", std::nullopt},
      {"notes", "notes", std::nullopt, false, DictationOutcome::saved(2), "notes", "saved", std::nullopt},
      {"another word", "dictate", std::nullopt, false, DictationOutcome::saved(2), "talk", "saved", std::nullopt},
      {"insertion switched off", "talk", "1", false, DictationOutcome::saved(2), "talk", "saved", std::nullopt},
      {"switch not exactly 1", "talk", "true", false, DictationOutcome::inserted("Editor", 2), "talk", "pasted",
       "pasted"},
      {"copy preference", "talk", std::nullopt, true, DictationOutcome::copied(2), "talk", "copy-preference",
       "copied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for each row, also where the value is empty, so a "1" from one row does not reach the
    // next.
    tempHome.setEnv("VANTLE_STENOR_DISABLE_HOTKEY_INSERTION", row.disableInsertion);
    const fs::path statusDir = tempHome.root() / "status";
    // The rows share this directory, so a preference stored by one row would otherwise still hold
    // for the next.
    fs::remove(statusDir / "dictation-preferences.json");
    if (row.copyPreference) {
      DictationPreferences preferences;
      preferences.output = DictationPreferences::Output::copy;
      // Written before the dictation starts, because the preference reaches it through this file
      // and not through the request.
      preferences.persist(statusDir);
    }
    receipts.clear();
    AgentRuntimeState& s = makeState();
    std::vector<std::string> stages;
    s.onStateChange = [&] { stages.push_back(s.pipelineStage()); };
    // A known earlier content tells the endings apart: a paste restores it, a save never touches
    // it and a copy replaces it.
    desktop->board.setString("before");
    const std::string sid = dictate(s, request(row.mode));
    EXPECT_EQ(receipts.back().outcome, row.outcome);
    EXPECT_EQ(textOf("SELECT product_mode FROM capture_sessions WHERE id = ?", {sid}), row.storedLane);
    EXPECT_EQ(*detail(sid + "-audit-completed").member("mode")->asString(), row.mode) << "the word as requested";
    EXPECT_EQ(*detail(sid + "-audit-delivered").member("reason")->asString(), row.reason);
    const bool pasted = row.outcome.kind() == DictationOutcome::Kind::inserted;
    // The stage "inserting" belongs to a paste alone; a copy goes from transcribing to complete
    // without it.
    EXPECT_EQ(std::find(stages.begin(), stages.end(), "inserting") != stages.end(), pasted);
    // A paste puts the earlier clipboard back; only a copy leaves the text there.
    EXPECT_EQ(desktop->clipboardText(), row.copyPreference ? "hello world" : "before");
    // For the notes row this gives recording, transcribed, completed; for the copy row, recording,
    // transcribed, copied, completed.
    std::vector<std::string> told{"recording", "transcribed"};
    if (row.deliveredStage) told.push_back(*row.deliveredStage);
    told.push_back("completed");
    EXPECT_EQ(stagesOf(statusDir, sid), told);
  }
}

// In all three rows the paste fails to land, the text stays on the clipboard and the session still
// completes. The record must say copied and not pasted, even where the outcome itself is a
// failure.
TEST_F(DictationCompletionTest, EveryInsertionResultBecomesItsOutcomeAndItsDeliveryRecord) {
  struct Row {
    const char* name;
    std::function<void(testing_support::PasteDesktop&)> setup;
    DictationOutcome outcome;
    const char* message;
    JSONValue delivered;
  };
  // The third row's record has no app members: the target is looked up at delivery, when the
  // process is already gone. In the other two the app is still there and is named although it did
  // not take the text.
  const std::vector<Row> rows{
      {"nobody takes the paste", [](auto& d) { d.takesPaste = false; }, DictationOutcome::copiedNoTarget(2),
       "No text field took the paste. Copied; press Ctrl+V to paste. cleanup fell back",
       JSONObject{{"outcome", "copiedNoTarget"}, {"pasted", false}, {"copied", true}, {"reason", "no-target"},
                  {"app_bundle_id", "org.example.Editor"}, {"app_name", "Editor"}}},
      {"not allowed to type", [](auto& d) { d.trusted = false; },
       DictationOutcome::failed("Copied · allow Accessibility to paste", OutcomeAction::allowAccessibility()),
       "Copied · allow Accessibility to paste cleanup fell back",
       JSONObject{{"outcome", "failed"}, {"pasted", false}, {"copied", true}, {"reason", "needs-accessibility"},
                  {"app_bundle_id", "org.example.Editor"}, {"app_name", "Editor"}}},
      {"the target has quit", [](auto& d) { d.apps.clear(); }, DictationOutcome::copiedNoTarget(2),
       "No text field took the paste. Copied; press Ctrl+V to paste. cleanup fell back",
       JSONObject{{"outcome", "copiedNoTarget"}, {"pasted", false}, {"copied", true}, {"reason", "no-target"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh desktop for each row, so that a refusal set up by one row does not carry over to the
    // next.
    desktop = std::make_shared<testing_support::PasteDesktop>();
    SetUp();
    // With no cleaned text the raw text is what gets delivered. The note must turn up both in the
    // receipt and at the end of the result message.
    recognizer.output = {.rawText = "hello world", .note = "cleanup fell back"};
    AgentRuntimeState& s = makeState();
    const auto before = receipts.size();
    s.startDictation(request());
    // Changed between start and stop, so the dictation begins with a working target and meets the
    // trouble only when the text arrives.
    row.setup(*desktop);
    s.stopDictation();
    runUntil([&] { return receipts.size() > before; });
    const std::string sid = *receipts.back().sessionId;
    EXPECT_EQ(receipts.back().outcome, row.outcome);
    EXPECT_EQ(receipts.back().note, "cleanup fell back");
    EXPECT_EQ(message(*s.latestResult), row.message);
    EXPECT_EQ(desktop->clipboardText(), "hello world") << "a paste that did not land leaves the text to paste by hand";
    EXPECT_EQ(detail(sid + "-audit-delivered"), row.delivered) << "never stored as pasted";
    EXPECT_EQ(s.captureState(), "completed");
    // The three causes share one stage on the status channel; what sets them apart is the reason
    // in the delivery record.
    EXPECT_EQ(stagesOf(tempHome.root() / "status", sid),
              (std::vector<std::string>{"recording", "transcribed", "paste-fallback", "completed"}));
  }
}

// A runtime's failure ends in the tool's own line break: the log gets one
// line for it, while the status keeps the message whole.
TEST_F(DictationCompletionTest, AFailureEndingInALineBreakIsOneLineOfTheLog) {
  // The expected message has the prefix "socket failed: " that the error adds, and keeps the line
  // break at its end.
  const std::string reason = "socket failed: Local runtime failed: model missing\n";
  recognizer.error = std::make_exception_ptr(SpikeError::socketFailed("Local runtime failed: model missing\n"));
  AgentRuntimeState& s = makeState();
  // The log goes to standard error, so the descriptor is captured around the whole dictation and
  // read before it is released.
  support::CapturedFd log(STDERR_FILENO);
  const std::string sid = dictate(s);
  const std::string written = log.text();
  log.release();
  EXPECT_EQ(s.lastError(), reason);
  // The searched text includes the final line break, so the whole message must be there. The next
  // check then shows that the log did not add a second break after it.
  EXPECT_NE(written.find(" Dictation " + sid + " failed: " + reason), std::string::npos) << written;
  EXPECT_EQ(written.find("\n\n"), std::string::npos) << written;
}

// The failure must cost nothing that was already there: the audio file and the draft segment both
// survive, and the session row carries the same reason as the last error.
TEST_F(DictationCompletionTest, AFailedRecognitionKeepsTheRecordingAndMarksTheDraftFailed) {
  recognizer.error = std::make_exception_ptr(SpikeError::socketFailed("Local runtime failed: model missing"));
  AgentRuntimeState& s = makeState();
  const std::string sid = *recordId(s.startDictation(request()));
  auto partials = std::make_shared<ScriptedPartials>();
  captures.back()->setPartials(partials);
  partials->set("what was heard");
  // Stores the partial as a draft segment, so there is a row whose survival can be checked after
  // the failure.
  s.refreshLivePartial();
  // Read before the stop, which clears the active dictation.
  const fs::path audio = s.activeLiveDictation->audioOutput;
  s.stopDictation();
  runUntil([&] { return !receipts.empty(); });

  const std::string reason = "socket failed: Local runtime failed: model missing";
  EXPECT_EQ(s.captureState(), "failed");
  EXPECT_EQ(s.trayState, "blocked");
  EXPECT_EQ(s.pipelineStage(), "failed");
  EXPECT_EQ(s.lastError(), reason);
  EXPECT_EQ(s.latestResult, JSONValue(JSONObject{{"status", "blocked"}, {"message", reason}, {"recordId", sid}}));
  EXPECT_EQ(receipts[0].outcome,
            DictationOutcome::failed("Couldn't transcribe · draft kept", OutcomeAction::openVantle()));
  EXPECT_FALSE(s.isProcessing());
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_EQ(textOf("SELECT status || '|' || failure_reason FROM capture_sessions WHERE id = ?", {sid}),
            "failed|" + reason);
  EXPECT_EQ(textOf("SELECT raw_text FROM transcript_segments WHERE session_id = ?", {sid}), "what was heard");
}

// The save fails after recognition has succeeded, so unlike a failed recognition there is a
// finished text to keep.
TEST_F(DictationCompletionTest, ADictationTheStoreCannotSaveFailsWithItsTextKeptForRecovery) {
  // Opening the store once creates the database, since the trigger below needs its table to exist.
  // It is closed again before the raw connection changes the schema.
  store();
  closeStore();
  AgentRuntimeState& s = makeState();
  // Blocks just the insert into model_runs, so starting the session and marking it failed still
  // work while the save breaks halfway through.
  raw().exec("CREATE TRIGGER no_runs BEFORE INSERT ON model_runs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string sid = dictate(s);
  EXPECT_EQ(s.captureState(), "failed");
  EXPECT_EQ(s.latestText, "hello world") << "the recognised text is not lost with the rows";
  EXPECT_EQ(*s.recoverLatest().member("latestText")->asString(), "hello world");
  // Nothing half-saved: the rows are rolled back whole and the session marked failed.
  EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?", {sid}), 0);
  // A failed save returns before any delivery, so the editor receives nothing although the text is
  // known.
  EXPECT_TRUE(desktop->pastedInto(kEditorPid).empty());
}

// Silence is not treated as a failure: the row, the draft segment and all three files go, and the
// state returns to idle with no error receipt.
TEST_F(DictationCompletionTest, NothingHeardRemovesTheRecordingEntirely) {
  recognizer.error = std::make_exception_ptr(SpikeError::noSpeechDetected());
  AgentRuntimeState& s = makeState();
  const std::string sid = *recordId(s.startDictation(request()));
  auto partials = std::make_shared<ScriptedPartials>();
  captures.back()->setPartials(partials);
  partials->set("um");
  s.refreshLivePartial();  // a draft segment now hangs on the session
  const ActiveLiveDictation recording = *s.activeLiveDictation;
  // The scripted recognizer leaves no transcript files, so they are made by hand to give the
  // removal something to remove.
  support::writeText(recording.transcriptOutput, "");
  support::writeText(recording.transcriptOutput.string() + ".txt", "");
  s.stopDictation();
  runUntil([&] { return !receipts.empty(); });

  EXPECT_EQ(receipts[0].outcome, DictationOutcome::nothingHeard());
  EXPECT_EQ(receipts[0].sessionId, sid) << "the receipt keeps the old session";
  EXPECT_EQ(s.sessionId, std::nullopt);
  EXPECT_EQ(s.captureState(), "idle");
  EXPECT_EQ(s.pipelineStage(), "ready");
  EXPECT_EQ(s.latestText, std::nullopt);
  // The record id is null because the session no longer exists, while the receipt above still
  // names it.
  EXPECT_EQ(s.latestResult,
            JSONValue(JSONObject{{"status", "saved"},
                                 {"message", "No speech was detected, so nothing was saved or inserted."},
                                 {"recordId", nullptr}, {"latestText", nullptr}}));
  for (const fs::path& file : {recording.audioOutput, recording.transcriptOutput,
                               fs::path(recording.transcriptOutput.string() + ".txt")}) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions WHERE id = ?", {sid}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?", {sid}), 0);
}

// A job that returns after its dictation was cancelled must save nothing, tell nothing and leave
// the next session alone.
TEST_F(DictationCompletionTest, ADictationCancelledWhileRecognisingLeavesNoRowsAndNoReceipt) {
  recognizer.hold = true;
  AgentRuntimeState& s = makeState();
  const std::string sid = *recordId(s.startDictation(request()));
  s.stopDictation();
  // Waits until the job is really inside recognition; a cancel sent earlier could end it before it
  // began and would not test the late return.
  recognizer.awaitWaiting();
  s.cancelCapture();
  // A new dictation runs meanwhile; the old job must not touch it.
  const std::string next = *recordId(s.startDictation(request()));
  recognizer.release();
  // The recognizer letting go is not enough: its result still has to be posted and run, which
  // drain does. Without that the empty receipt list would prove nothing.
  runUntil([&] { return recognizer.waiting() == 0; });
  drain();
  EXPECT_TRUE(receipts.empty());
  EXPECT_EQ(s.sessionId, next);
  EXPECT_EQ(s.captureState(), "recording");
  // Marked failed by the cancel; the late job neither saves nor changes it.
  EXPECT_EQ(textOf("SELECT status || '|' || failure_reason FROM capture_sessions WHERE id = ?", {sid}),
            "failed|Processing canceled.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_runs WHERE session_id = ?", {sid}), 0);
}

// A partial can arrive after the dictation was saved, so storing a draft must leave a finished
// segment and its title as they are.
TEST_F(DictationCompletionTest, ALatePartialNeverOverwritesTheSavedTranscript) {
  recognizer.output = {.rawText = "final words", .cleanedText = "Final words."};
  AgentRuntimeState& s = makeState();
  const std::string sid = dictate(s);
  // Cleared so that the remembered draft cannot be the reason the next call leaves the rows
  // unchanged.
  s.lastPersistedDraftText.clear();
  s.persistCaptureDraft("a stale partial", sid, dbPath());
  EXPECT_EQ(textOf("SELECT raw_text || '|' || cleaned_text FROM transcript_segments WHERE session_id = ?", {sid}),
            "final words|Final words.");
  EXPECT_EQ(textOf("SELECT title FROM capture_sessions WHERE id = ?", {sid}), "Final words.");
}

TEST_F(DictationCompletionTest, TheTitleIsCutToEightyCharactersAndTheSegmentKeepsEverything) {
  std::string longText;
  // Words 0 to 9 take 6 characters each with their space and words 10 to 19 take 7, so with "end"
  // the text has 133 characters. Each "ö" is two bytes in UTF-8, making 153 bytes, so a cut
  // counted in bytes would come out shorter than one counted in characters.
  for (int i = 0; i < 20; ++i) longText += "wörd" + std::to_string(i) + " ";
  longText += "end";
  recognizer.output = {.rawText = longText};
  AgentRuntimeState& s = makeState();
  const std::string sid = dictate(s);
  const auto title = textOf("SELECT title FROM capture_sessions WHERE id = ?", {sid}).value();
  // 60 characters for the first ten words, 14 for the next two and 6 for "wörd12" make 80, so the
  // title ends right after that word.
  EXPECT_EQ(foundation::unicodeScalars(title).size(), 80u);
  EXPECT_TRUE(longText.starts_with(title));
  // Nothing follows the bar because the cleaned text is stored as an empty string; a NULL would
  // turn the whole joined value into NULL in SQLite.
  EXPECT_EQ(textOf("SELECT raw_text || '|' || cleaned_text FROM transcript_segments WHERE session_id = ?", {sid}),
            longText + "|");
  EXPECT_EQ(*detail(sid + "-audit-completed").member("llm_cleanup_waited")->asBool(), false);
}

// The store is optional: without one, saving and the delivery record are skipped and the paste
// goes ahead. The last check shows that no database is created along the way.
TEST_F(DictationCompletionTest, WithoutAStoreTheTextIsStillDelivered) {
  AgentRuntimeState& s = makeState();
  auto r = request();
  r.storeDB.reset();
  dictate(s, r);
  EXPECT_EQ(desktop->pastedInto(kEditorPid), std::vector<std::string>{"hello world"});
  EXPECT_FALSE(fs::exists(dbPath()));
}

// The state's own capture and recognition: the capture records what the
// sound system delivers into a real WAV file, and the pipeline runs the
// selected speech command on it.
TEST_F(DictationCompletionTest, TheRealCaptureAndPipelineTurnARecordingIntoDeliveredText) {
  ScriptedCaptureBackend sound;
  sound.setDevices({{1, "usb-mic-1", "USB Mic"}}, 1);
  dispatch::FakeClock captureClock;
  captureClock.setBlockingSleeps(true);  // the route watchdog waits for time that never comes
  AgentRuntimeParts made = parts();
  made.makeCapture = LiveAudioCapture::factory({.backend = &sound, .clock = &captureClock});
  // Leaving these two empty makes the state use its own recognition and its own test for silence,
  // in place of the scripted ones the fixture supplies.
  made.recognize = nullptr;   // the recognition pipeline
  made.isNoSpeech = nullptr;  // and its test of nothing heard
  AgentRuntimeState& s = makeState(std::move(made));
  // In the command below, sh -c binds the first argument after the script to $0 and the second to
  // $1, here the audio and the output path. The text is written only if the audio begins with
  // RIFF, the mark of a WAV file; otherwise the command fails and no text arrives.
  auto r = request();
  // A speech command that only answers for a real recording.
  r.commandTemplate =
      "sh -c 'test \"$(head -c 4 \"$0\")\" = RIFF && printf \"  spoken words \" > \"$1\"' {audio} {output}";

  const std::string sid = *recordId(s.startDictation(r));
  const fs::path wav = s.activeLiveDictation->audioOutput;
  const audio::AudioFormat format{48000, 1, audio::CommonFormat::float32, true};
  // Ten buffers of 4800 frames make 48000 frames, one second at 48 kHz. The recording is stored at
  // 16 kHz, a third of that, hence the 16000 frames expected at the end.
  for (int i = 0; i < 10; ++i) {
    auto buffer = audio::PCMBuffer::make(format, 4800);
    float* samples = buffer->floatChannelData(0);
    // The phase counts on across buffers: the second one starts at sample 4800, not at 0, so the
    // tone has no jump where two buffers meet.
    for (uint32_t f = 0; f < 4800; ++f) samples[f] = 0.3f * static_cast<float>(std::sin(0.05 * (i * 4800 + f)));
    buffer->setFrameLength(4800);
    ASSERT_TRUE(sound.deliver(*buffer));
  }
  // The tone is not silent, so a level of zero would mean that the delivered buffers never reached
  // the meter.
  EXPECT_GT(s.audioLevel(), 0);
  // Keep the recording: without the retention switch it goes once saved.
  support::writeText(dbPath().parent_path() / "local-product-state.json",
                     R"({"state":{"localData":{"rawAudioRetentionEnabled":true}}})");
  s.stopDictation();
  runUntil([&] { return !receipts.empty(); });

  EXPECT_EQ(receipts[0].outcome, DictationOutcome::inserted("Editor", 2)) << message(*s.latestResult);
  // The command prints spaces around the words; the pipeline trims them before the text is saved
  // and pasted.
  EXPECT_EQ(desktop->pastedInto(kEditorPid), std::vector<std::string>{"spoken words"});
  EXPECT_EQ(textOf("SELECT raw_text FROM transcript_segments WHERE session_id = ?", {sid}), "spoken words");
  EXPECT_EQ(audio::AudioFile(wav).length(), 16000) << "one second of 48 kHz audio, at 16 kHz";
}

}  // namespace
}  // namespace stenor
