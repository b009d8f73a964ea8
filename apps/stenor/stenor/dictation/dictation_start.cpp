// AgentRuntimeState: starting a dictation. Every refusal is a result value
// and, except when busy, a receipt with the remedy the bar offers; a start
// that fails after the microphone ran leaves no capture running.

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "stenor/dictation/agent_runtime_results.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/foundation/agent_log.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/foundation/status_events.h"
#include "stenor/store/store_text.h"

namespace stenor {
namespace {

using runtime_results::result;
using runtime_results::text;

// Compared as a prefix, so every bundle whose identifier begins this way counts as the app itself
// and is not a place to insert text.
constexpr const char* kOwnBundlePrefix = "io.quorb.vantle";

// Six values are bound, in this order: id, kind, product mode, title, start stamp, update stamp.
// When the id exists already the row is reopened: the end time and failure are cleared, while
// started_at keeps its first value.
const char* kRecordingRowSQL =
    "INSERT INTO capture_sessions (\n"
    "  id, kind, product_mode, title, status, started_at, source_platform, capture_mode,\n"
    "  language_hint, failure_reason, updated_at\n"
    ")\n"
    "VALUES (?, ?, ?, ?, 'recording', ?, 'mac', 'microphone', 'en', NULL, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "  kind = excluded.kind,\n"
    "  product_mode = excluded.product_mode,\n"
    "  title = excluded.title,\n"
    "  status = 'recording',\n"
    "  ended_at = NULL,\n"
    "  failure_reason = NULL,\n"
    "  updated_at = excluded.updated_at";

// A repeated id replaces the path and format and clears the deletion mark, so the asset counts as
// present again.
const char* kRecordingAudioSQL =
    "INSERT INTO audio_assets (id, session_id, local_path, format)\n"
    "VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "  local_path = excluded.local_path,\n"
    "  format = excluded.format,\n"
    "  deleted_at = NULL";

std::string dictationTitle(const std::string& mode) {
  if (mode == "notes") return "Live note";
  if (mode == "refine") return "Live refinement";
  return "Live dictation";
}

// The moment's time of day in the user's locale, short style, no date.
std::string timeOfDay(foundation::SystemTime moment) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
  // Without a usable format from ICU the message still gets a time, in ISO form.
  if (!format) return foundation::iso8601(moment);
  icu::UnicodeString formatted;
  // ICU's UDate is a count of milliseconds since the epoch held as a double, hence the conversion.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  format->format(static_cast<UDate>(millis), formatted);
  std::string utf8;
  formatted.toUTF8String(utf8);
  return utf8;
}

}  // namespace

// Any one sign is enough. "processing" counts too, so a new dictation cannot begin while the last
// one is still being turned into text.
bool AgentRuntimeState::captureBusy() const {
  return activeLiveDictation || activeLiveMeeting || captureState_ == "recording" || captureState_ == "processing";
}

// Touches only the latest result, which carries the running session's id. Capture state, tray and
// last error belong to that session and stay as they are.
JSONValue AgentRuntimeState::refuseBusy() {
  latestResult = result("blocked", "Stenor is already recording.", sessionId);
  return *latestResult;
}

JSONValue AgentRuntimeState::startDictation(const DictationStartRequest& request) {
  // Busy comes before the speech command: a refusal for a missing command
  // would mark the state failed while the running capture goes on.
  if (captureBusy()) return refuseBusy();
  if (runtime_results::isCommandUsable(request.commandTemplate)) return startLiveDictation(request);
  return refuseStart("live-asr-command-required",
                     result("blocked",
                            "Live dictation needs a local ASR command/model before recording can start. Open Models "
                            "and install or configure a local ASR runtime.",
                            std::nullopt),
                     DictationOutcome::failed("Install a speech model to dictate", OutcomeAction::openVantle()),
                     request.statusDir);
}

