#pragma once
// AgentRuntimeState: the agent's one live state. It knows which dictation or
// meeting is current, what the microphone is doing, which stage a stopped
// recording has reached, the last text, result and receipt, the hot key's
// state, and the callbacks through which the dictation bar learns of
// changes; and it carries out every capture operation: start, stop, cancel,
// interruption, completion and delivery, meetings.
//
//   auto state = AgentRuntimeState::create({.postToMain = [&](auto w) { mainQueue.async(std::move(w)); },
//                                           .makeCapture = ..., .recognize = ...});
//   state->startDictation({.commandTemplate = t, .asrModelId = m, .asrRuntimeId = r, .storeDB = db});
//   state->stopDictation();          // answers "Transcribing locally…" at once
//   ... the main loop drains the main queue; the text is delivered, a receipt made ...
//
// Capture states (captureState) and how they change:
//
//   idle|completed|failed --startDictation/startMeeting--> recording
//   recording --stopDictation--> processing --delivered--> completed
//   (a stop of the other kind than the one recording is refused: the
//   state, the record and its microphone stay as they are)
//                                           --nothing heard--> idle
//                                           --failed--> failed
//   recording --stopMeeting--> processing --> completed | failed | idle (held on the main thread)
//   recording|processing --cancelCapture--> idle
//   (once the text is being inserted, a cancel is too late: unchanged)
//   recording --microphone lost (refreshLivePartial)--> failed
//   any but recording|processing --refused start--> failed
//   recording|processing --any start--> unchanged (busy)
//
// Threads. Everything here belongs to the main thread: every member is read
// and written, and every method called, there. Work that must not hold the
// main thread (recognition, a paste settling, server starts) runs as a
// background job that posts its result through `postToMain`; the posted
// work holds the state weakly and does nothing once it is gone. The
// capture's level, bands, failure and partial text are read under the
// capture's own lock. `postToMain` must stay callable until the state is
// destroyed; destruction stops and joins the background jobs.
//
// No operation throws: refusals and failures are result values (latestResult)
// and receipts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "foundation/json.h"
#include "modelry/timed_transcript.h"
#include "stenor/dictation/audio_input_devices.h"
#include "stenor/dictation/background_jobs.h"
#include "stenor/dictation/dictation_outcome.h"
#include "stenor/dictation/dictation_output.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/dictation/runtime_capture.h"
#include "stenor/dictation/text_inserter.h"
#include "stenor/foundation/agent_status.h"
#include "stenor/foundation/dictation_preferences.h"
#include "stenor/runtimes/aurelo_model_repository.h"
#include "stenor/store/local_store.h"

