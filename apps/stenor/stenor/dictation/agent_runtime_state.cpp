// AgentRuntimeState: the state itself, its change notification, receipts,
// the busy notice and the readings of the running capture.

#include "stenor/dictation/agent_runtime_state.h"

#include <chrono>

#include "foundation/paths.h"
#include "input/input_error.h"
#include "input/pasteboard.h"
#include "stenor/dictation/capture_stall.h"
#include "stenor/dictation/live_audio_capture.h"
#include "stenor/dictation/live_partial_transcriber.h"
#include "stenor/dictation/system_insertion_environment.h"
#include "stenor/foundation/runtime_preset.h"
#include "stenor/foundation/status_events.h"
#include "stenor/runtimes/llama_speech_spec.h"
#include "stenor/runtimes/meeting_diarizer.h"
#include "stenor/runtimes/meeting_transcription.h"
#include "stenor/runtimes/resident_llama_server.h"

namespace stenor {
namespace {

// Added to the time of the press by noteBusyPress; busyNotice compares the sum with the time it is
// asked about.
constexpr auto kBusyNoticeTime = std::chrono::milliseconds(2500);

constexpr TextInserter::Timing kInsertionTiming{.activation = 1.0, .consumption = 1.2, .settle = 0.25, .poll = 0.015};

// The live desktop of one thread of use. Its display connection is opened on
// first use and kept until the last holder lets go, instead of one per call.
// While no display can be reached (none yet, or the one it had went away)
// the desktop has a clipboard that refuses every copy (nobody could read
// it), and the next use tries the display again. Called on one thread (the
// holder's).
class SystemDesktopConnection {
 public:
  std::shared_ptr<InsertionEnvironment> get() {
    if (!desktop_ || !reachable_ || desktop_->connectionLost()) open();
    return desktop_;
  }

 private:
  void open() {
    try {
      // If the constructor throws, the assignment does not happen: desktop_ still holds the
      // earlier object, which the handler below examines.
      desktop_ = std::make_shared<SystemInsertionEnvironment>(false);
      reachable_ = true;
    } catch (const input::InputError&) {
      if (!desktop_ || reachable_) {
        desktop_ = std::make_shared<SystemInsertionEnvironment>(false, std::make_shared<input::UnreachablePasteboard>(),
                                                                std::nullopt, dispatch::systemClock());
      }
      reachable_ = false;
    }
  }

