// AgentRuntimeState: meetings. A meeting records like a dictation but is
// never pasted: its stop transcribes it with word timings, separates the
// speakers, groups the words into turns and saves all of it in one
// transaction, holding the main thread until it is done. Meetings make no
// receipts.

#include <cstdio>

#include "foundation/text_trimming.h"
#include "stenor/dictation/agent_runtime_results.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/status_events.h"

namespace stenor {
namespace {

using runtime_results::JSONObject;
using runtime_results::result;
using runtime_results::text;

// Stands in for a title that is absent or blank, and names the placeholder review when the state
// holds no meeting title.
constexpr const char* kDefaultTitle = "Stenor meeting";
// Relative to the folder that holds `live-meetings`, so models and recordings are siblings.
constexpr const char* kSpeakerModelFolder = "Models/speaker-diarization-community-1-vbx";

// Asks for the recording folder and drops its last part, because the speaker models are looked up
// from the same base. A store at /data/s.db gives /data/live-meetings and so the base /data;
// callers append `live-meetings` again for the files.
fs::path meetingBaseFolder(const std::optional<fs::path>& storeDB, const std::optional<fs::path>& statusDir) {
  return liveRecordingFolder(storeDB, statusDir, "live-meetings").parent_path();
}

// An exception_ptr can only be examined by throwing it again. `error` must not be null. The last
// handler keeps every other exception from escaping, so the caller can go on to report it.
bool isNoSpeechDetected(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SpikeError& e) {
    return e.errorCase() == SpikeError::Case::noSpeechDetected;
  } catch (...) {
    return false;
  }
}

// "mm:ss" of a turn's start; minutes are not capped at 59.
std::string turnTime(std::int64_t startMs) {
  // Integer division drops the fraction: 59999 ms gives 0 minutes and 59 seconds, "00:59", and
  // 3725400 ms gives 62 minutes and 3725 - 3720 = 5 seconds, "62:05".
  const std::int64_t minutes = startMs / 60000;
  const std::int64_t seconds = startMs / 1000 - minutes * 60;
  // Two 64-bit numbers take at most 20 characters each, so with the colon and the terminator 42
  // bytes are enough.
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(minutes),
                static_cast<long long>(seconds));
  return buffer;
}

// Fills in every key a review has, so readers find an empty array and not a missing member.
// `meetingReview` replaces only the segments.
JSONObject emptyReview(const std::string& id, const std::string& title, const std::string& summary) {
  return {{"id", id},
          {"title", title},
          {"summary", summary},
          {"segments", foundation::JSONArray{}},
          {"decisions", foundation::JSONArray{}},
          {"actionItems", foundation::JSONArray{}},
          {"openQuestions", foundation::JSONArray{}}};
}

}  // namespace

// The busy test comes before anything is changed: the refusals below set the state to "failed",
// which would wreck a capture that is still running. The work is done on a copy with a cleaned
// title, which is then handed to `startLiveMeeting`.
JSONValue AgentRuntimeState::startMeeting(const MeetingStartRequest& request) {
  if (captureBusy()) return refuseBusy();
  MeetingStartRequest titled = request;
  const std::string title = foundation::trimmingWhitespaceAndNewlines(request.title.value_or(""));
  // "  Standup  " becomes "Standup"; an absent title, "" and "   " all become the default.
  titled.title = title.empty() ? kDefaultTitle : title;
  if (runtime_results::isCommandUsable(request.commandTemplate)) return startLiveMeeting(titled);
  setCaptureState("failed");
  trayState = "blocked";
  setLastError("live-asr-command-required");
  latestResult = result("blocked",
                        "Live meeting capture needs a local ASR command/model before recording can start. Open "
                        "Models and install or configure a local ASR runtime.",
                        std::nullopt);
  return *latestResult;
}