namespace stenor {

namespace fs = std::filesystem;
using foundation::JSONValue;

// The dictation that is recording: from a successful start until it is
// stopped, cancelled or interrupted. The capture and the prepared model are
// shared with the processing that follows.
struct ActiveLiveDictation {
  std::optional<std::string> asrArtifactPath;
  std::optional<std::int32_t> targetPID;
  DictationPreferences preferences;
  std::shared_ptr<PreparedSpeechModel> preparedSpeechModel;  // runtime "aurelo" only
  std::string sessionId;
  std::string mode;
  std::shared_ptr<RuntimeCapture> capture;
  fs::path audioOutput;
  fs::path transcriptOutput;
  std::string commandTemplate;
  std::optional<std::string> asrModelId;
  std::optional<std::string> asrRuntimeId;
  std::optional<std::string> asrFamily;
  std::optional<std::string> cleanupCommandTemplate;
  std::optional<std::string> cleanupModelId;
  std::optional<fs::path> storeDB;
  std::optional<fs::path> statusDir;
};

// The meeting that is recording.
struct ActiveLiveMeeting {
  std::string sessionId;
  std::string title;
  std::shared_ptr<RuntimeCapture> capture;
  fs::path audioOutput;
  fs::path transcriptOutput;
  std::string commandTemplate;
  std::optional<std::string> asrModelId;
  std::optional<std::string> asrRuntimeId;
  std::optional<std::string> asrFamily;
  fs::path diarizationModelDirectory;
  std::optional<fs::path> storeDB;
};

// What a dictation start is given: the resolved speech and cleanup
// selection, the mode word ("talk", "dictate", "refine", "notes") and where
// the store and the status documents are.
struct DictationStartRequest {
  std::optional<std::string> commandTemplate;
  std::optional<std::string> asrModelId;
  std::optional<std::string> asrRuntimeId;
  std::optional<std::string> asrFamily;
  std::optional<std::string> asrArtifactPath;
  std::optional<std::string> cleanupCommandTemplate;
  std::optional<std::string> cleanupModelId;
  std::string mode = "talk";
  std::optional<fs::path> storeDB;
  std::optional<fs::path> statusDir;
};

struct MeetingStartRequest {
  std::optional<std::string> commandTemplate;
  std::optional<std::string> asrModelId;
  std::optional<std::string> asrRuntimeId;
  std::optional<std::string> asrFamily;
  std::optional<std::string> asrArtifactPath;
  std::optional<std::string> title;
  std::optional<fs::path> storeDB;
  std::optional<fs::path> statusDir;
};

// Turns a stopped dictation's recording into the text to deliver (the
// recognition pipeline). Runs on a background job; `stage` may be called
// from any thread; returns early with dispatch::CancellationError once
// `stop` is requested. Throws SpikeError::noSpeechDetected when nothing was
// heard.
using DictationRecognizer =
    std::function<DictationOutput(const ActiveLiveDictation& dictation, const DictationStage& stage, std::stop_token stop)>;

// The speaker separation of a stopped meeting. All three calls block the
// main thread; each throws its failure.
class MeetingDiarization {
 public:
  virtual ~MeetingDiarization() = default;
  // The complete speaker-model folder within `folder`; throws when there is none.
  virtual fs::path verifyArtifact(const fs::path& folder) = 0;
  virtual MeetingDiarizationResult process(const fs::path& audio, const fs::path& modelDirectory) = 0;
  // The timed words grouped into speaker turns with ids "<session>-turn-<n>";
  // empty when none can be made.
  virtual std::vector<MeetingTranscriptTurn> align(const modelry::TimedTranscript& transcript,
                                                   const MeetingDiarizationResult& result,
                                                   const std::string& sessionId) = 0;
};

// Runs the meeting's speech command with word timings (MeetingTranscription::process).
using MeetingTranscriber = std::function<modelry::TimedTranscript(
    const std::string& commandTemplate, const std::optional<std::string>& runtime, const fs::path& audio,
    const fs::path& output)>;

// The parts the state works with. Absent parts take the system's own.
struct AgentRuntimeParts {
  // Queues work on the main thread (the main queue's async). Required.
  std::function<void(std::function<void()>)> postToMain;
  // Time stamps, the draft throttle and receipts; the system clock when null. Not owned.
  dispatch::Clock* clock = nullptr;
  CaptureFactory makeCapture;
  DictationRecognizer recognize;
  // True for the errors that mean nothing was heard.
  std::function<bool(std::exception_ptr)> isNoSpeech;
  // The platform's microphone authorisation, and the request that asks the
  // user (its answer is not awaited).
  std::function<MicrophoneAuthorization()> microphoneAuthorization;
  std::function<void()> requestMicrophoneAccess;
  // When the oldest microphone call still outstanding began, if one is.
  std::function<std::optional<foundation::SystemTime>()> stalledCaptureSince;
  // The microphones and the lid. Not owned.
  const AudioInputSource* audioInputs = nullptr;
  // The desktop as the state asks it which application is in front, who a
  // process is, and to copy text (the inserter's environment serves). Asked
  // on the main thread only; the system's keeps one display connection.
  std::function<std::shared_ptr<InsertionEnvironment>()> desktop;
  // The live partial text of an in-process dictation, fed from the capture.
  std::function<std::shared_ptr<PartialTextSource>(std::shared_ptr<PreparedSpeechModel>)> makeLivePartials;
  // Starts loading the in-process speech models while the user speaks.
  std::function<std::shared_ptr<PreparedSpeechModel>(const std::optional<std::string>& artifactPath,
                                                     const DictationPreferences& preferences)>
      prepareSpeechModel;
  // Pre-starts the resident speech server of runtime "llama.cpp" and the
  // resident cleanup model; each returns at once.
  std::function<void(const std::optional<std::string>& artifactPath, const DictationPreferences& preferences,
                     const std::optional<fs::path>& statusDir)>
      startResidentSpeech;
  std::function<void(const std::optional<std::string>& cleanupModelId, const DictationPreferences& preferences,
                     const std::optional<fs::path>& statusDir)>
      prewarmCleanup;
  MeetingTranscriber transcribeMeeting;
  std::shared_ptr<MeetingDiarization> diarizer;
};

class AgentRuntimeState : public std::enable_shared_from_this<AgentRuntimeState> {
 public:
  // How a finished text leaves the agent.
  struct Delivery {
    enum class Kind { insert, copyOnly, saveOnly };
    Kind kind = Kind::saveOnly;
    std::optional<std::int32_t> targetPID;  // insert: the application to paste into

