#pragma once
// ContractDispatcher: turns one decoded contract request into exactly one
// response. The protocol gate comes first; then the method name is matched
// exactly (letter case counts) against the agent's methods, the operation
// runs and its outcome is wrapped:
//
//   {"id": ..., "ok": true,  "result": <the method's value>, "version": 1}
//   {"id": ..., "ok": true,  "result": {"status": "blocked", "message", "recordId"}, ...}  a soft refusal
//   {"id": ..., "ok": false, "error": "<one line>", "version": 1}                            an error
//
// Which failures are soft refusals and which are errors is fixed per method;
// an unknown method is the error "unsupported method: <name>". A request
// names models, never command lines: the gate refuses template parameters
// and commands come from the runtime catalogue or the user's environment.
//
//   ContractDispatcher dispatcher(context);
//   ContractResponse reply = dispatcher.response(request);
//
// Main thread only, like the runtime state, the bar and the updater it
// calls. Work that must not hold the reply (model releases, server stops)
// is queued on the main thread through `postToMain`; the speed test runs as
// a background job and publishes its progress as "speechSpeed" events.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "dispatch/clock.h"
#include "stenor/dictation/audio_input_devices.h"
#include "stenor/dictation/background_jobs.h"
#include "stenor/dictation/desktop_client_presence_service.h"
#include "stenor/foundation/agent_status.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/runtimes/runtime_catalog.h"
#include "stenor/service/agent_connection_hub.h"
#include "stenor/service/contract_messages.h"
#include "stenor/service/contract_parameters.h"
#include "stenor/service/contract_runtime.h"
#include "stenor/service/native_context_values.h"
#include "stenor/service/speech_speed_benchmark.h"

namespace stenor {

class AureloModelRepository;
class NativeTrayController;
class ResidentLlamaServer;
class VantleUpdater;

// The bar's four appearance methods: the whole response for one of them.
using HUDAppearanceHandler = std::function<ContractResponse(
    const ContractRequest& request, const std::optional<std::filesystem::path>& statusDir, NativeTrayController* bar)>;

// What the dispatcher reaches besides the runtime state. Each empty or null
// member takes the process's own.
struct ContractServices {
  // Queues work on the main thread, to run after the reply; at once when empty.
  std::function<void(std::function<void()>)> postToMain;
  // Where the speed test runs; required for "measureSpeechSpeed". Not owned.
  BackgroundJobs* jobs = nullptr;
  AgentConnectionHub* hub = nullptr;              // AgentConnectionHub::shared()
  VantleUpdater* updater = nullptr;               // VantleUpdater::shared()
  AureloModelRepository* repository = nullptr;    // AureloModelRepository::shared()
  ResidentLlamaServer* cleanupServer = nullptr;   // ResidentLlamaServer::shared()
  ResidentLlamaServer* speechServer = nullptr;    // ResidentLlamaServer::speech()
  HUDAppearanceHandler hudAppearance;             // the bar's hudAppearanceResponse
  // The application's icon as PNG bytes, or none; `pixels` is not clamped yet.
  std::function<std::optional<std::string>(const std::string& bundleId, std::int64_t pixels)> appIconPNG;
  // The Accessibility reset's outcome document; the system's reset when empty.
  std::function<JSONValue()> resetAccessibilityPermission;
  // The installed desktop application the agent runs from, if it does: the
  // application whose permission the system's reset renews.
  std::function<std::optional<std::filesystem::path>()> installedApp;
  // Brings the desktop application forward, or starts it.
  std::function<void()> openDesktop;
  std::function<std::pair<std::string, bool>()> promptForPermissions;
  std::function<AgentStatus()> agentStatus;
  std::optional<FocusedContextSource> focusedContext;
  const AudioInputSource* microphones = nullptr;  // not owned
  std::optional<Environment> environment;         // the command overrides
  dispatch::Clock* clock = nullptr;               // presence times
  SpeechSpeedBenchmark::Services speedTest;
};

// One service's inputs of every request.
struct ContractContext {
  std::optional<std::filesystem::path> storeDB;
  std::optional<std::filesystem::path> statusDir;
  ContractRuntime& runtime;
  NativeTrayController* trayController = nullptr;  // absent while the bar does not run
  DesktopClientPresenceService& desktopPresence;
  std::optional<RuntimeBinaries> runtimeBinaries;  // discovered when a method needs them
  ContractServices services;
};

class ContractDispatcher {
 public:
  // `context` must outlive the dispatcher.
  explicit ContractDispatcher(ContractContext& context);