// Failed and blocked, the error shown, the receipt made, the cause (the
// result's message, else the error) in the log and as `stage` on the status
// channel; `stored` goes into latestResult when given. Returns the result.
JSONValue AgentRuntimeState::refuseStart(const std::string& error, const std::optional<JSONValue>& stored,
                                         const DictationOutcome& outcome, const std::optional<fs::path>& statusDir,
                                         const std::string& stage) {
  setCaptureState("failed");
  trayState = "blocked";
  if (stored) latestResult = stored;
  setLastError(error);
  // The stored result's message is preferred since it is the fuller one. No session exists yet, so
  // the report is given nullopt and makes an id of its own.
  reportStartFailure(stored ? runtime_results::messageOf(*stored) : error, statusDir, std::nullopt, stage);
  emit(outcome, std::nullopt, sessionId);
  // Without a stored result this is an empty value; such callers ignore it and return a result
  // they build themselves.
  return stored ? *stored : JSONValue();
}

void AgentRuntimeState::reportStartFailure(const std::string& message, const std::optional<fs::path>& statusDir,
                                           const std::optional<std::string>& session, const std::string& stage) {
  writeAgentLogLine("Dictation did not start: " + message, now());
  // The status channel needs a session id, so a refusal that came before any session is reported
  // under a new one.
  tellStatus(stage, message, statusDir, session.value_or(newSessionId(now())));
}

// Decides which application receives the text. The frontmost one is taken if it has a bundle
// identifier that is not the app's own. If the user starts from the app's own window, the last
// external application is used instead.
std::optional<std::int32_t> AgentRuntimeState::chooseInsertionTarget() {
  const auto desktop = parts_.desktop();
  if (const auto front = desktop->frontmostProcessID()) {
    const auto app = desktop->target(*front);
    if (app && app->bundleIdentifier && !app->bundleIdentifier->starts_with(kOwnBundlePrefix)) return *front;
  }
  return lastExternalPID;
}