// Passes the gates in order (busy, permission, input device), each refusing before a session id
// exists. Only then does it build the meeting and start the capture. A refusal for permission or
// device stores its answer in `latestResult` and leaves the state "failed".
JSONValue AgentRuntimeState::startLiveMeeting(const MeetingStartRequest& request) {
  // A dictation still being processed counts as busy too: a meeting started
  // now would take over the session, and the dictation's text would be lost.
  if (captureBusy()) return refuseBusy();
  // Access is requested only while the user has not decided. The status is then read afresh, so an
  // answer given during the request counts, and anything but a grant refuses the start.
  if (parts_.microphoneAuthorization() == MicrophoneAuthorization::notDetermined) parts_.requestMicrophoneAccess();
  if (parts_.microphoneAuthorization() != MicrophoneAuthorization::authorized) {
    setCaptureState("failed");
    trayState = "blocked";
    latestResult =
        result("blocked", "Microphone permission is required before live meeting capture can start.", std::nullopt);
    setLastError("Allow microphone access in General settings before recording.");
    return *latestResult;
  }
  if (const auto reason =
          microphone::resolveAudioInput(request.statusDir, *parts_.audioInputs).snapshot().unavailableReason) {
    setCaptureState("failed");
    trayState = "blocked";
    setLastError(*reason);
    latestResult = result("blocked", *reason, std::nullopt);
    return *latestResult;
  }
  insertionTargetPID = chooseInsertionTarget();

  const std::string newSession = newSessionId(now());
  const fs::path base = meetingBaseFolder(request.storeDB, request.statusDir);
  const std::string title = request.title.value_or(kDefaultTitle);
  // Recording and transcript share the session id as their stem, so both files can be traced to
  // the session's row.
  ActiveLiveMeeting meeting{.sessionId = newSession,
                            .title = title,
                            .audioOutput = base / "live-meetings" / (newSession + ".wav"),
                            .transcriptOutput = base / "live-meetings" / (newSession + ".txt"),
                            .commandTemplate = request.commandTemplate.value_or(""),
                            .asrModelId = request.asrModelId,
                            .asrRuntimeId = request.asrRuntimeId,
                            .asrFamily = request.asrFamily,
                            .diarizationModelDirectory = base / kSpeakerModelFolder,
                            .storeDB = request.storeDB};
  // One try covers everything from the model check to the status event, so a failure at any step
  // is undone in one place.
  try {
    // Checked before a capture is made: a meeting that could not be separated into speakers at its
    // stop is refused before the microphone runs.
    parts_.diarizer->verifyArtifact(meeting.diarizationModelDirectory);
    // The request may lack both ids, and they are dereferenced just below, so this test must stay
    // ahead of `makeCapture`.
    if (!request.asrModelId || !request.asrRuntimeId)
      throw SpikeError::socketFailed("Selected ASR model and runtime metadata are required for live transcription");
    meeting.capture = parts_.makeCapture({.output = meeting.audioOutput,
                                          .modelId = *request.asrModelId,
                                          .runtimeId = *request.asrRuntimeId,
                                          .artifactPath = request.asrArtifactPath,
                                          .statusDir = request.statusDir});
    // The capture starts before the rows are written and the state is entered. If it throws,
    // neither happens.
    meeting.capture->start();
    if (request.storeDB) writeRecordingRows(*request.storeDB, newSession, "meeting", "meet", title, meeting.audioOutput);
    enterRecording({.sessionId = newSession,
                    .kind = "meeting",
                    .mode = "meet",
                    .meetingTitle = title,
                    .asrModelId = request.asrModelId,
                    .asrRuntimeId = request.asrRuntimeId,
                    .asrFamily = request.asrFamily});
    // Set after `enterRecording`; from here on `stopMeeting` takes the live path. Should the
    // status event then throw, the callback given to `failCaptureStart` clears it again.
    activeLiveMeeting = meeting;
    emitStatus("recording", "Recording live meeting from packaged UI", request.statusDir, newSession,
               meeting.audioOutput.string());
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // `capture` is still null when the model check or the id check threw. After a startup stall
    // the capture is not stopped here.
    if (meeting.capture && !runtime_results::isStartupStall(error)) meeting.capture->stop();
    return failCaptureStart(error, newSession, request.storeDB, "Stenor live meeting failed to start: ",
                            [this] { activeLiveMeeting.reset(); });
  }
  latestResult = result("prepared", "Stenor live meeting recording started.", newSession);
  return *latestResult;
}

// What is active decides, not the state's name alone: a live meeting is transcribed, a running
// dictation refuses the stop, and a state of "recording" with neither gets a placeholder review.
// The refusal during a dictation is returned without being stored, so `latestResult` still
// describes that dictation.
JSONValue AgentRuntimeState::stopMeeting() {
  if (activeLiveMeeting) {
    // A copy, because `stopLiveMeeting` resets `activeLiveMeeting` first; a reference into it
    // would be left pointing at a destroyed object.
    const ActiveLiveMeeting meeting = *activeLiveMeeting;
    return stopLiveMeeting(meeting);
  }
  // A dictation records: this stop is not for it, and completing the state
  // here would leave its microphone running with no guard or cancel.
  if (activeLiveDictation) return result("blocked", "No live meeting recording is active.", std::nullopt);
  if (captureState_ == "recording") {
    const std::string id = sessionId.value_or("stenor-meeting");
    const std::string summary = "Meeting stopped without a transcript.";
    const JSONObject review = emptyReview(id, meetingTitle.value_or(kDefaultTitle), summary);
    setCaptureState("completed");
    trayState = "recoverable";
    latestText = summary;
    latestReview = review;
    latestResult = result("saved", "Stenor meeting session stopped and is ready for review.", id,
                          JSONObject{{"latestText", summary}, {"latestReview", review}});
    return *latestResult;
  }
  latestResult = result("blocked", "No live meeting recording is active.", std::nullopt);
  return *latestResult;
}