  std::shared_ptr<SystemInsertionEnvironment> desktop_;
  bool reachable_ = false;
};

std::function<std::shared_ptr<InsertionEnvironment>()> systemDesktop() {
  // Copies of the returned function share one connection through the pointer, while each call of
  // systemDesktop makes a separate one. The state's desktop and the inserter therefore do not
  // share theirs.
  return [connection = std::make_shared<SystemDesktopConnection>()] { return connection->get(); };
}

std::optional<RuntimeModelSelection> presetSelection(const std::optional<fs::path>& statusDir) {
  const auto preset = loadRuntimePreset(statusDir);
  if (!preset) return std::nullopt;
  return preset->selection;
}

// The offline speaker separation of the engine, with the verified app-owned models.
class OfflineMeetingDiarization final : public MeetingDiarization {
 public:
  fs::path verifyArtifact(const fs::path& folder) override { return MeetingDiarizer::verifyArtifact(folder); }
  MeetingDiarizationResult process(const fs::path& audio, const fs::path& modelDirectory) override {
    return MeetingDiarizer::process(audio, modelDirectory);
  }
  std::vector<MeetingTranscriptTurn> align(const modelry::TimedTranscript& transcript,
                                           const MeetingDiarizationResult& result,
                                           const std::string& sessionId) override {
    return MeetingDiarizer::align(transcript, result, sessionId);
  }
};

// Fills only the parts left empty, so a caller can replace one and keep the rest. postToMain gets
// no default, and the clock is chosen in the constructor's initialisers instead.
void fillDefaults(AgentRuntimeParts& parts) {
  if (!parts.makeCapture) parts.makeCapture = LiveAudioCapture::factory();
  if (!parts.recognize) {
    parts.recognize = [](const ActiveLiveDictation& dictation, const DictationStage& stage, std::stop_token stop) {
      return DictationPipeline::process(dictation, stage, stop);
    };
  }
  if (!parts.isNoSpeech) parts.isNoSpeech = DictationPipeline::isNoSpeech;
  // Linux asks no per-application permission for capture: the sound server
  // decides, and a missing one shows as no microphone.
  if (!parts.microphoneAuthorization) parts.microphoneAuthorization = [] { return MicrophoneAuthorization::authorized; };
  // Does nothing, but must be set: calling an empty std::function throws.
  if (!parts.requestMicrophoneAccess) parts.requestMicrophoneAccess = [] {};
  if (!parts.stalledCaptureSince) parts.stalledCaptureSince = CaptureStall::oldestOutstanding;
  if (!parts.audioInputs) parts.audioInputs = &systemAudioInputSource();
  if (!parts.desktop) parts.desktop = systemDesktop();  // the main thread's
  if (!parts.makeLivePartials) {
    parts.makeLivePartials = [](std::shared_ptr<PreparedSpeechModel> prepared) -> std::shared_ptr<PartialTextSource> {
      return LivePartialTranscriber::create(std::move(prepared));
    };
  }
  if (!parts.prepareSpeechModel) {
    parts.prepareSpeechModel = [](const std::optional<std::string>& artifactPath,
                                  const DictationPreferences& preferences) {
      return std::make_shared<PreparedSpeechModel>(artifactPath, preferences);
    };
  }
  if (!parts.startResidentSpeech) {
    parts.startResidentSpeech = [](const std::optional<std::string>& artifactPath,
                                   const DictationPreferences& preferences, const std::optional<fs::path>& statusDir) {
      const auto spec = LlamaSpeechSpec::resolve(artifactPath, processEnvironment());
      // Without a resolved spec the resident server is neither configured nor started.
      if (!spec) return;
      ResidentLlamaServer& server = ResidentLlamaServer::speech();
      server.configure(statusDir);
      server.prewarm(spec->launch, residentPreferences(preferences));
    };
  }
  if (!parts.prewarmCleanup) {
    parts.prewarmCleanup = [](const std::optional<std::string>& cleanupModelId,
                              const DictationPreferences& preferences, const std::optional<fs::path>& statusDir) {
      ResidentLlamaServer::prewarmIfNeeded(cleanupModelId, residentPreferences(preferences), statusDir, presetSelection);
    };
  }
  if (!parts.transcribeMeeting) parts.transcribeMeeting = MeetingTranscription::process;
  if (!parts.diarizer) parts.diarizer = std::make_shared<OfflineMeetingDiarization>();
}

}  // namespace

std::shared_ptr<AgentRuntimeState> AgentRuntimeState::create(AgentRuntimeParts parts) {
  // The constructor is private, so make_shared cannot call it. Holding the object in a shared_ptr
  // is also what makes weak_from_this work in post().
  return std::shared_ptr<AgentRuntimeState>(new AgentRuntimeState(std::move(parts)));
}

// The initialisers read parts_, not the moved-from argument, which relies on parts_ being declared
// before clock_. The constructing thread becomes the main thread that onMainThread() compares
// with.
AgentRuntimeState::AgentRuntimeState(AgentRuntimeParts parts)
    : parts_(std::move(parts)),
      clock_(parts_.clock ? *parts_.clock : dispatch::systemClock()),
      mainThread_(std::this_thread::get_id()) {
  fillDefaults(parts_);
  // The pastes' own connection: they run on jobs, one at a time (deliver).
  makeInserter = [desktop = systemDesktop()] { return TextInserter(desktop(), kInsertionTiming); };
}

AgentRuntimeState::~AgentRuntimeState() = default;

void AgentRuntimeState::setCaptureState(std::string value) {
  // Setting an equal value returns here, so it queues no notification.
  if (value == captureState_) return;
  captureState_ = std::move(value);
  stateDidChange();
}

void AgentRuntimeState::setPipelineStage(std::string value) {
  if (value == pipelineStage_) return;
  pipelineStage_ = std::move(value);
  stateDidChange();
}

void AgentRuntimeState::setLastError(std::optional<std::string> value) {
  if (value == lastError_) return;
  lastError_ = std::move(value);
  stateDidChange();
}

bool AgentRuntimeState::onMainThread() const { return std::this_thread::get_id() == mainThread_; }

void AgentRuntimeState::post(std::function<void(AgentRuntimeState&)> work) {
  // The queued work does not keep the state alive; lock() does so only while the work runs. In the
  // constructor weak_from_this would still be empty, and anything posted there would be dropped.
  parts_.postToMain([weak = weak_from_this(), work = std::move(work)] {
    if (auto state = weak.lock()) work(*state);
  });
}

std::unique_ptr<LocalStore> AgentRuntimeState::openStore(const fs::path& storeDB) const {
  LocalStoreOptions options;
  // The store is given a pointer to the state's clock, not a clock of its own.
  options.clock = &clock_;
  return std::make_unique<LocalStore>(storeDB, options);
}

void AgentRuntimeState::stateDidChange() {
  // Several changes before the queue runs give one call: clearSession may change both the capture
  // state and the error, yet the second finds the flag set. With no listener the flag stays false,
  // so a listener added later is not blocked.
  if (!onStateChange || stateChangePending) return;
  stateChangePending = true;
  post([](AgentRuntimeState& state) {
    // Cleared before the callback, so that a change made inside it queues another call instead of
    // being swallowed.
    state.stateChangePending = false;
    if (state.onStateChange) state.onStateChange();
  });
}

void AgentRuntimeState::emit(const DictationOutcome& outcome, const std::optional<std::string>& note,
                             const std::optional<std::string>& forSession) {
  // Numbering starts at 1. The receipt is stored even when nobody listens, and before onReceipt is
  // called.
  receiptSequence += 1;
  receipt = DictationReceipt{.id = receiptSequence, .sessionId = forSession, .outcome = outcome, .note = note,
                             .createdAt = now()};
  if (!onReceipt) return;
  if (onMainThread()) {
    onReceipt(*receipt);
    return;
  }
  // Carries its own copy, because a later emit may replace `receipt` before the main queue gets to
  // this work.
  post([made = *receipt](AgentRuntimeState& state) {
    if (state.onReceipt) state.onReceipt(made);
  });
}

void AgentRuntimeState::tellStatus(const std::string& stage, const std::string& message,
                                   const std::optional<fs::path>& statusDir, const std::string& session,
                                   const std::optional<std::string>& audioPath,
                                   const std::optional<std::string>& textPath) const {
  try {
    emitStatus(stage, message, statusDir, session, audioPath, textPath);
  } catch (const std::exception&) {
    // See the header: the channel is a report, never a condition.
  }
}

void AgentRuntimeState::noteBusyPress(foundation::SystemTime at) {
  // The wording for every stage other than the two tested below.
  std::string message = "Still transcribing · Esc cancels";
  if (pipelineStage_ == "cleaning") message = "Still cleaning up · Esc cancels";
  if (pipelineStage_ == "inserting") message = "Still inserting · Esc cancels";
  busyPress = BusyPress{std::move(message), at + kBusyNoticeTime};
  // busyPress has no notifying setter, so the change is announced by hand. A repeated press
  // replaces the notice and its end time.
  stateDidChange();
}

std::optional<std::string> AgentRuntimeState::busyNotice(foundation::SystemTime at) const {
  // Nothing here clears an old notice; it lapses by comparison. A press at 10.0 s shows until just
  // before 12.5 s, since `until` must be later than `at`, and disappears sooner if processing
  // ends.
  if (captureState_ != "processing" || !busyPress || !(busyPress->until > at)) return std::nullopt;
  return busyPress->message;
}

std::shared_ptr<RuntimeCapture> AgentRuntimeState::activeCapture() const {
  // A dictation's record takes precedence over a meeting's.
  if (activeLiveDictation) return activeLiveDictation->capture;
  if (activeLiveMeeting) return activeLiveMeeting->capture;
  return nullptr;
}

std::int64_t AgentRuntimeState::audioLevel() const {
  const auto capture = activeCapture();
  // The level reads 0 outside "recording", even if a record still holds a capture; volumeBands
  // below asks only whether there is a capture.
  if (captureState_ != "recording" || !capture) return 0;
  return capture->normalizedLevel();
}

std::vector<float> AgentRuntimeState::volumeBands() const {
  const auto capture = activeCapture();
  return capture ? capture->meterBands() : RuntimeCapture::silentMeterBands();
}

void AgentRuntimeState::clearSession() {
  sessionId.reset();
  startedAt.reset();
  // The setters only queue the notification, so the listener runs after the remaining fields are
  // cleared too. latestResult and the receipt are left alone and stay readable.
  setCaptureState("idle");
  trayState = "ready";
  latestText.reset();
  latestReview.reset();
  setLastError(std::nullopt);
  // Back to the starting values, so the next session's first draft is not measured against this
  // session's last one.
  lastDraftPersistedAt = {};
  lastPersistedDraftText.clear();
}

fs::path liveRecordingFolder(const std::optional<fs::path>& storeDB, const std::optional<fs::path>& statusDir,
                             const std::string& subfolder) {
  // The store wins over the status directory: /data/v/store.db with "live-meetings" gives
  // /data/v/live-meetings, and so does a status directory /data/v/status without a store. The
  // subfolder is only named here, not created.
  if (storeDB) return storeDB->parent_path() / subfolder;
  if (statusDir) return statusDir->parent_path() / subfolder;
  // The per-user scratch folder stands for the per-user temporary folder.
  return foundation::paths::privateScratchDirectory() / "vantle-stenor-live" / subfolder;
}

}  // namespace stenor