JSONValue AgentRuntimeState::startLiveDictation(const DictationStartRequest& request) {
  if (captureBusy()) return refuseBusy();
  // The system is asked only while the user has not decided. The state is read again below,
  // because the request may have changed it; any state but authorized, including one still
  // undecided, is refused.
  if (parts_.microphoneAuthorization() == MicrophoneAuthorization::notDetermined) parts_.requestMicrophoneAccess();
  if (parts_.microphoneAuthorization() != MicrophoneAuthorization::authorized) {
    return refuseStart("Allow microphone access in General settings before recording.",
                       result("blocked", "Microphone permission is required before live dictation can start.",
                              std::nullopt),
                       DictationOutcome::failed("Microphone access is off", OutcomeAction::openMicrophoneSettings()),
                       request.statusDir);
  }
  // Checked before a new capture is made, so a microphone that is already stuck is not opened a
  // second time.
  if (const auto since = parts_.stalledCaptureSince()) {
    const std::string message =
        "The microphone has not responded since " + timeOfDay(*since) + ". Restart Vantle to recover it.";
    // The last result stays: the refusal is this start's alone.
    refuseStart(message, std::nullopt,
                DictationOutcome::failed("Microphone isn't responding", OutcomeAction::restartVantle()),
                request.statusDir, "capture-stalled");
    // refuseStart was given no result to store, so the message goes back to the caller here and
    // latestResult keeps its earlier value.
    return result("blocked", message, std::nullopt);
  }
  // An input that cannot be used is refused at this point, before a session id, a file name or a
  // store row exists.
  const AudioInputResolution microphones = microphone::resolveAudioInput(request.statusDir, *parts_.audioInputs);
  if (const auto reason = microphones.snapshot().unavailableReason) {
    refuseStart(*reason, std::nullopt,
                DictationOutcome::failed("No microphone available", OutcomeAction::openMicrophoneSettings()),
                request.statusDir);
    return result("blocked", *reason, std::nullopt);
  }
  // Chosen before the microphone starts and copied into the dictation, so a later change of focus
  // does not move this dictation's target.
  insertionTargetPID = chooseInsertionTarget();

  // One id ties everything together: the recording, the transcript, the session row and, with
  // "-audio" added, the audio row.
  const std::string newSession = newSessionId(now());
  const fs::path folder = liveRecordingFolder(request.storeDB, request.statusDir, "live-dictation");
  // The capture, the preferences and the prepared speech model are still missing here and are
  // filled in during the start below.
  ActiveLiveDictation live{.asrArtifactPath = request.asrArtifactPath,
                           .targetPID = insertionTargetPID,
                           .sessionId = newSession,
                           .mode = request.mode,
                           .audioOutput = folder / (newSession + ".wav"),
                           .transcriptOutput = folder / (newSession + ".txt"),
                           .commandTemplate = request.commandTemplate.value_or(""),
                           .asrModelId = request.asrModelId,
                           .asrRuntimeId = request.asrRuntimeId,
                           .asrFamily = request.asrFamily,
                           .cleanupCommandTemplate = request.cleanupCommandTemplate,
                           .cleanupModelId = request.cleanupModelId,
                           .storeDB = request.storeDB,
                           .statusDir = request.statusDir};
  try {
    // Thrown inside the try block so that it takes the same way out as a microphone error. No
    // capture exists yet, so there is nothing to stop.
    if (!request.asrModelId || !request.asrRuntimeId)
      throw SpikeError::socketFailed("Selected ASR model and runtime metadata are required for live transcription");
    live.capture = parts_.makeCapture({.output = live.audioOutput,
                                       .modelId = *request.asrModelId,
                                       .runtimeId = *request.asrRuntimeId,
                                       .artifactPath = request.asrArtifactPath,
                                       .statusDir = request.statusDir});
    live.capture->start();
    // The rows are written once the microphone runs, so a microphone that fails to start leaves no
    // row marked as recording. If the store throws, the handler below stops the capture.
    if (request.storeDB) {
      writeRecordingRows(*request.storeDB, newSession, "dictation", store_text::productLane(request.mode), dictationTitle(request.mode),
                         live.audioOutput);
    }
    enterRecording({.sessionId = newSession,
                    .kind = "dictation",
                    .mode = request.mode,
                    .asrModelId = request.asrModelId,
                    .asrRuntimeId = request.asrRuntimeId,
                    .asrFamily = request.asrFamily});
    // Has to come before the helpers, which read these preferences to choose and warm their
    // models.
    live.preferences = DictationPreferences::load(request.statusDir);
    startSpeechHelpers(request, live);
    // The state receives a copy, so this must follow every step that fills live. Stored earlier,
    // the copy would lack the prepared model that recognition uses later.
    activeLiveDictation = live;
    emitStatus("recording", "Recording live dictation from packaged UI", request.statusDir, newSession,
               live.audioOutput.string());
  } catch (...) {
    // Taken before the capture is stopped, so the report names the error that ended the start.
    const std::exception_ptr error = std::current_exception();
    // A stalled start is left to the capture; any other failure must not
    // leave the microphone running or the recording file unfinished.
    if (live.capture && !runtime_results::isStartupStall(error)) live.capture->stop();
    return failStart(error, newSession, request);
  }
  // Set last because enterRecording has cleared the latest result.
  latestResult = result("prepared", "Stenor live dictation recording started.", newSession);
  return *latestResult;
}

// Writes the session row first and then the audio row that refers to it. The kind and title are
// parameters, so the method is not tied to dictations.
void AgentRuntimeState::writeRecordingRows(const fs::path& storeDB, const std::string& newSession,
                                           const std::string& kind, const std::string& mode,
                                           const std::string& title, const fs::path& audio) {
  // One stamp serves both started_at and updated_at, so the two are equal in a new row.
  const std::string stamp = foundation::iso8601(now());
  const auto store = openStore(storeDB);
  store->execute(kRecordingRowSQL, {newSession, kind, mode, title, stamp, stamp});
  store->execute(kRecordingAudioSQL,
                 {newSession + "-audio", newSession, audio.string(), store_text::audioFormat(audio.string())});
}