    static Delivery insert(std::optional<std::int32_t> pid) { return {Kind::insert, pid}; }
    static Delivery copyOnly() { return {Kind::copyOnly, std::nullopt}; }
    static Delivery saveOnly() { return {Kind::saveOnly, std::nullopt}; }
  };

  // A busy notice of a hot-key press made while a recording is processed.
  struct BusyPress {
    std::string message;
    foundation::SystemTime until;
  };

  // Created on the main thread, which it then belongs to.
  static std::shared_ptr<AgentRuntimeState> create(AgentRuntimeParts parts);
  ~AgentRuntimeState();
  AgentRuntimeState(const AgentRuntimeState&) = delete;
  AgentRuntimeState& operator=(const AgentRuntimeState&) = delete;

  // ---- Fields. Readers read them directly; the three observed ones
  // (captureState, pipelineStage, lastError) change through their setters,
  // which notify when the value differs.

  std::optional<std::string> sessionId;
  std::string sessionKind = "dictation";  // "dictation" or "meeting"
  std::string sessionMode = "talk";
  std::optional<std::string> meetingTitle;
  // "ready", "recording", "processing", "recoverable", "blocked"
  std::string trayState = "ready";
  std::optional<std::string> latestText;
  std::optional<JSONValue> latestReview;
  // {"status": "prepared" | "saved" | "blocked", "message", "recordId", ...}
  std::optional<JSONValue> latestResult;
  std::optional<std::string> selectedAsrModelId;
  std::optional<std::string> selectedAsrRuntimeId;
  std::optional<std::string> selectedAsrFamily;
  std::optional<std::int32_t> insertionTargetPID;
  std::optional<std::int32_t> lastExternalPID;
  std::optional<fs::path> statusDirectory;
  std::string hotkeyState = "needs-setup";  // "ready", "blocked" or "needs-setup"
  std::optional<std::string> hotkeyError;
  std::function<JSONValue()> hotkeyHealth;
  std::optional<std::string> captureWarning;
  std::optional<BusyPress> busyPress;
  std::optional<foundation::SystemTime> startedAt;
  std::optional<ActiveLiveDictation> activeLiveDictation;
  std::optional<ActiveLiveMeeting> activeLiveMeeting;
  std::optional<DictationReceipt> receipt;
  std::int64_t receiptSequence = 0;
  std::function<void(const DictationReceipt&)> onReceipt;
  // Made on the main thread for each paste, which runs on a job; the
  // system's inserters share one display connection of their own.
  std::function<TextInserter()> makeInserter;
  bool wantsLivePartials = false;
  std::optional<std::string> hudPlacement;
  bool hudVertical = false;
  bool notchAvailable = false;
  std::function<void()> onStateChange;
  bool stateChangePending = false;
  foundation::SystemTime lastDraftPersistedAt{};  // the distant past until a draft is written
  std::string lastPersistedDraftText;

  // "idle", "recording", "processing", "completed", "failed"
  const std::string& captureState() const { return captureState_; }
  void setCaptureState(std::string value);
  // "ready", "transcribing", the pipeline's words ("cleaning"), "inserting", "complete", "failed"
  const std::string& pipelineStage() const { return pipelineStage_; }
  void setPipelineStage(std::string value);
  const std::optional<std::string>& lastError() const { return lastError_; }
  void setLastError(std::optional<std::string> value);
  // The processing of a stopped dictation is running.
  bool isProcessing() const { return processingTask_ != nullptr; }

  // ---- Notification, receipts, notices and the capture's readings.

