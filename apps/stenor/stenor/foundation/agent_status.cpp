/*
 * Gathers the agent's status from two environment probes and two fixed word lists, and converts
 * that status and the audio input device records to and from JSON. A report starts in
 * agentStatusReport(), where buildAgentStatus() runs the probes and fills in the lists before
 * toJSON() writes the result. The probes come in as callables, so a caller can pass others than
 * the system ones. Each toJSON() and its fromJSON() spell the same keys separately, so a renamed
 * key has to change in both.
 */
#include "stenor/foundation/agent_status.h"

#include <glob.h>
#include <sys/stat.h>

#include "foundation/paths.h"

namespace stenor {
namespace {

JSONValue stringList(const std::vector<std::string>& words) {
  JSONArray out;
  for (const auto& w : words) out.emplace_back(w);
  return out;
}

// One bad element fails the whole list: ["copy", 3] throws at the 3, and the error names the key,
// not the position. An empty list is accepted and gives an empty vector.
std::vector<std::string> decodeStringList(const JSONObject& o, const char* key) {
  const JSONArray* array = decoding::require(o, key).asArray();
  if (!array) throw DecodingError(key, "it isn't a list");
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const std::string* s = item.asString();
    if (!s) throw DecodingError(key, "an element isn't a string");
    out.push_back(*s);
  }
  return out;
}

// stat() follows symbolic links, so a link to a socket counts. A path that is missing or can't be
// examined gives false.
bool isSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool hasCaptureDevice() {
  // Zeroed so that globfree() has a defined structure to work on even when glob() fails or matches
  // nothing.
  glob_t found{};
  // ALSA names capture nodes with a final "c" and playback nodes with "p": pcmC0D0c matches,
  // pcmC0D0p does not. The result is taken before globfree() releases the matches.
  const bool any = ::glob("/dev/snd/pcmC*D*c", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  ::globfree(&found);
  return any;
}

// Judges by what exists, without opening a device. With XDG_RUNTIME_DIR at /run/user/1000, a
// socket at /run/user/1000/pulse/native settles the answer and the device nodes are not looked at.
// Finding neither gives unknown, not denied, since absence says nothing about permission.
MicrophoneAuthorization probeMicrophone() {
  if (auto runtime = foundation::paths::environment("XDG_RUNTIME_DIR"))
    if (isSocket(*runtime + "/pulse/native")) return MicrophoneAuthorization::authorized;
  return hasCaptureDevice() ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::unknown;
}

// True as soon as either variable is found; no connection to the display is tried.
bool probeAccessibility() {
  return foundation::paths::environment("DISPLAY") || foundation::paths::environment("WAYLAND_DISPLAY");
}

}  // namespace

std::string microphonePermissionWord(MicrophoneAuthorization authorization) {
  switch (authorization) {
    case MicrophoneAuthorization::notDetermined: return "not-determined";
    case MicrophoneAuthorization::restricted: return "restricted";
    case MicrophoneAuthorization::denied: return "denied";
    case MicrophoneAuthorization::authorized: return "authorized";
    // Leaves the switch for the return below, which also covers a value outside the enumerators.
    // Without a default label, compilers can warn when a new enumerator has no case.
    case MicrophoneAuthorization::unknown: break;
  }
  return "unknown";
}

// Hands over the functions without calling them, so the environment is read when a status is
// built, and again for the next one.
PermissionProbes systemPermissionProbes() { return {probeMicrophone, probeAccessibility}; }

const std::vector<std::string>& agentCapabilities() {
  // Built on the first call and kept for the life of the process, so callers may hold the returned
  // reference.
  static const std::vector<std::string> words = {
      "agent-status",          "dictate-once",           "recover-last",
      "tray-preview",          "native-tray",            "native-mode-switcher",
      "native-display-placement", "native-tray-redocking", "native-tray-capture-controls",
      "desktop-client-presence", "native-permission-prompt", "native-audio-input-selection",
      "launch-agent-plist",    "install-launch-agent",   "uninstall-launch-agent",
      "validate-launch-agent", "package-manifest",       "copy",
      "paste",
  };
  return words;
}

const std::vector<std::string>& requiredNativeMethods() {
  static const std::vector<std::string> methods = {
      "getNativeAgentStatus",  "getCaptureSnapshot",     "startCapture",
      "stopCapture",           "cancelCapture",          "transcribeLatest",
      "loadLatestMeetingReview", "listAsrModels",        "listHistory",
      "getMeetingReview",      "saveMeetingReview",      "relabelMeetingSpeaker",
      "exportMeetingReview",   "listVocabulary",         "setVocabularyEntryEnabled",
      "deleteVocabularyEntry", "upsertVocabularyEntry",  "listModels",
      "setModelPreset",        "getLocalDataSummary",    "previewDelete",
      "deleteSession",         "applyAudioRetention",    "previewClearHistory",
      "clearHistory",          "configureTray",          "configureDictation",
      "readDictation",         "readAppIcon",            "getTrayPreset",
      "showCommandPalette",    "setDesktopClientState",  "requestPermissions",
      "resetAccessibilityPermission", "listDisplays",    "listAudioInputDevices",
      "setAudioInputDevice",
  };
  return methods;
}

// Sets only what is probed or listed here; the remaining fields, such as agentState and lastError,
// keep the values AgentStatus starts with.
AgentStatus buildAgentStatus(const PermissionProbes& probes) {
  AgentStatus status;
  status.microphonePermission =
      microphonePermissionWord(probes.microphone ? probes.microphone() : MicrophoneAuthorization::unknown);
  // The left side tests that a probe was supplied before it is called, so an absent one reads as
  // false.
  status.accessibilityTrusted = probes.accessibilityTrusted && probes.accessibilityTrusted();
  status.capabilities = agentCapabilities();
  status.requiredNativeMethods = requiredNativeMethods();
  return status;
}

JSONValue agentStatusReport(const PermissionProbes& probes) { return buildAgentStatus(probes).toJSON(); }

JSONValue AgentStatus::toJSON() const {
  JSONObject o{{"schemaVersion", schemaVersion},
               {"agentState", agentState},
               {"captureState", captureState},
               {"trayState", trayState},
               {"microphonePermission", microphonePermission},
               {"accessibilityTrusted", accessibilityTrusted},
               {"capabilities", stringList(capabilities)},
               {"requiredNativeMethods", stringList(requiredNativeMethods)}};
  encoding::setOptional(o, "lastError", lastError);
  return o;
}

AgentStatus AgentStatus::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "AgentStatus");
  // Values are matched to the fields by position, and several neighbours are strings, so a swapped
  // pair would still compile. Braces evaluate from left to right, so the first key that throws in
  // this order is the one reported.
  return {decoding::requireInt(o, "schemaVersion"),     decoding::requireString(o, "agentState"),
          decoding::requireString(o, "captureState"),   decoding::requireString(o, "trayState"),
          decoding::requireString(o, "microphonePermission"), decoding::requireBool(o, "accessibilityTrusted"),
          decodeStringList(o, "capabilities"),          decodeStringList(o, "requiredNativeMethods"),
          decoding::optionalString(o, "lastError")};
}