  // Never throws: every failure is an error response or a soft refusal.
  ContractResponse response(const ContractRequest& request);

 private:
  // A method's outcome: its result, or an error text, or (the bar's
  // methods) the whole response.
  struct Outcome {
    std::optional<JSONValue> result;
    std::optional<std::string> error;
    std::optional<ContractResponse> whole;
    static Outcome value(JSONValue v) { return {std::move(v), std::nullopt, std::nullopt}; }
    static Outcome failure(std::string text) { return {std::nullopt, std::move(text), std::nullopt}; }
  };
  using Method = Outcome (ContractDispatcher::*)(const ContractRequest& request);
  struct Row {
    const char* name;
    Method method;
  };
  static const Row kMethods[];

  // Capture and state.
  Outcome agentState(const ContractRequest& request);
  Outcome captureMeter(const ContractRequest& request);
  Outcome captureSnapshot(const ContractRequest& request);
  Outcome displays(const ContractRequest& request);
  Outcome audioInputDevices(const ContractRequest& request);
  Outcome setAudioInputDevice(const ContractRequest& request);
  Outcome focusedContext(const ContractRequest& request);
  Outcome trayPreset(const ContractRequest& request);
  Outcome setDesktopClientState(const ContractRequest& request);
  Outcome stopDictation(const ContractRequest& request);
  Outcome stopMeeting(const ContractRequest& request);
  Outcome cancelCapture(const ContractRequest& request);
  Outcome copyText(const ContractRequest& request);
  // The store (store_results.h).
  Outcome recoverLatest(const ContractRequest& request);
  Outcome history(const ContractRequest& request);
  Outcome vocabulary(const ContractRequest& request);
  Outcome models(const ContractRequest& request);
  Outcome meetingReview(const ContractRequest& request);
  Outcome relabelMeetingSpeaker(const ContractRequest& request);
  Outcome exportMeetingReview(const ContractRequest& request);
  Outcome saveMeetingReview(const ContractRequest& request);
  Outcome upsertVocabularyEntry(const ContractRequest& request);
  Outcome setVocabularyEntryEnabled(const ContractRequest& request);
  Outcome deleteVocabularyEntry(const ContractRequest& request);
  Outcome previewDelete(const ContractRequest& request);
  Outcome deleteSession(const ContractRequest& request);
  Outcome applyAudioRetention(const ContractRequest& request);
  Outcome previewClearHistory(const ContractRequest& request);
  Outcome clearHistory(const ContractRequest& request);
  Outcome setModelPreset(const ContractRequest& request);
  Outcome localDataSummary(const ContractRequest& request);
  // Permissions, icons, preferences, the bar, updates.
  Outcome resetAccessibilityPermission(const ContractRequest& request);
  Outcome requestPermissions(const ContractRequest& request);
  Outcome readAppIcon(const ContractRequest& request);
  Outcome readDictation(const ContractRequest& request);
  Outcome configureDictation(const ContractRequest& request);
  Outcome configureTray(const ContractRequest& request);
  Outcome setHUDPlacement(const ContractRequest& request);
  Outcome setHUDOrientation(const ContractRequest& request);
  Outcome hudAppearance(const ContractRequest& request);
  Outcome updateStatus(const ContractRequest& request);
  Outcome checkForUpdates(const ContractRequest& request);
  Outcome installUpdate(const ContractRequest& request);
  Outcome showCommandPalette(const ContractRequest& request);
  // Model selection and the speed test (speech_model_methods.cpp).
  Outcome configureDictationRuntime(const ContractRequest& request);
  Outcome measureSpeechSpeed(const ContractRequest& request);
  Outcome startDictation(const ContractRequest& request);
  Outcome startMeeting(const ContractRequest& request);

  bool busy() const;
  void onMain(std::function<void()> work);
  const RuntimeBinaries& binaries();
  const Environment& environment();
  std::optional<RuntimeModelSelection> effectiveSelection(const std::optional<RuntimeModelSelection>& fromRequest);
  void storeSelection(const RuntimeModelSelection& selection);
  CaptureStartArguments startArguments(const ContractRequest& request, bool withCleanup);
  AgentStatus agentStatusNow();
  const AudioInputSource& microphones() const;
  AgentConnectionHub& hub() const;
  VantleUpdater& updater() const;
  AureloModelRepository& repository() const;
  ResidentLlamaServer& speechServer() const;
  ResidentLlamaServer& cleanupServer() const;

  ContractContext& context_;
  std::optional<Environment> environment_;
};

}  // namespace stenor
