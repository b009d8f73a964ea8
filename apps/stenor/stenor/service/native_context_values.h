#pragma once
// The small documents the contract builds from the desktop around the agent:
// the focused application and its selected text, the displays, the
// microphone list, the permission answers, the agent's own identity and the
// meter's band levels. Each call reads the desktop anew; nothing is cached
// but the identity, which is fixed for the life of the process.
//
//   JSONValue displays = nativeDisplaysValue();                // "listDisplays"
//   JSONValue mics = audioInputDeviceSnapshotValue(statusDir); // "listAudioInputDevices"
//
// Main thread only: the screens and the X connection are main-thread
// objects of their layers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stenor/dictation/audio_input_devices.h"
#include "stenor/foundation/json_value.h"

namespace stenor {

namespace fs = std::filesystem;

// The meter's levels widened to doubles, oldest band first.
JSONValue volumeBandsValue(const std::vector<float>& bands);

// `text` trimmed, cut to its first `limit` user-perceived characters; none
// when nothing is left.
std::optional<std::string> boundedFocusedText(std::string_view text, std::size_t limit);

// What the accessibility layer tells of the focused text element: its
// selected text, its whole value and the selected range in UTF-16 units.
struct FocusedElementText {
  std::optional<std::string> selectedText;
  std::optional<std::string> value;
  std::optional<std::pair<std::int64_t, std::int64_t>> selectedRange;  // location, length
};

// The selection the user sees: the selected text when it holds more than
// white space, else the range of the value (at most 4,000 characters).
std::optional<std::string> selectedTextFromElement(const FocusedElementText& element);

// The application in front of the user.
struct FrontmostApplication {
  int pid = 0;
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
};

// Where the focused context comes from; the real one asks the X server and
// the accessibility bus.
struct FocusedContextSource {
  std::function<std::optional<FrontmostApplication>()> frontmostApplication;
  std::function<bool()> accessibilityTrusted;
  // The focused element of that process's user interface, or none.
  std::function<std::optional<FocusedElementText>(int pid)> focusedElement;
};
FocusedContextSource systemFocusedContextSource();

// {"appName", "bundleIdentifier", "selectedText", "accessibilityTrusted"},
// or null when no application is in front.
JSONValue focusedContextValue(const FocusedContextSource& source = systemFocusedContextSource());

// One object per monitor: {"id", "name", "isMain", "frame": {x, y, width, height}}.
JSONValue nativeDisplaysValue();

// {"devices", "selectedDeviceId", "activeDeviceId", "warning",
// "unavailableReason"}, absent values as null.
JSONValue audioInputDeviceSnapshotValue(const std::optional<fs::path>& statusDir,
                                        const AudioInputSource& source = systemAudioInputSource());

// Linux shows no permission prompts; the answers are the probes': the
// microphone word and whether text can be inserted.
std::pair<std::string, bool> promptForNativePermissions();

// The running agent as the desktop application sees it.
struct AgentIdentity {
  std::int32_t pid = 0;
  std::string executable;
  std::optional<std::string> version;  // CFBundleShortVersionString
  std::optional<std::string> build;    // CFBundleVersion
};
// Each bundle key is taken only when it holds a text.
AgentIdentity agentIdentity(std::int32_t pid, const std::string& executable, const std::optional<JSONObject>& info);
// This process, computed once on first use; the service asks for it at start-up.
const AgentIdentity& launchedAgentIdentity();
JSONValue jsonValue(const AgentIdentity& identity);

}  // namespace stenor