JSONValue AudioInputDevice::toJSON() const {
  return JSONObject{{"id", id}, {"name", name}, {"isDefault", isDefault}, {"isSelected", isSelected}};
}

AudioInputDevice AudioInputDevice::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "AudioInputDevice");
  // Order matters here too: id and name share a type, as do isDefault and isSelected.
  return {decoding::requireString(o, "id"), decoding::requireString(o, "name"),
          decoding::requireBool(o, "isDefault"), decoding::requireBool(o, "isSelected")};
}

JSONValue AudioInputDeviceSnapshot::toJSON() const {
  JSONArray list;
  for (const auto& d : devices) list.push_back(d.toJSON());
  JSONObject o{{"devices", std::move(list)}};
  encoding::setOptional(o, "selectedDeviceId", selectedDeviceId);
  encoding::setOptional(o, "activeDeviceId", activeDeviceId);
  encoding::setOptional(o, "warning", warning);
  encoding::setOptional(o, "unavailableReason", unavailableReason);
  return o;
}

AudioInputDeviceSnapshot AudioInputDeviceSnapshot::fromJSON(const JSONValue& value) {
  const JSONObject& o = decoding::object(value, "AudioInputDeviceSnapshot");
  const JSONArray* list = decoding::require(o, "devices").asArray();
  // Only a value of another type is refused; {"devices": []} decodes to a snapshot without
  // devices.
  if (!list) throw DecodingError("devices", "it isn't a list");
  AudioInputDeviceSnapshot s;
  // An exception from one device leaves the whole function, so the caller never gets a partly
  // filled snapshot.
  for (const auto& item : *list) s.devices.push_back(AudioInputDevice::fromJSON(item));
  s.selectedDeviceId = decoding::optionalString(o, "selectedDeviceId");
  s.activeDeviceId = decoding::optionalString(o, "activeDeviceId");
  s.warning = decoding::optionalString(o, "warning");
  s.unavailableReason = decoding::optionalString(o, "unavailableReason");
  return s;
}

}  // namespace stenor
