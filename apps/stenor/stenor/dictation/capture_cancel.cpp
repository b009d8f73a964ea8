// AgentRuntimeState: the operations that act on a capture from the side:
// cancel, the recording tick with its draft and its check of the
// microphone, interruption, stop, copy or paste, and recovery.

#include <string_view>
#include <system_error>

#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "foundation/uuid.h"
#include "stenor/dictation/agent_runtime_results.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

using runtime_results::JSONObject;
using runtime_results::result;
using runtime_results::text;

constexpr auto kDraftInterval = std::chrono::milliseconds(800);
constexpr std::string_view kTooLateToCancel = "Too late to cancel: the text is already being inserted.";

std::string trimmed(const std::optional<std::string>& value) {
  return value ? foundation::trimmingWhitespaceAndNewlines(*value) : std::string();
}

void removeFiles(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);  // a file never written is no failure
  }
}

}  // namespace

AgentRuntimeState::Discard AgentRuntimeState::discardRecording(const std::string& session,
                                                              const std::optional<fs::path>& storeDB,
                                                              const std::vector<fs::path>& files) {
  if (storeDB) {
    try {
      // A row no longer 'recording' belongs to history now: it and the files
      // it points to stay.
      if (!openStore(*storeDB)->discardRecordingSession(session)) return {Discard::Kind::kept, {}};
    } catch (...) {
      // The row stays: keep its files with it and mark it failed rather than
      // leave a "recording" that points at deleted audio.
      const std::string message = diagnosticMessage(std::current_exception());
      try {
        openStore(*storeDB)->failCaptureDraft(session, "The recording could not be discarded: " + message);
      } catch (const std::exception&) {
        // Reported through the result; the next start marks it failed.
      }
      return {Discard::Kind::failed, message};
    }
  }
  removeFiles(files);
  return {Discard::Kind::discarded, {}};
}

JSONValue AgentRuntimeState::cancelCapture() {
  if (captureState_ == "processing" && pipelineStage_ == "inserting") {
    // The dictation is stored and its paste is on its way into the
    // application, where it cannot be called back: the dictation ends as it
    // would have, and the answer says the cancel changed nothing.
    return result("blocked", std::string(kTooLateToCancel), sessionId);
  }
  if (captureState_ == "processing") {
    const std::optional<fs::path> statusDir = processingTask_ ? processingTask_->statusDir : statusDirectory;
    if (processingTask_) {
      processingTask_->cancel();
      // The store has no cancelled status: the row ends failed now, with its
      // recording, rather than stay 'recording' until the next start.
      if (processingTask_->storeDB) {
        try {
          openStore(*processingTask_->storeDB)->failCaptureDraft(processingTask_->sessionId, "Processing canceled.");
        } catch (const std::exception&) {
          // The row stays 'recording' until the next start marks it failed.
        }
      }
    }
    processingTask_.reset();
    setCaptureState("idle");
    trayState = "ready";
    setPipelineStage("ready");
    latestResult = result("saved", "Processing canceled. Recording kept on this computer.", sessionId);
    if (sessionId) tellStatus("canceled", runtime_results::messageOf(*latestResult), statusDir, *sessionId);
    return *latestResult;
  }
  std::optional<fs::path> storeDB;
  std::optional<fs::path> statusDir;
  std::vector<fs::path> files;
  if (activeLiveDictation) {
    storeDB = activeLiveDictation->storeDB;
    statusDir = activeLiveDictation->statusDir;
    activeLiveDictation->capture->stop();
    files = {activeLiveDictation->audioOutput, activeLiveDictation->transcriptOutput};
  } else if (activeLiveMeeting) {
    storeDB = activeLiveMeeting->storeDB;
    statusDir = statusDirectory;
    activeLiveMeeting->capture->stop();
    files = {activeLiveMeeting->audioOutput, activeLiveMeeting->transcriptOutput};
  } else if (captureState_ != "recording") {
    return result("blocked", "No active capture is available to cancel.", std::nullopt);
  }
  activeLiveDictation.reset();
  activeLiveMeeting.reset();
  const std::optional<std::string> cancelled = sessionId;
  Discard discard;
  if (cancelled) discard = discardRecording(*cancelled, storeDB, files);
  else removeFiles(files);
  clearSession();
  switch (discard.kind) {
    case Discard::Kind::failed: {
      const std::string message = "Capture canceled, but it could not be removed from history: " + discard.failure;
      setLastError(message);
      latestResult = result("blocked", message, cancelled);
      break;
    }
    case Discard::Kind::kept:
      latestResult = result("saved", "Capture canceled. Its recording stays in history.", cancelled);
      break;
    case Discard::Kind::discarded:
      latestResult = result("saved", "Capture canceled and discarded.", cancelled);
      break;
  }
  if (cancelled) tellStatus("canceled", runtime_results::messageOf(*latestResult), statusDir, *cancelled);
  return *latestResult;
}

