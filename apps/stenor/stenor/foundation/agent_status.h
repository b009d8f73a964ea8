#pragma once
// The records the agent shows to the outside: AgentStatus, its
// self-description for the desktop application and the agent-status
// command, and the microphone records AudioInputDevice and
// AudioInputDeviceSnapshot. Plain values; safe to share.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "stenor/foundation/json_decoding.h"

namespace stenor {

struct AgentStatus {
  std::int64_t schemaVersion = 1;
  std::string agentState = "ready";
  std::string captureState = "idle";
  std::string trayState = "ready";
  std::string microphonePermission = "unknown";
  bool accessibilityTrusted = false;
  std::vector<std::string> capabilities;
  std::vector<std::string> requiredNativeMethods;
  std::optional<std::string> lastError = std::nullopt;  // left out when absent

  JSONValue toJSON() const;
  static AgentStatus fromJSON(const JSONValue& value);  // throws DecodingError
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// The system's audio-capture authorisation, as far as it can be told without
// prompting.
enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized, unknown };

// "not-determined", "restricted", "denied", "authorized" or "unknown".
std::string microphonePermissionWord(MicrophoneAuthorization authorization);

// The two questions buildAgentStatus asks the system each time. The
// microphone and insertion code install their own answers; the defaults
// below stand in until they do.
struct PermissionProbes {
  std::function<MicrophoneAuthorization()> microphone;
  std::function<bool()> accessibilityTrusted;
};

// Linux has no capture prompt: capture is authorised when a sound server's
// socket or a capture device node is there, else unknown. Accessibility is
// trusted when a display to insert text into is named (DISPLAY or
// WAYLAND_DISPLAY).
PermissionProbes systemPermissionProbes();

// The capability words and contract method names the agent advertises.
const std::vector<std::string>& agentCapabilities();
const std::vector<std::string>& requiredNativeMethods();

// A fresh status; asks both probes anew on every call, nothing cached.
AgentStatus buildAgentStatus(const PermissionProbes& probes = systemPermissionProbes());

// The agent-status report as the agent-status command prints it.
JSONValue agentStatusReport(const PermissionProbes& probes = systemPermissionProbes());

// One microphone; all four keys are required when reading.
struct AudioInputDevice {
  std::string id;
  std::string name;
  bool isDefault = false;
  bool isSelected = false;

  JSONValue toJSON() const;
  static AudioInputDevice fromJSON(const JSONValue& value);
  friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

// The microphone list; only `devices` is required, the rest is left out
// when absent.
struct AudioInputDeviceSnapshot {
  std::vector<AudioInputDevice> devices = {};
  std::optional<std::string> selectedDeviceId = std::nullopt;
  std::optional<std::string> activeDeviceId = std::nullopt;
  std::optional<std::string> warning = std::nullopt;
  std::optional<std::string> unavailableReason = std::nullopt;

  JSONValue toJSON() const;
  static AudioInputDeviceSnapshot fromJSON(const JSONValue& value);
  friend bool operator==(const AudioInputDeviceSnapshot&, const AudioInputDeviceSnapshot&) = default;
};

}  // namespace stenor
