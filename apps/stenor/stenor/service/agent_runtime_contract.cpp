/*
 * Bridges the contract's value types and the agent's runtime state wherever a plain field read is
 * not enough. Readings turn an empty slot in the state into nullopt before touching what it holds,
 * the two capture starts repack the contract's arguments into the state's own request, and the two
 * setters write several related fields in one call. Nothing is cached here, so each reading shows
 * the state as it is at that call.
 */
#include "stenor/service/agent_runtime_contract.h"

namespace stenor {

std::optional<JSONValue> AgentRuntimeContract::hotkeyHealth() const {
  // The member is a callable that may be unset, so it is tested before it is called.
  if (!state_.hotkeyHealth) return std::nullopt;
  return state_.hotkeyHealth();
}

std::optional<JSONValue> AgentRuntimeContract::receipt() const {
  if (!state_.receipt) return std::nullopt;
  return state_.receipt->json();
}

std::optional<std::int64_t> AgentRuntimeContract::receiptId() const {
  if (!state_.receipt) return std::nullopt;
  return state_.receipt->id;
}

std::optional<LiveCaptureView> AgentRuntimeContract::liveCapture() const {
  // The shared pointer keeps the capture alive across the three reads below. A dictation takes
  // precedence: the meeting is looked at only when no dictation is active, and an active session
  // without a capture gives nullopt, just as no session does.
  std::shared_ptr<RuntimeCapture> capture;
  if (state_.activeLiveDictation) capture = state_.activeLiveDictation->capture;
  else if (state_.activeLiveMeeting) capture = state_.activeLiveMeeting->capture;
  if (!capture) return std::nullopt;
  return LiveCaptureView{.liveRunning = capture->liveRunning(),
                         .capturedFrameCount = capture->frameCount(),
                         .activeInputId = capture->activeInputId()};
}

JSONValue AgentRuntimeContract::startDictation(const CaptureStartArguments& a, const std::string& mode) {
  return state_.startDictation({.commandTemplate = a.commandTemplate,
                                .asrModelId = a.asrModelId,
                                .asrRuntimeId = a.asrRuntimeId,
                                .asrFamily = a.asrFamily,
                                .asrArtifactPath = a.asrArtifactPath,
                                .cleanupCommandTemplate = a.cleanupCommandTemplate,
                                .cleanupModelId = a.cleanupModelId,
                                .mode = mode,
                                .storeDB = a.storeDB,
                                .statusDir = a.statusDir});
}

JSONValue AgentRuntimeContract::startMeeting(const CaptureStartArguments& a, const std::optional<std::string>& title) {
  // The cleanup command and cleanup model in the arguments are not passed on; a meeting takes a
  // title where a dictation takes a mode.
  return state_.startMeeting({.commandTemplate = a.commandTemplate,
                              .asrModelId = a.asrModelId,
                              .asrRuntimeId = a.asrRuntimeId,
                              .asrFamily = a.asrFamily,
                              .asrArtifactPath = a.asrArtifactPath,
                              .title = title,
                              .storeDB = a.storeDB,
                              .statusDir = a.statusDir});
}

void AgentRuntimeContract::setSelectedAsrModel(const std::optional<std::string>& modelId,
                                               const std::optional<std::string>& runtimeId,
                                               const std::optional<std::string>& family) {
  // All three are replaced together, and nullopt clears a field, so no runtime or family from the
  // previous model stays beside a new model id.
  state_.selectedAsrModelId = modelId;
  state_.selectedAsrRuntimeId = runtimeId;
  state_.selectedAsrFamily = family;
}

void AgentRuntimeContract::holdRecoveredText(const std::string& text, const JSONValue& result) {
  state_.latestText = text;
  state_.latestResult = result;
  state_.trayState = "recoverable";
}

}  // namespace stenor
