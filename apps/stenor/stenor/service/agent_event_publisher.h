#pragma once
// AgentEventPublisher: once per pass of the service loop, compares the live
// state with what it last pushed and pushes what changed to every
// subscriber through the connection hub:
//
//   "state"         the state-event value, when the 19-value fingerprint changes
//   "audioDevices"  the microphone list, sampled at most once a second
//   "updates"       the update status, when it changes
//   "result"        the latest result, when a new one is set
//   "meter"         the meter, at most 30 times a second while recording
//
// Nothing is built for nobody: without subscribers a tick only keeps the
// live partial text of a recording fresh. Permissions and the microphone's
// fallback warning enter the fingerprint from the slow sample, so their
// changes show within about a second.
//
// Main thread only.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "stenor/dictation/audio_input_devices.h"
#include "stenor/foundation/agent_status.h"
#include "stenor/foundation/json_value.h"
#include "stenor/service/agent_connection_hub.h"
#include "stenor/service/contract_runtime.h"

namespace stenor {

// The values whose change makes a "state" event.
struct StateFingerprint {
  std::string captureState;
  std::string trayState;
  std::string pipelineStage;
  std::optional<std::string> sessionId;
  std::string sessionKind;
  std::optional<std::string> lastError;
  std::string hotkeyState;
  std::optional<std::string> hotkeyError;
  std::optional<std::string> selectedModelId;
  std::string liveAsrState;
  std::optional<std::string> latestText;
  std::string microphonePermission;
  bool accessibilityTrusted = false;
  std::optional<std::string> inputWarning;
  std::optional<std::int64_t> receiptId;
  std::optional<std::string> hudPlacement;
  bool hudVertical = false;
  bool notchAvailable = false;
  std::optional<std::string> captureWarning;

  friend bool operator==(const StateFingerprint&, const StateFingerprint&) = default;
};

// The methods whose success the service announces with a "settings" event
// ({"method": the name}), so clients reload what they show of the settings.
const std::set<std::string, std::less<>>& settingsChangingMethods();

// {"status": the agent-state document, "capture": the capture snapshot
// without "volumeBands" and "latestReview"}; also the first answer to
// "subscribe".
JSONValue stateEventValue(ContractRuntime& runtime, const AgentStatus& status = buildAgentStatus(),
                          const AudioInputSource& microphones = systemAudioInputSource());

// Where the publisher samples what is not the runtime state's.
struct AgentEventProviders {
  // The microphone word and whether text can be inserted; never prompts.
  // The system's probes when empty.
  std::function<std::pair<std::string, bool>()> probePermissions;
  // The update status; the shared updater's when empty.
  std::function<JSONValue()> readUpdates;
  const AudioInputSource* microphones = nullptr;  // the system's when null; not owned
  // The static status for each state event; buildAgentStatus() when empty.
  std::function<AgentStatus()> agentStatus;
};

class AgentEventPublisher {
 public:
  using Time = std::chrono::system_clock::time_point;

  static constexpr std::chrono::duration<double> kMeterInterval{1.0 / 30};
  static constexpr std::chrono::seconds kSlowSampleInterval{1};

  explicit AgentEventPublisher(AgentConnectionHub& hub, AgentEventProviders providers = {});

  void tick(ContractRuntime& runtime, Time now);
  // Forgets what was pushed: the next tick pushes "audioDevices", "state"
  // and "updates" to every subscriber again (a result is not repeated).
  void resetBaseline();

 private:
  void slowSample(ContractRuntime& runtime, Time now);
  StateFingerprint fingerprint(const ContractRuntime& runtime) const;
  JSONValue meterValue(const ContractRuntime& runtime) const;

  AgentConnectionHub& hub_;
  AgentEventProviders providers_;
  std::optional<StateFingerprint> lastFingerprint_;
  std::optional<JSONValue> lastResult_;
  std::optional<JSONValue> lastDevices_;
  std::optional<JSONValue> lastUpdates_;
  std::optional<Time> lastMeterAt_;       // absent: the distant past
  std::optional<Time> lastSlowSampleAt_;
  std::pair<std::string, bool> permissions_{"unknown", false};
  std::optional<std::string> inputWarning_;
};

}  // namespace stenor