// Builds the review from the turns in memory. It is the one shown when there is no store, or when
// the store returns no review for the session.
JSONValue AgentRuntimeState::meetingReview(const ActiveLiveMeeting& meeting,
                                           const std::vector<MeetingTranscriptTurn>& turns,
                                           const std::string& summary) const {
  JSONObject review = emptyReview(meeting.sessionId, meeting.title, summary);
  foundation::JSONArray segments;
  for (const auto& turn : turns) {
    segments.push_back(
        JSONObject{{"id", turn.id}, {"speaker", turn.speakerLabel}, {"text", turn.text}, {"time", turnTime(turn.startMs)}});
  }
  review["segments"] = std::move(segments);
  return review;
}

// The order is fixed by the data: the capture stops before its file is read, the transcript
// supplies timed words, diarization supplies the speakers, and `align` joins the two into turns.
// An exception from any of these steps or from the save ends in `failMeeting`.
JSONValue AgentRuntimeState::stopLiveMeeting(const ActiveLiveMeeting& meeting) {
  activeLiveMeeting.reset();
  meeting.capture->stop();
  setCaptureState("processing");
  trayState = "processing";
  JSONValue review;
  std::string transcriptText;
  try {
    const modelry::TimedTranscript transcript = parts_.transcribeMeeting(
        meeting.commandTemplate, meeting.asrRuntimeId, meeting.audioOutput, meeting.transcriptOutput);
    transcriptText = transcript.text();
    if (transcriptText.empty()) throw SpikeError::socketFailed("ASR command produced an empty meeting transcript");
    const MeetingDiarizationResult diarization =
        parts_.diarizer->process(meeting.audioOutput, meeting.diarizationModelDirectory);
    const auto turns = parts_.diarizer->align(transcript, diarization, meeting.sessionId);
    if (turns.empty()) throw SpikeError::socketFailed("Offline speaker separation did not produce timestamped turns");
    // Set before the save. If the save throws, `failMeeting` turns the state to "failed", but
    // `latestText` still holds this transcript and goes out with the failure answer.
    latestText = transcriptText;
    setCaptureState("completed");
    trayState = "recoverable";
    review = meetingReview(meeting, turns, transcriptText);
    if (meeting.storeDB) {
      const auto store = openStore(*meeting.storeDB);
      store->saveMeetingSession(meeting.sessionId, meeting.title, meeting.audioOutput.string(), transcriptText,
                                transcriptText, meeting.asrModelId, meeting.asrRuntimeId, meeting.asrFamily,
                                "microphone", diarization, turns);
      // The review read back takes the place of the built one, so the answer shows what was
      // stored.
      if (auto stored = store->meetingReview(meeting.sessionId)) review = *stored;
    }
  } catch (...) {
    return failMeeting(meeting, std::current_exception());
  }
  foundation::JSONArray history;
  // Kept out of the first try: an error while listing must not send a meeting that is already
  // saved to `failMeeting`.
  if (meeting.storeDB) {
    try {
      history = openStore(*meeting.storeDB)->historyRows(50);
    } catch (const std::exception&) {
      // The meeting is saved; the answer only lacks the refreshed list.
    }
  }
  latestReview = review;
  latestResult = result("saved", "Stenor live meeting transcribed, diarized, and saved locally.", meeting.sessionId,
                        JSONObject{{"latestText", transcriptText}, {"latestReview", review}, {"history", history}});
  return *latestResult;
}

// Silence is not treated as a failure: it goes to `finishCaptureWithoutSpeech` with both file
// paths. For other errors one message serves as last error, as the session's reason in the store
// and in the answer, and the recording is left in place.
JSONValue AgentRuntimeState::failMeeting(const ActiveLiveMeeting& meeting, std::exception_ptr error) {
  if (isNoSpeechDetected(error)) {
    return finishCaptureWithoutSpeech(meeting.sessionId, meeting.audioOutput, meeting.transcriptOutput,
                                      meeting.storeDB);
  }
  const std::string message = diagnosticMessage(error);
  setCaptureState("failed");
  trayState = "blocked";
  setLastError(message);
  if (meeting.storeDB) {
    try {
      openStore(*meeting.storeDB)->failCaptureDraft(meeting.sessionId, message);
    } catch (const std::exception&) {
      // The row stays 'recording' until the next start marks it failed.
    }
  }
  // `latestReview` is assigned only after a successful stop, so what is sent here is the review
  // from before this meeting, or null.
  latestResult = result("blocked", "Stenor live meeting failed: " + message, meeting.sessionId,
                        JSONObject{{"latestText", text(latestText)},
                                   {"latestReview", latestReview ? *latestReview : JSONValue()}});
  return *latestResult;
}

}  // namespace stenor