  // Queues one call of onStateChange for this pass of the main queue.
  void stateDidChange();
  // Makes the next numbered receipt and hands it to onReceipt.
  void emit(const DictationOutcome& outcome, const std::optional<std::string>& note,
            const std::optional<std::string>& sessionId);
  void noteBusyPress(foundation::SystemTime now);
  std::optional<std::string> busyNotice(foundation::SystemTime now) const;
  std::int64_t audioLevel() const;
  std::vector<float> volumeBands() const;
  // The running capture of the recording dictation, else of the meeting.
  std::shared_ptr<RuntimeCapture> activeCapture() const;

  // ---- Starting a dictation.

  JSONValue startDictation(const DictationStartRequest& request);
  JSONValue startLiveDictation(const DictationStartRequest& request);

  // ---- Cancel, interruption, stop, copy and recovery.

  JSONValue cancelCapture();
  // The recording tick: takes the live text, saves it as a draft, notices a
  // failed microphone.
  void refreshLivePartial();
  void persistCaptureDraft(const std::string& text, const std::string& sessionId,
                           const std::optional<fs::path>& storeDB);
  void interruptCapture(const std::string& reason);
  static DictationOutcome interruption(const std::string& reason, const std::optional<std::string>& lostInput,
                                       const std::optional<AudioInputResolution>& resolution);
  JSONValue stopDictation(const std::optional<std::string>& latestText = std::nullopt);
  JSONValue copyText(const std::optional<std::string>& text, bool paste);
  JSONValue recoverLatest();

  // ---- Completion and delivery.

  JSONValue stopLiveDictation(const ActiveLiveDictation& live);
  // Puts `text` where `delivery` says, records it and makes the receipt;
  // the paste settles off the main thread, then `done` runs on it. With the
  // `statusDir` of a live dictation, what became of the text and the
  // dictation's end are written there.
  void deliver(const std::string& text, const std::string& sessionId, const Delivery& delivery,
               const std::optional<std::string>& note, const std::optional<fs::path>& storeDB,
               std::function<void()> done = {}, const std::optional<fs::path>& statusDir = std::nullopt);
  static std::string resultMessage(const DictationOutcome& outcome, const std::optional<std::string>& note);
  JSONValue finishCaptureWithoutSpeech(const std::string& sessionId, const fs::path& audioOutput,
                                       const fs::path& transcriptOutput, const std::optional<fs::path>& storeDB);

  // ---- Meetings.

  JSONValue startMeeting(const MeetingStartRequest& request);
  JSONValue startLiveMeeting(const MeetingStartRequest& request);
  JSONValue stopMeeting();
  JSONValue stopLiveMeeting(const ActiveLiveMeeting& meeting);

  // The clock the state reads; the guard and the bar read the same.
  dispatch::Clock& clock() const { return clock_; }

 private:
  // The processing of one stopped dictation; cancel() makes it change nothing.
  class ProcessingTask {
   public:
    ProcessingTask(std::string sessionId, std::optional<fs::path> storeDB, std::optional<fs::path> statusDir)
        : sessionId(std::move(sessionId)), storeDB(std::move(storeDB)), statusDir(std::move(statusDir)) {}
    void cancel() { stop_.request_stop(); }
    bool cancelled() const { return stop_.stop_requested(); }
    std::stop_token token() const { return stop_.get_token(); }

    const std::string sessionId;
    const std::optional<fs::path> storeDB;
    const std::optional<fs::path> statusDir;

   private:
    std::stop_source stop_;
  };
  struct FinishedDelivery;

  explicit AgentRuntimeState(AgentRuntimeParts parts);

  foundation::SystemTime now() const { return clock_.wallNow(); }
  bool onMainThread() const;
  void post(std::function<void(AgentRuntimeState&)> work);
  std::unique_ptr<LocalStore> openStore(const fs::path& storeDB) const;

