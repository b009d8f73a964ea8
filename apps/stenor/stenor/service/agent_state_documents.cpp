/*
 * Turns an AgentStatus, the runtime's getters and a fresh microphone lookup into two JSON objects.
 * Both report the first error present in a fixed order, but the orders differ: the hot-key error
 * counts only in the agent-state object. That object also derives its state from the capture state
 * and the microphone warning, while the snapshot passes the capture state through. The snapshot
 * refreshes the live partial text before it reads the runtime, and answers from the status and
 * fixed defaults when there is no runtime.
 */
#include "stenor/service/agent_state_documents.h"

#include <algorithm>

#include "stenor/foundation/native_state_file.h"
#include "stenor/service/native_context_values.h"

namespace stenor {
namespace {

// Nine silent bands, as a capture keeps them before it hears anything.
const std::vector<float> kSilentBands(9, 0.0f);

JSONValue strings(const std::vector<std::string>& texts) { return JSONArray(texts.begin(), texts.end()); }

template <typename... Texts>
std::optional<std::string> firstPresent(const Texts&... texts) {
  // The fold runs left to right and keeps the first argument that holds a value, so argument order
  // is priority: (nullopt, "a", "b") gives "a". An empty string that is present still counts as
  // found.
  std::optional<std::string> found;
  ((found = found ? found : texts), ...);
  return found;
}

std::int64_t elapsedSeconds(const ContractRuntime& runtime, std::chrono::system_clock::time_point now) {
  const auto started = runtime.startedAt();
  if (!started || runtime.captureState() != "recording") return 0;
  // The cast drops the fraction: 12.9 seconds gives 12. The system clock can be set back during a
  // recording, which would make the difference negative, so the next line holds it at 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
  return seconds > 0 ? seconds : 0;
}

}  // namespace

std::string liveAsrState(const ContractRuntime& runtime) {
  const auto capture = runtime.liveCapture();
  if (!capture || capture->liveRunning) return "idle";
  return "stopped";
}

JSONValue jsonValue(const AgentStatus& status, const ContractRuntime& runtime, const AudioInputSource& microphones) {
  // Looked up once and used for both the state and lastError, so the two agree within one
  // document.
  const auto warning = microphone::resolveAudioInput(runtime.statusDirectory(), microphones).snapshot().warning;
  const std::string capture = runtime.captureState();
  std::string state = status.agentState;
  // A running capture outranks the warning: recording on a fallback microphone reads "recording",
  // with the warning still in lastError. Other capture states, such as "failed", don't replace the
  // agent's own state.
  if (capture == "recording" || capture == "processing") state = capture;
  else if (warning) state = "blocked";
  // Depends on the capability alone, so the "capture" field can say "ready" while the warning
  // makes the state "blocked".
  const bool canDictate =
      std::find(status.capabilities.begin(), status.capabilities.end(), "dictate-once") != status.capabilities.end();
  return JSONObject{
      {"schemaVersion", status.schemaVersion},
      {"state", state},
      {"agent", "Vantle Stenor"},
      {"agentState", state},
      {"captureState", capture},
      {"trayState", runtime.trayState()},
      {"audioLevel", runtime.audioLevel()},
      {"hotkey", runtime.hotkeyState()},
      {"hotkeyHealth", orNull(runtime.hotkeyHealth())},
      {"capture", canDictate ? "ready" : "blocked"},
      {"insertion", status.accessibilityTrusted ? "ready" : "needs-accessibility"},
      {"source", "local-bridge"},
      {"microphonePermission", status.microphonePermission},
      {"accessibilityTrusted", status.accessibilityTrusted},
      {"capabilities", strings(status.capabilities)},
      {"requiredNativeMethods", strings(status.requiredNativeMethods)},
      {"outcome", orNull(runtime.receipt())},
      {"identity", jsonValue(launchedAgentIdentity())},
      {"lastError", orNull(firstPresent(runtime.lastError(), warning, runtime.hotkeyError(), status.lastError))},
      {"stateNotices", strings(NativeStateNotices::shared().messages())},
  };
}

JSONValue captureSnapshotValue(const AgentStatus& status, ContractRuntime* runtime,
                               const AudioInputSource& microphones, std::chrono::system_clock::time_point now) {
  auto microphoneWarning = [&](const std::optional<fs::path>& statusDir) {
    return microphone::resolveAudioInput(statusDir, microphones).snapshot().warning;
  };
  // No runtime means no status directory either, so the microphone is resolved with nullopt. Keep
  // the keys here in step with the object below: readers get the same 20 in both cases.
  if (!runtime) {
    return JSONObject{
        {"state", status.captureState},  {"trayState", status.trayState},     {"kind", "dictation"},
        {"sessionId", nullptr},          {"elapsedSeconds", 0},               {"level", 0},
        {"volumeBands", volumeBandsValue(kSilentBands)},                      {"pipelineStage", "ready"},
        {"visualizerState", "idle"},     {"selectedModelId", nullptr},        {"selectedRuntimeId", nullptr},
        {"selectedModelFamily", nullptr}, {"liveAsrState", "idle"},           {"latestResult", nullptr},
        {"latestText", nullptr},         {"latestReview", nullptr},
        {"lastError", orNull(firstPresent(microphoneWarning(std::nullopt), status.lastError))},
        {"outcome", nullptr},            {"hudPlacement", nullptr},           {"captureWarning", nullptr},
    };
  }
  ContractRuntime& r = *runtime;
  // Must come before the getters below, so that text it brings up to date is in this same
  // snapshot.
  r.refreshLivePartial();
  std::optional<std::string> lastError = r.lastError();
  // The outer test matters: firstPresent's arguments are evaluated before it runs, so without the
  // test the microphone would be looked up even when the runtime already has an error.
  if (!lastError) lastError = firstPresent(microphoneWarning(r.statusDirectory()), status.lastError);
  // Stays null unless the runtime reports a mode; the other two placement values are not sent
  // without one.
  JSONValue placement = nullptr;
  if (auto mode = r.hudPlacement())
    placement = JSONObject{{"mode", *mode}, {"vertical", r.hudVertical()}, {"notchAvailable", r.notchAvailable()}};
  const std::string capture = r.captureState();
  return JSONObject{
      {"state", capture},
      {"trayState", r.trayState()},
      {"kind", r.sessionKind()},
      {"sessionId", orNull(r.sessionId())},
      {"elapsedSeconds", elapsedSeconds(r, now)},
      {"level", r.audioLevel()},
      {"volumeBands", volumeBandsValue(r.volumeBands())},
      {"pipelineStage", r.pipelineStage()},
      {"visualizerState", capture == "recording" ? "listening" : "idle"},
      {"selectedModelId", orNull(r.selectedAsrModelId())},
      {"selectedRuntimeId", orNull(r.selectedAsrRuntimeId())},
      {"selectedModelFamily", orNull(r.selectedAsrFamily())},
      {"liveAsrState", liveAsrState(r)},
      {"latestResult", orNull(r.latestResult())},
      {"latestText", orNull(r.latestText())},
      {"latestReview", orNull(r.latestReview())},
      {"lastError", orNull(lastError)},
      {"outcome", orNull(r.receipt())},
      {"hudPlacement", placement},
      {"captureWarning", orNull(r.captureWarning())},
  };
}

}  // namespace stenor
