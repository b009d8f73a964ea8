/*
 * Reads the dictation shortcut from the desktop application's JSON state file, decides what a
 * press or release of it does, and words it for display. Loading goes from the file to parsed JSON
 * to nativeTriggerSettings, which picks one shortcut and checks it. Problems with the file or its
 * contents come back as an unreadable or unset result, mostly with a reason, and not as an
 * exception. The functions for key events and labels keep no state: the caller passes in the
 * capture mode and state each time.
 */
#include "stenor/dictation/trigger_settings.h"

#include <algorithm>
#include <array>
#include <limits>

#include "foundation/file_io.h"
#include "foundation/text_units.h"
#include "stenor/foundation/hotkey_settings.h"
#include "stenor/foundation/json_decoding.h"
#include "stenor/foundation/native_state_file.h"

namespace stenor {
namespace {

// The glyphs the desktop application writes into a stored label, and the
// names of those keys on a Linux keyboard.
struct ModifierGlyph {
  std::string_view glyph;
  std::string_view name;
};
// The order of the entries doesn't matter, as formatHotkeyLabel keeps the order in which the
// glyphs stand in the label.
constexpr std::array<ModifierGlyph, 4> kModifierGlyphs = {
    {{"⌃", "Ctrl"}, {"⌥", "Alt"}, {"⇧", "Shift"}, {"⌘", "Super"}}};

// One element that isn't a string rejects the whole array, so a shortcut is never read with some
// of its modifiers missing.
std::vector<std::string> stringArray(const JSONObject& o, std::string_view key) {
  const auto* array = decoding::require(o, key).asArray();
  if (!array) throw DecodingError(std::string(key), "it isn't an array");
  std::vector<std::string> out;
  for (const auto& element : *array) {
    const auto* text = element.asString();
    if (!text) throw DecodingError(std::string(key), "an element isn't a string");
    out.push_back(*text);
  }
  return out;
}

std::optional<std::uint32_t> optionalKeyCode(const JSONObject& o) {
  const auto value = decoding::optionalInt(o, "keyCode");
  if (!value) return std::nullopt;
  // Checked before the cast, which would wrap silently: 4294967296 would turn into key code 0 and
  // -1 into 4294967295.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
    throw DecodingError("keyCode", "it doesn't fit an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(*value);
}

std::optional<NativeTriggerHotkey> optionalHotkey(const JSONObject& o, std::string_view key) {
  const auto it = o.find(std::string(key));
  // A missing key and an explicit null both mean no shortcut. Any other value must decode, or the
  // error goes to the caller.
  if (it == o.end() || it->second.isNull()) return std::nullopt;
  return NativeTriggerHotkey::fromJSON(it->second);
}

// Every entry decodes, so that a broken entry of another mode makes the
// whole document unreadable.
std::map<std::string, NativeTriggerHotkey> modeHotkeys(const JSONObject& o) {
  std::map<std::string, NativeTriggerHotkey> out;
  const auto it = o.find("modeHotkeys");
  if (it == o.end() || it->second.isNull()) return out;
  for (const auto& [mode, value] : decoding::object(it->second, "modeHotkeys"))
    out.emplace(mode, NativeTriggerHotkey::fromJSON(value));
  return out;
}

}  // namespace

foundation::JSONValue NativeTriggerHotkey::toJSON() const {
  JSONArray names(modifiers.begin(), modifiers.end());
  JSONObject o{{"label", label}, {"modifiers", std::move(names)}};
  // The key is left out when there is no code, and optionalKeyCode reads that back as none.
  if (keyCode) o["keyCode"] = static_cast<std::int64_t>(*keyCode);
  return o;
}

NativeTriggerHotkey NativeTriggerHotkey::fromJSON(const foundation::JSONValue& value) {
  const auto& o = decoding::object(value, "hotkey");
  std::vector<std::string> modifiers = stringArray(o, "modifiers");
  // "super" in any letter case is stored as "cmd", because eventFlags has no branch for "super"
  // and would skip it. Other words are kept as they are, and toJSON later writes "cmd".
  for (auto& word : modifiers)
    if (foundation::lowercased(word) == "super") word = "cmd";
  return {decoding::requireString(o, "label"), optionalKeyCode(o), std::move(modifiers)};
}

// Works in two steps: everything is decoded inside the try, then the chosen shortcut is judged.
// Unreadable stands for a document that can't be understood, unset for one that is valid but
// offers no usable shortcut.
NativeTriggerSettingsLoad nativeTriggerSettings(const foundation::JSONValue& document) {
  std::string captureMode;
  std::optional<NativeTriggerHotkey> chosen;
  try {
    const auto& root = decoding::object(document, "trigger state");
    const std::int64_t version = decoding::requireInt(root, "version");
    const auto& settings = decoding::object(decoding::require(root, "settings"), "settings");
    captureMode = decoding::requireString(settings, "captureMode");
    const auto hotkey = optionalHotkey(settings, "hotkey");
    const auto modes = modeHotkeys(settings);
    // Compared only after the rest has decoded, so a document of another version that is also
    // malformed is reported by its decoding error.
    if (version != 1)
      return NativeTriggerSettingsLoad::unreadable("its version is " + std::to_string(version) +
                                                   ", and only version 1 is understood");
    // A "talk" entry wins even when it later proves unusable.
    const auto talk = modes.find("talk");
    chosen = talk != modes.end() ? std::optional(talk->second) : hotkey;
  } catch (const foundation::Error& error) {
    return NativeTriggerSettingsLoad::unreadable("its contents were not valid (" + error.description() + ")");
  }
  // Tested ahead of the shortcut, so an unknown capture mode makes the document unreadable even if
  // no shortcut is set.
  if (captureMode != "toggle" && captureMode != "hold")
    return NativeTriggerSettingsLoad::unreadable("its capture mode \"" + captureMode +
                                                 "\" is neither \"toggle\" nor \"hold\"");
  // Having no shortcut or no key code is an ordinary state and carries no reason, unlike the
  // missing modifier below, which is explained to the user.
  if (!chosen || !chosen->keyCode) return NativeTriggerSettingsLoad::unset();
  if (carbonModifiers(chosen->modifiers) == 0)
    return NativeTriggerSettingsLoad::unset("its shortcut " + chosen->label +
                                            " has no modifier key (\"ctrl\", \"option\", \"shift\" or \"cmd\")");
  return NativeTriggerSettingsLoad::configured({captureMode, *chosen});
}

NativeTriggerSettingsLoad loadNativeTriggerSettings(const std::optional<fs::path>& statusDir) {
  const auto url = triggerStateURL(statusDir);
  // With no path or no file there is nothing to explain, so the result has no reason. The failures
  // further down each give one.
  if (!url) return NativeTriggerSettingsLoad::unreadable();
  std::error_code ec;
  // With the error_code overload a failed check returns false instead of throwing, so it is
  // treated like a missing file.
  if (!fs::exists(*url, ec)) return NativeTriggerSettingsLoad::unreadable();
  std::string text;
  try {
    // Never moved aside: the desktop application owns it.
    text = foundation::readRegularFile(*url, NativeStateFile::kReadLimit);
  } catch (const foundation::Error& error) {
    return NativeTriggerSettingsLoad::unreadable("it could not be read (" + error.description() + ")");
  }
  try {
    // nativeTriggerSettings handles its own decoding errors, so the catch here reports what
    // parseJSON rejects.
    return nativeTriggerSettings(foundation::parseJSON(text));
  } catch (const foundation::Error& error) {
    return NativeTriggerSettingsLoad::unreadable("it is not valid JSON (" + error.description() + ")");
  }
}

// The same toggle command starts or stops a recording, depending on the state. In "hold" mode a
// press while idle starts and the release while recording stops; any mode other than "hold" acts
// on presses alone.
DictationHotkeyCommand dictationHotkeyCommand(std::string_view captureMode, bool pressed,
                                              std::string_view captureState) {
  if (captureMode == "hold") {
    if (!pressed) return captureState == "recording" ? DictationHotkeyCommand::toggle : DictationHotkeyCommand::ignore;
    // A further press during a hold must not toggle, or it would end the recording while the key
    // is still down.
    if (captureState == "recording") return DictationHotkeyCommand::ignore;
    if (captureState == "processing") return DictationHotkeyCommand::busy;
    return DictationHotkeyCommand::toggle;
  }
  if (!pressed) return DictationHotkeyCommand::ignore;
  return captureState == "processing" ? DictationHotkeyCommand::busy : DictationHotkeyCommand::toggle;
}

// Flags are combined with OR, so aliases and repeats do no harm: "Cmd" with "command" sets one
// flag. Unknown names are skipped, and a list without a known name gives 0.
std::uint64_t eventFlags(const std::vector<std::string>& modifiers) {
  std::uint64_t mask = 0;
  for (const auto& name : modifiers) {
    const std::string lower = foundation::lowercased(name);
    if (lower == "cmd" || lower == "command") mask |= kEventFlagCommand;
    else if (lower == "option" || lower == "alt") mask |= kEventFlagAlternate;
    else if (lower == "control" || lower == "ctrl") mask |= kEventFlagControl;
    else if (lower == "shift") mask |= kEventFlagShift;
  }
  return mask;
}

// Built on the first call and shared after that, so the returned reference stays valid. Keys that
// aren't listed are shown by their own name.
const std::map<std::string, std::string>& hotkeyKeyGlyphs() {
  static const std::map<std::string, std::string> glyphs = {
      {"Slash", "/"},        {"Backslash", "\\"},   {"Period", "."},      {"Comma", ","},
      {"Semicolon", ";"},    {"Quote", "'"},        {"BracketLeft", "["}, {"BracketRight", "]"},
      {"Minus", "-"},        {"Equal", "="},        {"Backquote", "`"},   {"Enter", "↩"},
      {"Tab", "⇥"},          {"Backspace", "⌫"},    {"ArrowLeft", "←"},   {"ArrowRight", "→"},
      {"ArrowUp", "↑"},      {"ArrowDown", "↓"},
  };
  return glyphs;
}

// Takes modifier glyphs off the front and translates what remains as the key. "⌃⇧ Slash" first
// gives "Ctrl+Shift+", then the space is skipped and "Slash" becomes "/", for "Ctrl+Shift+/".
std::string formatHotkeyLabel(std::string_view label) {
  std::string shown;
  std::size_t split = 0;
  // Passes over the table repeat until one finds nothing, because the glyphs may stand in another
  // order than the table: "⌘⇧" needs a second pass to reach the "⇧".
  for (bool more = true; more;) {
    more = false;
    for (const auto& modifier : kModifierGlyphs) {
      if (label.substr(split).starts_with(modifier.glyph)) {
        split += modifier.glyph.size();
        shown.append(modifier.name).append("+");
        more = true;
      }
    }
  }
  // Some labels put a space between the glyphs and the key; the "+" takes its place.
  if (split > 0) split = std::min(label.find_first_not_of(' ', split), label.size());
  // If only spaces follow the glyphs, the search returns npos and min brings it back to the
  // label's end. Without that, substr would throw for a position past the end.
  const std::string rest(label.substr(split));
  if (rest.empty() && !shown.empty()) shown.pop_back();  // modifiers only: no "+" before nothing
  const auto& glyphs = hotkeyKeyGlyphs();
  const auto found = glyphs.find(rest);
  return shown + (found != glyphs.end() ? found->second : rest);
}

std::string hotkeyRegistrationFailureMessage(std::string_view label,
                                             const std::optional<std::string>& carbonError) {
  const std::string name = label.empty() ? std::string("that shortcut") : std::string(label);
  // An unset error never equals the text, so it gets the general message, as does any other error
  // code.
  if (carbonError == "hotkey-registration-failed--9878")
    return "Another app already uses " + name + ". Choose different keys.";
  return "The system didn't let Vantle use " + name + ". Choose different keys.";
}

}  // namespace stenor