  // Starting.
  // A capture of either kind records, or a stopped dictation is processed.
  bool captureBusy() const;
  JSONValue refuseBusy();
  JSONValue refuseStart(const std::string& lastError, const std::optional<JSONValue>& result,
                        const DictationOutcome& outcome, const std::optional<fs::path>& statusDir,
                        const std::string& stage = "start-failed");
  // A dictation that did not start: `message` in the log and, as `stage`,
  // on the status channel (under `session`, else a new id).
  void reportStartFailure(const std::string& message, const std::optional<fs::path>& statusDir,
                          const std::optional<std::string>& session, const std::string& stage = "start-failed");
  // A dictation that ended in failure: `message` in the log and, as
  // "failed", on the status channel (with the recording's `audioPath` when
  // it is kept).
  void reportFailure(const std::string& session, const std::string& message, const std::optional<fs::path>& statusDir,
                     const std::optional<std::string>& audioPath = std::nullopt);
  // Writes a dictation's event on the status channel. An error in writing it
  // is dropped: what the dictation did stands, and the log has the failures.
  void tellStatus(const std::string& stage, const std::string& message, const std::optional<fs::path>& statusDir,
                  const std::string& session, const std::optional<std::string>& audioPath = std::nullopt,
                  const std::optional<std::string>& textPath = std::nullopt) const;
  std::optional<std::int32_t> chooseInsertionTarget();
  JSONValue failStart(std::exception_ptr error, const std::string& sessionId, const DictationStartRequest& request);
  // The end of either capture's failed start: the state shows it blocked,
  // `forget` drops the capture's record, the session's draft row (when the
  // store wrote one) is marked failed, and the result is `failedText`
  // followed by the message.
  JSONValue failCaptureStart(std::exception_ptr error, const std::string& sessionId,
                             const std::optional<fs::path>& storeDB, const std::string& failedText,
                             const std::function<void()>& forget);
  void startSpeechHelpers(const DictationStartRequest& request, ActiveLiveDictation& live);
  void writeRecordingRows(const fs::path& storeDB, const std::string& sessionId, const std::string& kind,
                          const std::string& mode, const std::string& title, const fs::path& audio);
  struct RecordingSession {
    std::string sessionId;
    std::string kind;  // "dictation" or "meeting"
    std::string mode;
    std::optional<std::string> meetingTitle;
    std::optional<std::string> asrModelId;
    std::optional<std::string> asrRuntimeId;
    std::optional<std::string> asrFamily;
  };
  void enterRecording(const RecordingSession& session);

  // What became of a recording that cancel or nothing heard throws away.
  struct Discard {
    enum class Kind {
      discarded,  // the 'recording' row and the files are gone
      kept,       // the store holds the row as something else: it and its files stay
      failed,     // the row could not be removed; its files stay and it is marked failed
    };
    Kind kind = Kind::discarded;
    std::string failure;  // the store's words, for `failed`
  };
  Discard discardRecording(const std::string& sessionId, const std::optional<fs::path>& storeDB,
                           const std::vector<fs::path>& files);
  void clearSession();

  // Completion.
  void reportStage(const std::string& sessionId, const std::string& stage);
  bool stillProcessing(const std::string& sessionId) const;
  void finishProcessing(const ActiveLiveDictation& live, const std::shared_ptr<ProcessingTask>& task,
                        const DictationOutput& output, foundation::SystemTime processingStartedAt);
  void failProcessing(const ActiveLiveDictation& live, const std::shared_ptr<ProcessingTask>& task,
                      std::exception_ptr error, const std::optional<std::string>& keptText);
  void endProcessingInFailure(const ActiveLiveDictation& live, const std::string& message);
  void finishDelivery(const FinishedDelivery& finished, const std::function<void()>& done);

  // Meetings.
  JSONValue failMeeting(const ActiveLiveMeeting& meeting, std::exception_ptr error);
  JSONValue meetingReview(const ActiveLiveMeeting& meeting, const std::vector<MeetingTranscriptTurn>& turns,
                          const std::string& summary) const;

  AgentRuntimeParts parts_;
  dispatch::Clock& clock_;
  const std::thread::id mainThread_;
  std::string captureState_ = "idle";
  std::string pipelineStage_ = "ready";
  std::optional<std::string> lastError_;
  std::shared_ptr<ProcessingTask> processingTask_;
  // Held by a paste job while it pastes, so that pastes take turns.
  std::shared_ptr<std::mutex> pasteTurn_ = std::make_shared<std::mutex>();
  // Last member: destroyed first, so no job still runs while the rest goes.
  BackgroundJobs jobs_;
};

// The folder the recordings of a capture lie in: `subfolder` ("live-dictation"
// or "live-meetings") of the store file's folder, else of the status
// directory's parent, else of "vantle-stenor-live" in the temporary folder.
fs::path liveRecordingFolder(const std::optional<fs::path>& storeDB, const std::optional<fs::path>& statusDir,
                             const std::string& subfolder);

}  // namespace stenor
