/*
 * Turns the state of the desktop and of this process into the JSON values that the contract sends.
 * The focused context is put together in steps: a source names the application in front, the
 * accessibility answer decides whether its focused element is asked for, and the selection found
 * there is trimmed and bounded. The source is a set of functions, so focusedContextValue() works
 * the same with the real desktop or with substitutes. Missing facts mostly become null or an empty
 * list instead of an error.
 */
#include "stenor/service/native_context_values.h"

#include <unistd.h>

#include <cmath>

#include <unicode/unistr.h>

#include "appkit/screens.h"
#include "appkit/toolkit.h"
#include "foundation/text_trimming.h"
#include "foundation/text_units.h"
#include "input/atspi_focus.h"
#include "input/input_error.h"
#include "input/x11_desktop.h"
#include "service/main_bundle.h"
#include "stenor/foundation/agent_status.h"
#include "update/bundle_information.h"

namespace stenor {
namespace {

constexpr std::size_t kFocusedTextLimit = 4000;

// The UTF-16 units [location, location + length) of `text`, clipped to its end.
std::optional<std::string> utf16Range(const std::string& text, std::int64_t location, std::int64_t length) {
  // The range counts UTF-16 units while `text` is UTF-8, so the cut is made on a converted copy. A
  // character outside the basic plane takes two units: in "a", U+1F600, "b" the letter b is at
  // location 3.
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
  if (length <= 0 || location < 0 || location > units.length()) return std::nullopt;
  // Subtracting from the end avoids the overflow that location + length could cause, and brings
  // the count into range before the narrowing casts. With 10 units, location 7 and length 100 the
  // count is 3. A location right at the end gives an empty piece, which boundedFocusedText() later
  // turns into none.
  const std::int64_t count = std::min<std::int64_t>(length, units.length() - location);
  std::string piece;
  units.tempSubString(static_cast<int32_t>(location), static_cast<int32_t>(count)).toUTF8String(piece);
  return piece;
}

std::optional<FrontmostApplication> x11FrontmostApplication() {
  try {
    input::X11Desktop desktop;
    auto pid = desktop.frontmostProcessID();
    if (!pid) return std::nullopt;
    FrontmostApplication app{.pid = *pid};
    for (const auto& running : desktop.runningApplications())
      if (running.pid == *pid) {
        app.localizedName = running.localizedName;
        app.bundleIdentifier = running.bundleIdentifier;
      }
    // Covers both a process missing from the list and one listed without a name. If this finds
    // nothing either, focusedContextValue() falls back to "Unknown app".
    if (!app.localizedName) app.localizedName = input::processCommandName(*pid);
    return app;
  } catch (const input::InputError&) {
    return std::nullopt;  // no display: nothing is in front
  }
}

JSONValue frameValue(const foundation::CGRect& frame) {
  // Fractions are cut toward zero, not rounded down: 10.9 becomes 10 and -1.7 becomes -1.
  auto whole = [](double v) { return static_cast<std::int64_t>(std::trunc(v)); };
  return JSONObject{{"x", whole(frame.minX())},
                    {"y", whole(frame.minY())},
                    {"width", whole(frame.width())},
                    {"height", whole(frame.height())}};
}

}  // namespace

JSONValue volumeBandsValue(const std::vector<float>& bands) {
  JSONArray values;
  for (float band : bands) values.emplace_back(static_cast<double>(band));
  return values;
}

std::optional<std::string> boundedFocusedText(std::string_view text, std::size_t limit) {
  // Trimming comes before the cut, so leading blanks do not use up the limit. The result is not
  // trimmed again and may end in white space where the cut fell.
  const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  return foundation::graphemePrefix(trimmed, limit);
}

std::optional<std::string> selectedTextFromElement(const FocusedElementText& element) {
  // A selected text of nothing but white space comes back as none and falls through to the value
  // and its range.
  if (element.selectedText)
    if (auto text = boundedFocusedText(*element.selectedText, kFocusedTextLimit)) return text;
  if (!element.value || !element.selectedRange) return std::nullopt;
  auto piece = utf16Range(*element.value, element.selectedRange->first, element.selectedRange->second);
  if (!piece) return std::nullopt;
  return boundedFocusedText(*piece, kFocusedTextLimit);
}

FocusedContextSource systemFocusedContextSource() {
  return {
      .frontmostApplication = x11FrontmostApplication,
      .accessibilityTrusted = [] { return systemPermissionProbes().accessibilityTrusted(); },
      .focusedElement = [](int pid) -> std::optional<FocusedElementText> {
        auto focused = input::atspiFocusedText(pid);
        if (!focused) return std::nullopt;
        // The value and the range stay empty, so with this source a selection comes from the
        // selected text alone.
        return FocusedElementText{.selectedText = focused->selectedText};
      },
  };
}

JSONValue focusedContextValue(const FocusedContextSource& source) {
  auto app = source.frontmostApplication();
  if (!app) return nullptr;
  const bool trusted = source.accessibilityTrusted();
  std::optional<std::string> selected;
  // Without accessibility access the focused element is not asked for; the answer still names the
  // application and gives a null selection.
  if (trusted)
    if (auto element = source.focusedElement(app->pid)) selected = selectedTextFromElement(*element);
  return JSONObject{{"appName", app->localizedName.value_or("Unknown app")},
                    {"bundleIdentifier", orNull(app->bundleIdentifier)},
                    {"selectedText", orNull(selected)},
                    {"accessibilityTrusted", trusted}};
}

JSONValue nativeDisplaysValue() {
  JSONArray displays;
  // The toolkit has to be up before the screens are asked for; if it cannot start, the answer is
  // an empty list.
  if (!appkit::ensureToolkit()) return displays;
  const auto main = appkit::mainScreen();
  for (const auto& screen : appkit::listScreens())
    displays.emplace_back(JSONObject{{"id", screen.number ? std::to_string(screen.number) : std::string()},
                                     {"name", screen.name},
                                     {"isMain", main && main->number == screen.number},
                                     {"frame", frameValue(screen.frame)}});
  return displays;
}

JSONValue audioInputDeviceSnapshotValue(const std::optional<fs::path>& statusDir, const AudioInputSource& source) {
  // The list and both ids come from one snapshot, so they describe the same moment.
  const AudioInputDeviceSnapshot snapshot = microphone::resolveAudioInput(statusDir, source).snapshot();
  JSONArray devices;
  for (const auto& device : snapshot.devices) devices.push_back(device.toJSON());
  return JSONObject{{"devices", devices},
                    {"selectedDeviceId", orNull(snapshot.selectedDeviceId)},
                    {"activeDeviceId", orNull(snapshot.activeDeviceId)},
                    {"warning", orNull(snapshot.warning)},
                    {"unavailableReason", orNull(snapshot.unavailableReason)}};
}

std::pair<std::string, bool> promptForNativePermissions() {
  const PermissionProbes probes = systemPermissionProbes();
  return {microphonePermissionWord(probes.microphone()), probes.accessibilityTrusted()};
}

AgentIdentity agentIdentity(std::int32_t pid, const std::string& executable, const std::optional<JSONObject>& info) {
  // No info, a missing key and a value that is not a text all give none, which jsonValue() sends
  // as null.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!info) return std::nullopt;
    auto it = info->find(key);
    if (it == info->end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
  };
  return {.pid = pid, .executable = executable, .version = text("CFBundleShortVersionString"), .build = text("CFBundleVersion")};
}

const AgentIdentity& launchedAgentIdentity() {
  // The static's initializer runs once, even if several threads arrive together, and callers share
  // the result by reference. The pid is the one at that first call, so a child forked later would
  // still see its parent's.
  static const AgentIdentity identity = [] {
    const service::MainBundle bundle = service::mainBundle();
    std::optional<JSONObject> info;
    // Bundle information is read only when the bundle's path ends in ".app"; run from elsewhere,
    // the agent reports its pid and executable with a null version and build.
    if (bundle.url.extension() == ".app") info = update::bundleInformation(bundle.url).info;
    return agentIdentity(getpid(), bundle.executable.string(), info);
  }();
  return identity;
}

JSONValue jsonValue(const AgentIdentity& identity) {
  return JSONObject{{"pid", static_cast<std::int64_t>(identity.pid)},
                    {"executable", identity.executable},
                    {"version", orNull(identity.version)},
                    {"build", orNull(identity.build)}};
}

}  // namespace stenor