void AgentRuntimeState::refreshLivePartial() {
  if (captureState_ != "recording") return;
  std::string session;
  std::optional<fs::path> storeDB;
  std::shared_ptr<RuntimeCapture> capture;
  if (activeLiveDictation) {
    session = activeLiveDictation->sessionId;
    storeDB = activeLiveDictation->storeDB;
    capture = activeLiveDictation->capture;
  } else if (activeLiveMeeting) {
    session = activeLiveMeeting->sessionId;
    storeDB = activeLiveMeeting->storeDB;
    capture = activeLiveMeeting->capture;
  } else {
    return;
  }
  const auto partials = capture->partials();
  const std::string partial = partials ? partials->partialText() : std::string();
  if (const auto failure = capture->failure()) {
    interruptCapture(*failure);
    return;
  }
  const std::string draft = foundation::trimmingWhitespaceAndNewlines(partial);
  if (draft.empty()) return;
  latestText = draft;
  persistCaptureDraft(draft, session, storeDB);
}

void AgentRuntimeState::persistCaptureDraft(const std::string& draftText, const std::string& session,
                                            const std::optional<fs::path>& storeDB) {
  const std::string draft = foundation::trimmingWhitespaceAndNewlines(draftText);
  if (!storeDB || draft.empty() || draft == lastPersistedDraftText) return;
  const foundation::SystemTime at = now();
  // The first draft of a recording goes out at once, later ones at most
  // once per interval.
  if (!lastPersistedDraftText.empty() && at - lastDraftPersistedAt < kDraftInterval) return;
  try {
    openStore(*storeDB)->updateCaptureDraft(session, draft);
    lastPersistedDraftText = draft;
    lastDraftPersistedAt = at;
  } catch (const std::exception& error) {
    setLastError(std::string("Live draft could not be saved: ") + error.what());
  }
}

void AgentRuntimeState::interruptCapture(const std::string& reason) {
  const auto capture = activeCapture();
  const std::optional<fs::path> storeDB =
      activeLiveDictation ? activeLiveDictation->storeDB : activeLiveMeeting ? activeLiveMeeting->storeDB : std::nullopt;
  const std::optional<fs::path> statusDir = activeLiveDictation ? activeLiveDictation->statusDir : statusDirectory;
  const std::optional<std::string> lostInput = capture ? capture->lastActiveInputName() : std::nullopt;
  if (activeLiveDictation) activeLiveDictation->capture->stop();
  if (activeLiveMeeting) activeLiveMeeting->capture->stop();
  activeLiveDictation.reset();
  activeLiveMeeting.reset();
  if (storeDB && sessionId) {
    try {
      openStore(*storeDB)->failCaptureDraft(*sessionId, reason);
    } catch (const std::exception&) {
      // The row stays 'recording' until the next start marks it failed.
    }
  }
  setCaptureState("failed");
  trayState = "blocked";
  setPipelineStage("failed");
  setLastError(reason);
  latestResult = result("blocked", reason, sessionId);
  if (sessionId) reportFailure(*sessionId, reason, statusDir);
  const AudioInputResolution resolution = microphone::resolveAudioInput(statusDirectory, *parts_.audioInputs);
  emit(interruption(reason, lostInput, resolution), std::nullopt, sessionId);
}

