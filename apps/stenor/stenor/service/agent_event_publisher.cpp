/*
 * Turns polled state into pushed events: tick() samples each value, compares it with the copy kept
 * from the last push, and publishes through the hub only on a difference. The slow sample runs
 * ahead of the fingerprint because it stores the permissions and input warning that the
 * fingerprint reads. An absent stored copy differs from every real value, so the first tick with a
 * subscriber pushes the baseline, and resetBaseline() repeats that by clearing the copies.
 */
#include "stenor/service/agent_event_publisher.h"

#include "stenor/service/agent_state_documents.h"
#include "stenor/service/native_context_values.h"
#include "stenor/update/vantle_updater.h"

namespace stenor {
namespace {

// A missing last time is due at once, and the bound is inclusive: for the meter's 33.3 ms, 20 ms
// gives false and 34 ms gives true.
bool due(const std::optional<AgentEventPublisher::Time>& last, AgentEventPublisher::Time now,
         std::chrono::duration<double> interval) {
  return !last || now - *last >= interval;
}

}  // namespace

const std::set<std::string, std::less<>>& settingsChangingMethods() {
  // The transparent comparator allows lookups by string view or literal without building a
  // std::string.
  static const std::set<std::string, std::less<>> methods = {
      "configureDictation",      "configureTray",          "configureDictationRuntime", "setAudioInputDevice",
      "setModelPreset",          "upsertVocabularyEntry",  "setVocabularyEntryEnabled", "deleteVocabularyEntry",
      "configureHUDAppearance",  "importHUDAsset",         "removeHUDAsset",
  };
  return methods;
}

JSONValue stateEventValue(ContractRuntime& runtime, const AgentStatus& status, const AudioInputSource& microphones) {
  JSONValue capture = captureSnapshotValue(status, &runtime, microphones);
  // Needs the snapshot to be a JSON object. The volume bands go out in "meter" events instead, and
  // a change in them alone makes no state event.
  JSONObject trimmed = *capture.asObject();
  trimmed.erase("volumeBands");
  trimmed.erase("latestReview");
  return JSONObject{{"status", jsonValue(status, runtime, microphones)}, {"capture", trimmed}};
}

AgentEventPublisher::AgentEventPublisher(AgentConnectionHub& hub, AgentEventProviders providers)
    : hub_(hub), providers_(std::move(providers)) {
  // Filling the empty providers once lets tick() and slowSample() call them unchecked.
  if (!providers_.probePermissions) providers_.probePermissions = promptForNativePermissions;
  if (!providers_.readUpdates) providers_.readUpdates = [] { return VantleUpdater::shared().status().jsonValue(); };
  if (!providers_.microphones) providers_.microphones = &systemAudioInputSource();
  if (!providers_.agentStatus) providers_.agentStatus = [] { return buildAgentStatus(); };
}

void AgentEventPublisher::tick(ContractRuntime& runtime, Time now) {
  // Decided once, so the refresh here and the meter event at the end of the tick agree.
  const bool meterDue = runtime.captureState() == "recording" && due(lastMeterAt_, now, kMeterInterval);
  if (meterDue) runtime.refreshLivePartial();
  if (!hub_.hasConnections()) return;

  if (due(lastSlowSampleAt_, now, kSlowSampleInterval)) slowSample(runtime, now);

  StateFingerprint current = fingerprint(runtime);
  if (current != lastFingerprint_) {
    lastFingerprint_ = std::move(current);
    // The agent status is built only after the fingerprint has changed, not on each tick.
    hub_.publish("state", stateEventValue(runtime, providers_.agentStatus(), *providers_.microphones));
  }

  JSONValue updates = providers_.readUpdates();
  if (updates != lastUpdates_) {
    lastUpdates_ = updates;
    hub_.publish("updates", updates);
  }

  std::optional<JSONValue> result = runtime.latestResult();
  if (result != lastResult_) {
    // An absent result is remembered but not published, so the same result set again after a clear
    // counts as new.
    lastResult_ = result;
    if (result)
      hub_.publish("result", JSONObject{{"result", *result},
                                        {"latestText", orNull(runtime.latestText())},
                                        {"sessionId", orNull(runtime.sessionId())},
                                        {"kind", runtime.sessionKind()}});
  }

  if (meterDue) {
    // Advances only when a meter is published. Without subscribers it stays put, so once due,
    // every recording tick refreshes the live partial.
    lastMeterAt_ = now;
    hub_.publish("meter", meterValue(runtime));
  }
}

void AgentEventPublisher::slowSample(ContractRuntime& runtime, Time now) {
  lastSlowSampleAt_ = now;
  permissions_ = providers_.probePermissions();
  const AudioInputResolution resolution = microphone::resolveAudioInput(runtime.statusDirectory(), *providers_.microphones);
  inputWarning_ = resolution.warning;
  JSONValue devices = audioInputDeviceSnapshotValue(runtime.statusDirectory(), *providers_.microphones);
  if (devices != lastDevices_) {
    lastDevices_ = devices;
    hub_.publish("audioDevices", devices);
  }
}

// Designated initializers must follow the member order of StateFingerprint.
StateFingerprint AgentEventPublisher::fingerprint(const ContractRuntime& r) const {
  return {
      .captureState = r.captureState(),
      .trayState = r.trayState(),
      .pipelineStage = r.pipelineStage(),
      .sessionId = r.sessionId(),
      .sessionKind = r.sessionKind(),
      .lastError = r.lastError(),
      .hotkeyState = r.hotkeyState(),
      .hotkeyError = r.hotkeyError(),
      .selectedModelId = r.selectedAsrModelId(),
      .liveAsrState = liveAsrState(r),
      .latestText = r.latestText(),
      .microphonePermission = permissions_.first,
      .accessibilityTrusted = permissions_.second,
      .inputWarning = inputWarning_,
      .receiptId = r.receiptId(),
      .hudPlacement = r.hudPlacement(),
      .hudVertical = r.hudVertical(),
      .notchAvailable = r.notchAvailable(),
      .captureWarning = r.captureWarning(),
  };
}

JSONValue AgentEventPublisher::meterValue(const ContractRuntime& runtime) const {
  const auto capture = runtime.liveCapture();
  return JSONObject{{"volumeBands", volumeBandsValue(runtime.volumeBands())},
                    {"level", runtime.audioLevel()},
                    {"pipelineStage", runtime.pipelineStage()},
                    {"capturedFrameCount", capture ? capture->capturedFrameCount : 0}};
}

// Clearing the sample time matters as much as clearing the devices, which are compared only inside
// slowSample() and would otherwise wait up to a second.
void AgentEventPublisher::resetBaseline() {
  lastFingerprint_.reset();
  lastDevices_.reset();
  lastUpdates_.reset();
  lastSlowSampleAt_.reset();
}

}  // namespace stenor
