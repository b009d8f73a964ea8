/*
 * Drives meetings through AgentRuntimeState with a scripted capture, a real shell command as
 * speech recognizer and, in most tests, a scripted diarizer. The command writes the transcript and
 * copies a prepared timings file, so the words and their times are known beforehand.
 * ScriptedDiarization cuts those words into turns at `switchMs`. The tests then compare the
 * answer, the state's fields, the database rows and the files on disk. Two tests use the build's
 * own diarizer, once with models it refuses and once with models it accepts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "stenor/dictation/agent_test_support.h"
#include "audio/audio_file.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "support/diarizer_model_builder.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using testing_support::AgentRuntimeTest;

// Two speakers: the words before `switchMs` are the first one's, the rest
// the second one's; consecutive words of one speaker make one turn. Checks
// its speaker-model folder by a marker file.
class ScriptedDiarization final : public MeetingDiarization {
 public:
  fs::path verifyArtifact(const fs::path& folder) override {
    // Only the file's presence counts, not its content, so the "{}" written by `SetUp` is enough
    // here. The build's own diarizer refuses the same folder.
    if (!fs::exists(folder / "plda-parameters.json")) {
      throw SpikeError::socketFailed("Meeting transcription requires a verified app-owned speaker model.");
    }
    return folder;
  }
  MeetingDiarizationResult process(const fs::path& audio, const fs::path& modelDirectory) override {
    // Keeps the arguments so that a test can see which recording was handed over. The audio itself
    // is not read: the speakers come from the word times in `align`.
    processed = {audio, modelDirectory};
    return {.inferenceMs = 42};
  }
  std::vector<MeetingTranscriptTurn> align(const modelry::TimedTranscript& transcript,
                                           const MeetingDiarizationResult&, const std::string& sessionId) override {
    std::vector<MeetingTranscriptTurn> turns;
    // An empty list makes the stop fail, although transcription and diarization both succeeded.
    if (noTurns) return turns;
    for (const auto& word : transcript.words()) {
      // Strictly less: a word that starts exactly at `switchMs` belongs to the second speaker.
      const bool first = word.startMs < switchMs;
      const std::string speaker = first ? "speaker-0" : "speaker-1";
      // `turns.empty()` has to come first, since `back()` on an empty vector is undefined. With
      // the default switch, "Hello" opens turn 0 at 0 ms and "General" opens turn 1 at 59999 ms.
      if (turns.empty() || turns.back().speakerId != speaker) {
        turns.push_back({.id = sessionId + "-turn-" + std::to_string(turns.size()),
                         .speakerId = speaker,
                         .speakerLabel = first ? "Speaker 1" : "Speaker 2",
                         .text = word.text,
                         .startMs = word.startMs,
                         .endMs = word.endMs,
                         .confidence = 0.9});
      } else {
        // A further word extends the text and the end but leaves the start alone. "Kenobi." moves
        // the end of turn 1 to 3726000 ms, while its start stays at 59999.
        turns.back().text += " " + word.text;
        turns.back().endMs = word.endMs;
      }
    }
    return turns;
  }

  // The default lies in the gap between "there.", which ends at 900 ms, and "General", which
  // starts at 59999 ms.
  std::int64_t switchMs = 59000;
  bool noTurns = false;
  std::pair<fs::path, fs::path> processed;
};

const char* kTimings =
    R"({"schemaVersion":1,"text":"Hello there. General Kenobi.","words":[)"
    R"({"text":"Hello","startMs":0,"endMs":400},{"text":"there.","startMs":450,"endMs":900},)"
    R"({"text":"General","startMs":59999,"endMs":60400},{"text":"Kenobi.","startMs":3725400,"endMs":3726000}]})";

// Prepares the model markers and the timings file that a meeting needs, and hands out states and
// requests that fit them.
class MeetingCaptureTest : public AgentRuntimeTest {
 protected:
  void SetUp() override {
    // The base class sets up first; the paths used below are taken from its temporary home.
    AgentRuntimeTest::SetUp();
    // The speaker models beside the store, and beside the status directory.
    for (const fs::path& base : {dbPath().parent_path(), tempHome.root()})
      support::writeText(base / "Models/speaker-diarization-community-1-vbx/plda-parameters.json", "{}");
    support::writeText(tempHome.root() / "timings.json", kTimings);
  }
  // The state gets the fixture's own diarizer through a shared pointer, so a test can change
  // `switchMs` or `noTurns` after the state was made and the next stop follows it.
  AgentRuntimeState& makeMeetingState() {
    AgentRuntimeParts made = parts();
    made.diarizer = diarizer;
    return makeState(std::move(made));
  }
  // The speech backend's command: the text to the output, the timings beside it.
  MeetingStartRequest meeting(std::string text = "Hello there. General Kenobi.") {
    // The line ends in a bare `f`, so arguments appended to the command go to that function, which
    // copies the timings to the second of them. `text` is a printf format between single quotes:
    // it must hold no quote, percent sign or backslash. The blanks around the title are there to
    // be trimmed.
    return {.commandTemplate = "printf '" + text + "' > {output}; f() { cp " +
                               (tempHome.root() / "timings.json").string() + " \"$2\"; }; f",
            .asrModelId = "parakeet-test",
            .asrRuntimeId = "aurelo",
            .asrFamily = "parakeet",
            .title = "  Standup  ",
            .storeDB = dbPath(),
            .statusDir = tempHome.root() / "status"};
  }
  std::shared_ptr<ScriptedDiarization> diarizer = std::make_shared<ScriptedDiarization>();
};

// Follows one meeting from start to stop and compares the answers with the database at both
// points.
TEST_F(MeetingCaptureTest, AMeetingWithTwoSpeakersIsTranscribedSeparatedAndSaved) {
  AgentRuntimeState& s = makeMeetingState();
  const JSONValue started = s.startMeeting(meeting());
  ASSERT_EQ(status(started), "prepared") << message(started);
  // Dereferenced only after the ASSERT above has shown that the start succeeded; a refused start
  // need not carry an id.
  const std::string sid = *recordId(started);
  EXPECT_EQ(message(started), "Stenor live meeting recording started.");
  EXPECT_EQ(s.sessionKind, "meeting");
  EXPECT_EQ(s.sessionMode, "meet");
  EXPECT_EQ(s.meetingTitle, "Standup");
  EXPECT_EQ(s.captureState(), "recording");
  // The row exists while the meeting still runs, with the trimmed title and the status
  // "recording".
  EXPECT_EQ(textOf("SELECT status || '|' || kind || '|' || product_mode || '|' || title FROM capture_sessions "
                   "WHERE id = ?",
                   {sid}),
            "recording|meeting|meet|Standup");
  // Copied now, because the stop resets `activeLiveMeeting` and the path is needed again
  // afterwards.
  const fs::path audio = s.activeLiveMeeting->audioOutput;
  EXPECT_EQ(audio, dbPath().parent_path() / "live-meetings" / (sid + ".wav"));

  const JSONValue stopped = s.stopMeeting();
  EXPECT_EQ(message(stopped), "Stenor live meeting transcribed, diarized, and saved locally.");
  EXPECT_EQ(*stopped.member("latestText")->asString(), "Hello there. General Kenobi.");
  EXPECT_EQ(s.captureState(), "completed");
  EXPECT_EQ(s.trayState, "recoverable");
  EXPECT_EQ(s.latestReview, *stopped.member("latestReview"));
  EXPECT_EQ(diarizer->processed.first, audio);
  EXPECT_TRUE(receipts.empty()) << "meetings make no receipts";

  // This request names a store, so these segments were read back from it and confirm what was
  // saved.
  const JSONArray& segments = *stopped.member("latestReview")->member("segments")->asArray();
  // An ASSERT, since the lines below index into the array.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(*segments[0].member("speaker")->asString(), "Speaker 1");
  EXPECT_EQ(*segments[0].member("text")->asString(), "Hello there.");
  EXPECT_EQ(*segments[1].member("speaker")->asString(), "Speaker 2");
  EXPECT_EQ(*segments[1].member("text")->asString(), "General Kenobi.");
  // The history is read after the save, so it already lists this meeting.
  EXPECT_EQ(stopped.member("history")->asArray()->size(), 1u);
  EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE session_id = ?", {sid}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?", {sid}), 2);
  EXPECT_TRUE(fs::exists(audio)) << "a meeting keeps its recording";
}

TEST_F(MeetingCaptureTest, TheBuiltReviewShowsEachTurnsStartAsMinutesAndSeconds) {
  // "there." starts at 450 ms and so still falls to the first speaker; the switch of 500 gives the
  // same two turns as the default.
  diarizer->switchMs = 500;  // turns from 0 ms and from 59 999 ms
  AgentRuntimeState& s = makeMeetingState();
  auto r = meeting();
  r.storeDB.reset();  // no stored review replaces the built one
  // Without a store the base is the parent of the status directory, here the root of the temporary
  // home, where `SetUp` also put a marker.
  s.startMeeting(r);
  const JSONValue stopped = s.stopMeeting();
  const JSONValue& review = *stopped.member("latestReview");
  EXPECT_EQ(*review.member("title")->asString(), "Standup");
  EXPECT_EQ(*review.member("summary")->asString(), "Hello there. General Kenobi.");
  std::vector<std::string> times;
  for (const auto& segment : *review.member("segments")->asArray()) times.push_back(*segment.member("time")->asString());
  // 59999 / 1000 is 59 and nothing is rounded up, so the second turn does not read "01:00".
  EXPECT_EQ(times, (std::vector<std::string>{"00:00", "00:59"}));
  EXPECT_EQ(*review.member("decisions"), JSONValue(JSONArray{}));
  // Without a store the answer still has a history member, an empty array.
  EXPECT_EQ(stopped.member("history")->asArray()->size(), 0u);
}

TEST_F(MeetingCaptureTest, TurnTimesRoundDownToTheSecondAndPassAnHour) {
  diarizer->switchMs = 50000;  // turns at 0 ms and 59 999 ms
  AgentRuntimeState& s = makeMeetingState();
  auto r = meeting();
  r.storeDB.reset();
  s.startMeeting(r);
  const JSONValue stopped = s.stopMeeting();
  const JSONArray& segments = *stopped.member("latestReview")->member("segments")->asArray();
  // The count is asserted so that `segments[1]` exists.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(*segments[1].member("time")->asString(), "00:59");
  // One speaker turn from 59 999 ms; Kenobi at 62:05.4 is in it, the start rules.
  diarizer->switchMs = 3725000;
  // A completed meeting does not count as busy, so the same state can start another with the same
  // request.
  s.startMeeting(r);
  const JSONValue again = s.stopMeeting();
  const JSONArray& later = *again.member("latestReview")->member("segments")->asArray();
  ASSERT_EQ(later.size(), 2u);
  // With the switch at 3725000 ms the first three words form the turn at 0 ms, and "Kenobi."
  // alone, at 3725400 ms, opens the second. That start gives 62 minutes and 5 seconds; the minutes
  // run past 59 and no hour appears.
  EXPECT_EQ(*later[1].member("time")->asString(), "62:05");
}

TEST_F(MeetingCaptureTest, RefusalsOfAMeetingStart) {
  AgentRuntimeState& s = makeMeetingState();
  // An absent template, a blank one and the word "system" all count as unusable. Each refusal
  // leaves the state "failed", which is not busy, so the next pass reaches the same test again.
  for (const std::optional<std::string>& command : {std::optional<std::string>(), std::optional<std::string>(" "),
                                                   std::optional<std::string>("system")}) {
    SCOPED_TRACE(command.value_or("(absent)"));
    auto r = meeting();
    r.commandTemplate = command;
    EXPECT_EQ(message(s.startMeeting(r)),
              "Live meeting capture needs a local ASR command/model before recording can start. Open Models and "
              "install or configure a local ASR runtime.");
    EXPECT_EQ(s.lastError(), "live-asr-command-required");
    EXPECT_EQ(s.captureState(), "failed");
  }
  // With no input device the request passes the command test and is refused further on, in
  // `startLiveMeeting`.
  microphones.set({});
  // `latestResult` is passed by reference and compared after both arguments are evaluated. It
  // therefore already holds the new refusal, whichever argument is evaluated first.
  EXPECT_EQ(s.latestResult, s.startMeeting(meeting())) << "the no-microphone refusal is stored";
  EXPECT_EQ(s.trayState, "blocked");
  EXPECT_TRUE(receipts.empty());
}

TEST_F(MeetingCaptureTest, AMeetingDoesNotStartOverARecordingOrAProcessingDictation) {
  AgentRuntimeState& s = makeMeetingState();
  // Holds the dictation in "processing" after its stop, so the second pass finds that phase still
  // going on.
  recognizer.hold = true;
  const std::string dictation = *recordId(s.startDictation(request()));
  for (const char* phase : {"recording", "processing"}) {
    SCOPED_TRACE(phase);
    if (std::string(phase) == "processing") s.stopDictation();
    // The whole object is compared: the answer has these three members and no others, and its id
    // is that of the running dictation, not of a new meeting.
    EXPECT_EQ(s.startMeeting(meeting()), JSONValue(JSONObject{{"status", "blocked"},
                                                             {"message", "Stenor is already recording."},
                                                             {"recordId", dictation}}));
    EXPECT_EQ(s.captureState(), phase);
  }
  // The dictation that was processing finishes and keeps its text.
  recognizer.release();
  // The receipt marks the end of the dictation, so the text and the row are checked only once it
  // has arrived.
  runUntil([&] { return !receipts.empty(); });
  EXPECT_EQ(s.latestText, "hello world");
  EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {dictation}), "completed");
}

TEST_F(MeetingCaptureTest, AMissingSpeakerModelFailsTheStartBeforeTheMicrophoneRuns) {
  fs::remove_all(dbPath().parent_path() / "Models");
  AgentRuntimeState& s = makeMeetingState();
  const JSONValue answer = s.startMeeting(meeting());
  EXPECT_EQ(message(answer), "Stenor live meeting failed to start: socket failed: Meeting transcription requires a "
                             "verified app-owned speaker model.");
  // No capture was even made: the model check comes before `makeCapture`.
  EXPECT_TRUE(captures.empty());
  EXPECT_EQ(s.captureState(), "failed");
  EXPECT_FALSE(s.activeLiveMeeting.has_value());
}

TEST_F(MeetingCaptureTest, WithoutAVerifiedSpeakerModelTheBuildsDiarizerRefusesTheMeetingAtStart) {
  AgentRuntimeState& s = makeState();  // the build's own diarizer
  // The folder does hold the marker file from `SetUp`, which satisfies the scripted diarizer; this
  // one refuses it. The message has no "socket failed" prefix because the error is not the
  // SpikeError of the scripted one.
  EXPECT_EQ(message(s.startMeeting(meeting())),
            "Stenor live meeting failed to start: Meeting transcription requires a verified app-owned speaker model. "
            "No model was downloaded and no recording was deleted. [VantleDiarization 3]");
  EXPECT_TRUE(captures.empty()) << "refused before the microphone runs";
}

// The build's own diarizer, the accepted speaker models and a recording of
// three marked speakers: the stored turns carry the speakers who spoke them.
TEST_F(MeetingCaptureTest, AMeetingIsDiarizedByTheVerifiedSpeakerModels) {
  const fs::path models = dbPath().parent_path() / "Models/speaker-diarization-community-1-vbx";
  // Removes the marker that `SetUp` wrote, so the folder holds nothing but what the builder
  // writes.
  fs::remove_all(models);
  support::DiarizerModelBuilder::write(models);
  // Each entry is a voice with its start and end in seconds. Voice 2 speaks first and again last,
  // so four turns must come from three speakers.
  const std::vector<support::MarkerTurn> spoken{{2, 0.5, 8.0}, {0, 8.6, 16.0}, {1, 16.5, 25.0}, {2, 25.6, 33.0}};
  const std::vector<float> samples = support::markerRecording(spoken, 35);
  const fs::path wav = tempHome.root() / "spoken.wav";
  audio::writeAudioFile(wav, samples, 1, 16000, audio::AudioFileType::wav16);
  // The scripted capture delivers these bytes as its recording. They are held by value in the
  // callback, so it does not depend on the local variables. It must be set before the meeting
  // starts.
  prepareCapture = [recorded = foundation::readFile(wav)](testing_support::ScriptedCapture& capture) { capture.recorded = recorded; };
  // Replaces the timings from `SetUp`; the command copies the file when the meeting stops. Each
  // word lies inside one spoken turn: "Thanks." at 9.0 to 9.6 s falls into the one from 8.6 to 16
  // s.
  support::writeText(tempHome.root() / "timings.json",
                     R"({"schemaVersion":1,"text":"Hello everyone. Thanks. Sure thing. Right.","words":[)"
                     R"({"text":"Hello","startMs":1000,"endMs":1500},{"text":"everyone.","startMs":1900,"endMs":2600},)"
                     R"({"text":"Thanks.","startMs":9000,"endMs":9600},{"text":"Sure","startMs":17000,"endMs":17400},)"
                     R"({"text":"thing.","startMs":17500,"endMs":18000},{"text":"Right.","startMs":26000,"endMs":26500}]})");

  AgentRuntimeState& s = makeState();
  const JSONValue started = s.startMeeting(meeting("Hello everyone. Thanks. Sure thing. Right."));
  ASSERT_EQ(status(started), "prepared") << message(started);
  const std::string sid = *recordId(started);
  const JSONValue stopped = s.stopMeeting();
  ASSERT_EQ(message(stopped), "Stenor live meeting transcribed, diarized, and saved locally.");
  // The inner query sorts the rows, and the outer one joins them into a single string to compare.
  // Speakers are numbered by first appearance, not by voice: voice 2 becomes speaker-1, voice 0
  // speaker-2, voice 1 speaker-3. "Right." goes back to speaker-1.
  EXPECT_EQ(textOf("SELECT group_concat(segment_index || '|' || speaker_id || '|' || raw_text || '|' || start_ms || "
                   "'|' || end_ms || '|' || overlap, ';') FROM (SELECT * FROM transcript_segments WHERE session_id = ? "
                   "ORDER BY segment_index)",
                   {sid}),
            "0|" + sid + "-speaker-1|Hello everyone.|1000|2600|0;" +  //
                "1|" + sid + "-speaker-2|Thanks.|9000|9600|0;" +      //
                "2|" + sid + "-speaker-3|Sure thing.|17000|18000|0;" +  //
                "3|" + sid + "-speaker-1|Right.|26000|26500|0");
  EXPECT_EQ(textOf("SELECT group_concat(diarization_label || '=' || display_name, ';') FROM (SELECT * FROM speakers "
                   "WHERE session_id = ? ORDER BY diarization_label)",
                   {sid}),
            "speaker-1=Speaker 1;speaker-2=Speaker 2;speaker-3=Speaker 3");
  // The real diarizer's time varies from run to run, so only the presence of a sensible value is
  // checked.
  EXPECT_GE(count("SELECT latency_ms FROM model_runs WHERE id = ?", {sid + "-diarization"}), 0);
  const JSONArray& segments = *stopped.member("latestReview")->member("segments")->asArray();
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(*segments[2].member("speaker")->asString(), "Speaker 3");
}

TEST_F(MeetingCaptureTest, TranscriptionFailuresKeepTheRecordingAsAFailedSession) {
  struct Row {
    const char* name;
    // Changes the request or, in the first row, the fixture's diarizer, which is why the callbacks
    // differ in what they capture.
    std::function<void(MeetingStartRequest&)> change;
    const char* message;
  };
  // The first row fails after diarization, for lack of turns. The second fails because of its
  // runtime id, although the command would have written timings.
  const std::vector<Row> rows{
      {"no turns", [&](MeetingStartRequest&) { diarizer->noTurns = true; },
       "Stenor live meeting failed: socket failed: Offline speaker separation did not produce timestamped turns"},
      {"no word timings", [](MeetingStartRequest& r) { r.asrRuntimeId = "llama.cpp"; },
       "Stenor live meeting failed: socket failed: This speech runtime does not provide meeting word timestamps. Use "
       "an installed Parakeet or Whisper model."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The diarizer is shared by all rows, so the setting of the first has to be undone for the
    // next.
    diarizer->noTurns = false;
    AgentRuntimeState& s = makeMeetingState();
    auto r = meeting();
    row.change(r);
    const std::string sid = *recordId(s.startMeeting(r));
    // Read before the stop, which clears `activeLiveMeeting`.
    const fs::path audio = s.activeLiveMeeting->audioOutput;
    const JSONValue answer = s.stopMeeting();
    EXPECT_EQ(message(answer), row.message);
    EXPECT_EQ(s.captureState(), "failed");
    EXPECT_EQ(s.trayState, "blocked");
    // A failed meeting keeps its recording and its row; only a meeting without speech loses both.
    EXPECT_TRUE(fs::exists(audio));
    EXPECT_EQ(textOf("SELECT status FROM capture_sessions WHERE id = ?", {sid}), "failed");
  }
}

TEST_F(MeetingCaptureTest, AMeetingThatHeardNothingIsRemovedLikeADictation) {
  AgentRuntimeState& s = makeMeetingState();
  auto r = meeting();
  // The transcript is a single blank. The closing `:` is the shell's no-op and swallows the
  // arguments appended to the line, so no timings are written.
  r.commandTemplate = "printf ' ' > {output}; : ";
  const std::string sid = *recordId(s.startMeeting(r));
  // A copy of the whole meeting, since both paths are needed after the stop has reset the
  // original.
  const ActiveLiveMeeting recording = *s.activeLiveMeeting;
  EXPECT_EQ(message(s.stopMeeting()), "No speech was detected, so nothing was saved or inserted.");
  EXPECT_EQ(s.captureState(), "idle");
  EXPECT_EQ(s.sessionId, std::nullopt);
  EXPECT_FALSE(fs::exists(recording.audioOutput));
  EXPECT_FALSE(fs::exists(recording.transcriptOutput));
  // Both the session and its audio entry must be gone: an entry left behind would name a file that
  // no longer exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM capture_sessions WHERE id = ?", {sid}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_assets WHERE session_id = ?", {sid}), 0);
  EXPECT_TRUE(receipts.empty());
}

TEST_F(MeetingCaptureTest, StopWithoutALiveMeetingGivesAPlaceholderOrSaysNoneIsActive) {
  AgentRuntimeState& s = makeMeetingState();
  // An earlier "saved" result must not be handed out again as the answer to this stop.
  s.latestResult = JSONObject{{"status", "saved"}};
  EXPECT_EQ(message(s.stopMeeting()), "No live meeting recording is active.");
  // Produces a recording state with neither a live meeting nor a live dictation, the one case that
  // yields the placeholder. No session id or title was set, so both fall back to their defaults.
  s.setCaptureState("recording");
  const JSONValue answer = s.stopMeeting();
  EXPECT_EQ(*answer.member("recordId")->asString(), "stenor-meeting");
  EXPECT_EQ(*answer.member("latestReview")->member("title")->asString(), "Stenor meeting");
  EXPECT_EQ(*answer.member("latestReview")->member("summary")->asString(), "Meeting stopped without a transcript.");
  EXPECT_EQ(s.captureState(), "completed");
  EXPECT_EQ(s.latestText, "Meeting stopped without a transcript.");
}

// A stop of the other kind is refused and leaves the running capture, its
// microphone and its state as they were; a start of either kind is busy.
TEST_F(MeetingCaptureTest, AStopOrStartOfTheOtherKindLeavesTheRunningCaptureAlone) {
  // Each row names the capture that runs, the stop of the other kind and the refusal expected from
  // it.
  const struct {
    const char* running;
    std::function<JSONValue(AgentRuntimeState&)> stopOther;
    const char* refusal;
  } rows[] = {
      {"meeting", [](AgentRuntimeState& s) { return s.stopDictation(); }, "No live dictation recording is active."},
      {"dictation", [](AgentRuntimeState& s) { return s.stopMeeting(); }, "No live meeting recording is active."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.running);
    AgentRuntimeState& s = makeMeetingState();
    const bool meetingRuns = std::string(row.running) == "meeting";
    const JSONValue started = meetingRuns ? s.startMeeting(meeting()) : s.startDictation(request());
    ASSERT_EQ(status(started), "prepared") << message(started);
    const std::size_t capturesBefore = captures.size();
    // Kept so that the microphone's stop count can be read after the refused stop.
    const auto capture = captures.back();

    const JSONValue refused = row.stopOther(s);
    EXPECT_EQ(status(refused), "blocked");
    EXPECT_EQ(message(refused), row.refusal);
    // The refusal is returned but not stored; otherwise a reader of the state would see "blocked"
    // while a recording goes on.
    EXPECT_EQ(s.latestResult, started) << "the running capture's result stays";
    EXPECT_EQ(s.captureState(), "recording");
    EXPECT_EQ(s.trayState, "recording");
    EXPECT_EQ(s.activeLiveMeeting.has_value(), meetingRuns);
    EXPECT_EQ(s.activeLiveDictation.has_value(), !meetingRuns);
    EXPECT_EQ(capture->stops, 0) << "its microphone still records";

    // Both starts have run before the first pass of the loop, so the second was made after the
    // first had been refused.
    for (const JSONValue& busy : {s.startDictation(request()), s.startMeeting(meeting())}) {
      EXPECT_EQ(message(busy), "Stenor is already recording.");
      EXPECT_EQ(recordId(busy), recordId(started));
    }
    // Busy is tested before the command: a request without one is told about the running capture,
    // and the state is not set to "failed".
    auto unusable = request();
    unusable.commandTemplate.reset();
    EXPECT_EQ(message(s.startDictation(unusable)), "Stenor is already recording.");
    EXPECT_EQ(s.captureState(), "recording");
    EXPECT_EQ(captures.size(), capturesBefore) << "no second capture";
    EXPECT_TRUE(receipts.empty());
    // Ends the capture so that the next row begins with none running; the list is emptied for the
    // same reason.
    s.cancelCapture();
    captures.clear();
  }
}

TEST_F(MeetingCaptureTest, WithoutStoreOrStatusDirectoryTheRecordingGoesToThePrivateScratchFolder) {
  AgentRuntimeState& s = makeMeetingState();
  auto r = meeting();
  r.storeDB.reset();
  r.statusDir.reset();
  r.title = "   ";
  // The meeting's base here is the `vantle-stenor-live` folder, so the models must lie there. The
  // markers from `SetUp` are not looked at.
  support::writeText(foundation::paths::privateScratchDirectory() / "vantle-stenor-live" /
                         "Models/speaker-diarization-community-1-vbx/plda-parameters.json",
                     "{}");
  s.startMeeting(r);
  EXPECT_EQ(s.meetingTitle, "Stenor meeting");
  EXPECT_EQ(s.activeLiveMeeting->audioOutput.parent_path(),
            foundation::paths::privateScratchDirectory() / "vantle-stenor-live" / "live-meetings");
  // The stop succeeds without a store: the review is built in memory and the history is an empty
  // array.
  EXPECT_EQ(*s.stopMeeting().member("history"), JSONValue(JSONArray{}));
}

}  // namespace
}  // namespace stenor