DictationOutcome AgentRuntimeState::interruption(const std::string& reason,
                                                 const std::optional<std::string>& lostInput,
                                                 const std::optional<AudioInputResolution>& resolution) {
  std::optional<AudioInputDeviceRecord> suggested = resolution ? resolution->device : std::nullopt;
  if (suggested && lostInput && suggested->name == *lostInput) suggested.reset();
  const std::string lowered = foundation::lowercased(reason);
  if (lowered.find("disconnected") != std::string::npos || lowered.find("stopped responding") != std::string::npos) {
    std::optional<OutcomeAction> action;
    if (suggested) action = OutcomeAction::useMicrophone(suggested->id, suggested->name);
    return DictationOutcome::failed(lostInput.value_or("Microphone") + " disconnected", action);
  }
  return DictationOutcome::failed("Recording stopped · draft kept", OutcomeAction::openVantle());
}

JSONValue AgentRuntimeState::stopDictation(const std::optional<std::string>& stoppedText) {
  if (activeLiveDictation) {
    const ActiveLiveDictation live = *activeLiveDictation;
    return stopLiveDictation(live);
  }
  // A meeting records: this stop is not for it, and completing the state
  // here would leave its microphone running with no guard or cancel.
  if (activeLiveMeeting) return result("blocked", "No live dictation recording is active.", std::nullopt);
  if (captureState_ == "recording") {
    std::string kept = trimmed(stoppedText);
    if (kept.empty()) kept = latestText.value_or("Dictation stopped without a transcript.");
    setCaptureState("completed");
    trayState = "recoverable";
    latestText = kept;
    latestResult = result("saved", "Stenor dictation session stopped and remains recoverable.",
                          sessionId.value_or("stenor-dictation"), JSONObject{{"latestText", kept}, {"mode", sessionMode}});
    return *latestResult;
  }
  latestResult = result("blocked", "No live dictation recording is active.", std::nullopt);
  return *latestResult;
}

JSONValue AgentRuntimeState::copyText(const std::optional<std::string>& given, bool paste) {
  const std::string chosen = trimmed(given);
  if (chosen.empty()) {
    latestResult =
        result("blocked", "No text was provided for focused insertion.", std::nullopt, JSONObject{{"latestText", nullptr}});
    return *latestResult;
  }
  latestText = chosen;
  if (paste) {
    const std::optional<std::int32_t> target = chooseInsertionTarget();
    latestResult =
        result("prepared", "Inserting into the last active app.", std::nullopt, JSONObject{{"latestText", chosen}});
    const std::string session = sessionId.value_or("paste-" + foundation::newUUIDString());
    post([chosen, session, target](AgentRuntimeState& state) {
      state.deliver(chosen, session, Delivery::insert(target), std::nullopt, std::nullopt);
    });
    return *latestResult;
  }
  // Without a clipboard to take it the copy fails; the text stays the latest.
  if (!parts_.desktop()->pasteboard().setString(chosen)) {
    latestResult = result("blocked", "Text could not be copied to the clipboard.", std::nullopt,
                          JSONObject{{"latestText", chosen}});
    return *latestResult;
  }
  latestResult = result("prepared", "Text copied to clipboard.", std::nullopt, JSONObject{{"latestText", chosen}});
  return *latestResult;
}

JSONValue AgentRuntimeState::recoverLatest() {
  trayState = latestText ? "recoverable" : "ready";
  if (latestText) {
    latestResult = result("prepared", "Latest Stenor dictation is recoverable.", sessionId.value_or("recover-latest"),
                          JSONObject{{"latestText", *latestText}});
  } else {
    latestResult =
        result("blocked", "No Stenor dictation is recoverable yet.", std::nullopt, JSONObject{{"latestText", nullptr}});
  }
  return *latestResult;
}

}  // namespace stenor
