#pragma once
// The dictation shortcut as the desktop application stores it in
// "trigger-state.json", and the small pure functions the hot-key machinery
// shares: the press/release decision, event-flag masks, display labels and
// the text for a shortcut that could not be registered.
//
// Everything here is free of shared state and safe from any thread; the
// loader does one blocking file read per call (the agent calls it on the
// main thread) and never throws.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"

namespace stenor {

namespace fs = std::filesystem;

// One shortcut: its display label, the virtual key code of its
// non-modifier key and its modifier names ("cmd", "option", "ctrl", ...).
// "super", the Linux name of the cmd key, is read as "cmd", so what the agent
// writes back keeps the format's own words.
struct NativeTriggerHotkey {
  std::string label;
  std::optional<std::uint32_t> keyCode;
  std::vector<std::string> modifiers;

  friend bool operator==(const NativeTriggerHotkey&, const NativeTriggerHotkey&) = default;

  // "keyCode" is left out when absent.
  foundation::JSONValue toJSON() const;
  // Throws DecodingError: "label" and "modifiers" are required, "keyCode"
  // must be an integer in 0...4294967295 when present.
  static NativeTriggerHotkey fromJSON(const foundation::JSONValue& value);
};

// A usable shortcut: "toggle" or "hold", and a hot key with a key code and
// at least one recognised modifier (when produced by the loader).
struct NativeTriggerSettings {
  std::string captureMode;
  NativeTriggerHotkey hotkey;

  friend bool operator==(const NativeTriggerSettings&, const NativeTriggerSettings&) = default;
};

// The three outcomes of reading "trigger-state.json".
struct NativeTriggerSettingsLoad {
  enum class Kind { configured, unset, unreadable };
  Kind kind = Kind::unreadable;
  std::optional<NativeTriggerSettings> settings;  // set exactly for `configured`
  // What is wrong with a document that is there but cannot be used, for the
  // user ("its capture mode ... is neither ..."); absent for a missing file,
  // a usable shortcut and a document that names none. Not part of equality:
  // it explains the outcome.
  std::optional<std::string> problem;

  static NativeTriggerSettingsLoad configured(NativeTriggerSettings settings) {
    return {Kind::configured, std::move(settings), std::nullopt};
  }
  static NativeTriggerSettingsLoad unset(std::optional<std::string> problem = std::nullopt) {
    return {Kind::unset, std::nullopt, std::move(problem)};
  }
  static NativeTriggerSettingsLoad unreadable(std::optional<std::string> problem = std::nullopt) {
    return {Kind::unreadable, std::nullopt, std::move(problem)};
  }

  friend bool operator==(const NativeTriggerSettingsLoad& a, const NativeTriggerSettingsLoad& b) {
    return a.kind == b.kind && a.settings == b.settings;
  }
};

// Reads the trigger document named by triggerStateURL(statusDir) afresh.
// Missing, unreadable or malformed files, a version other than 1 and a
// capture mode other than "toggle"/"hold" give `unreadable`; a valid file
// without a shortcut that has a key code and a recognised modifier gives
// `unset`. Each but a missing file, and a shortcut without a modifier, carry
// their `problem`. Only a regular file (after links) of at most
// NativeStateFile::kReadLimit bytes is read; the file is never moved.
NativeTriggerSettingsLoad loadNativeTriggerSettings(const std::optional<fs::path>& statusDir);

// The settings of a decoded trigger document (the object itself); exposed so
// that the decoding rules can be tested without files.
NativeTriggerSettingsLoad nativeTriggerSettings(const foundation::JSONValue& document);

enum class DictationHotkeyCommand { toggle, busy, ignore };

// What one press (`pressed`) or release of the shortcut means, given the
// capture mode and the runtime's capture state ("idle", "recording",
// "processing", ...). Only "hold" selects the hold-to-talk rules.
DictationHotkeyCommand dictationHotkeyCommand(std::string_view captureMode, bool pressed,
                                              std::string_view captureState);

// Event-flag bits of the modifier keys; an event's flags are compared after
// masking them with kHotkeyEventFlagsMask.
inline constexpr std::uint64_t kEventFlagCommand = 0x100000;
inline constexpr std::uint64_t kEventFlagAlternate = 0x80000;
inline constexpr std::uint64_t kEventFlagControl = 0x40000;
inline constexpr std::uint64_t kEventFlagShift = 0x20000;
inline constexpr std::uint64_t kHotkeyEventFlagsMask = 0x1E0000;

// The event-flags mask of modifier names, recognised as carbonModifiers
// recognises them (case-insensitive); other names add nothing.
std::uint64_t eventFlags(const std::vector<std::string>& modifiers);

// Key names the desktop application writes and the glyphs shown for them.
const std::map<std::string, std::string>& hotkeyKeyGlyphs();

// A stored label as a person reads it here: its leading modifier glyphs
// become the Linux key names, each followed by "+", and the key name after
// them its glyph: "⌃⌥Slash" gives "Ctrl+Alt+/", "⌘Space" "Super+Space";
// names without a glyph stay. Stored labels keep their glyphs; only what is
// shown is translated.
std::string formatHotkeyLabel(std::string_view label);

// The sentence shown when the shortcut could not be registered; `carbonError`
// is the controller's lastError ("hotkey-registration-failed-<status>").
std::string hotkeyRegistrationFailureMessage(std::string_view label,
                                             const std::optional<std::string>& carbonError);

}  // namespace stenor