// Moves the state to a new session and drops what the previous one left: text, review, result and
// error. The caller must have a running capture, since the state says "recording" from here on.
void AgentRuntimeState::enterRecording(const RecordingSession& session) {
  sessionId = session.sessionId;
  sessionKind = session.kind;
  sessionMode = session.mode;
  meetingTitle = session.meetingTitle;
  setCaptureState("recording");
  trayState = "recording";
  latestText.reset();
  latestReview.reset();
  latestResult.reset();
  setLastError(std::nullopt);
  selectedAsrModelId = session.asrModelId;
  selectedAsrRuntimeId = session.asrRuntimeId;
  selectedAsrFamily = session.asrFamily;
  startedAt = now();
  // The draft bookkeeping starts over, so the last session's saved text is not taken for this
  // session's draft.
  lastDraftPersistedAt = {};
  lastPersistedDraftText.clear();
}

// The in-process models load, the resident speech server starts and the
// cleanup model warms while the user speaks; none of it is awaited here.
void AgentRuntimeState::startSpeechHelpers(const DictationStartRequest& request, ActiveLiveDictation& live) {
  // The same lower-case comparison as in recognition, so the helper prepared here belongs to the
  // runtime that will be used.
  const std::string runtime = foundation::lowercased(request.asrRuntimeId.value_or(""));
  if (runtime == "aurelo") {
    // Kept on the dictation, where recognition finds it and takes the models from it instead of
    // loading them again.
    live.preparedSpeechModel = parts_.prepareSpeechModel(request.asrArtifactPath, live.preferences);
    if (wantsLivePartials) {
      // Live partial text is optional: with no source the recording goes on without it.
      if (auto partials = parts_.makeLivePartials(live.preparedSpeechModel)) live.capture->setPartials(partials);
    }
  }
  if (runtime == "llama.cpp") {
    // Everything the job needs is captured by value, because request and live belong to a call
    // that may be over when the job runs.
    jobs_.run([start = parts_.startResidentSpeech, artifact = request.asrArtifactPath, preferences = live.preferences,
               statusDir = request.statusDir](std::stop_token) { start(artifact, preferences, statusDir); });
  }
  // Notes get no cleanup, so no model is named for them even if the request holds one.
  const auto cleanupModel = request.mode == "notes" ? std::nullopt : request.cleanupModelId;
  parts_.prewarmCleanup(cleanupModel, live.preferences, request.statusDir);
}

// The parameter sessionId hides the member of that name: the store row and the result concern the
// session that failed to start. The caller passes in forget to drop its own active record.
JSONValue AgentRuntimeState::failCaptureStart(std::exception_ptr error, const std::string& sessionId,
                                              const std::optional<fs::path>& storeDB, const std::string& failedText,
                                              const std::function<void()>& forget) {
  const std::string message = diagnosticMessage(error);
  setCaptureState("failed");
  trayState = "blocked";
  forget();
  setLastError(message);
  if (storeDB) {
    try {
      // Marking the row as failed is secondary. If the store throws here, the start's own error is
      // still the one reported.
      openStore(*storeDB)->failCaptureDraft(sessionId, message);
    } catch (const std::exception&) {
      // Nothing was written when the store itself failed the start.
    }
  }
  latestResult = result("blocked", failedText + message, sessionId);
  return *latestResult;
}

JSONValue AgentRuntimeState::failStart(std::exception_ptr error, const std::string& newSession,
                                       const DictationStartRequest& request) {
  // Must run first, since it makes the latest result whose message is reported in the next step.
  failCaptureStart(error, newSession, request.storeDB, "Stenor live dictation failed to start: ",
                   [this] { activeLiveDictation.reset(); });
  reportStartFailure(runtime_results::messageOf(*latestResult), request.statusDir, newSession);
  // A stalled microphone is answered with a restart, any other failure with opening the app.
  // Missing model metadata, for example, shows "Couldn't start recording".
  emit(runtime_results::isStartupStall(error) ? DictationOutcome::failed("Microphone didn't respond", OutcomeAction::restartVantle())
                             : DictationOutcome::failed("Couldn't start recording", OutcomeAction::openVantle()),
       std::nullopt, newSession);
  return *latestResult;
}

}  // namespace stenor
