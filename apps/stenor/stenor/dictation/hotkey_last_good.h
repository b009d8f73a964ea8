#pragma once
// The last shortcut that registered ("hotkey-last-good.json" in the status
// directory) and the rule that decides what to do when the desktop
// application's trigger document cannot be read. Main thread; file errors
// are swallowed (an unreadable file is no fallback).

#include <filesystem>
#include <optional>

#include "stenor/dictation/trigger_settings.h"

namespace stenor {

namespace fs = std::filesystem;

inline constexpr const char* kHotkeyLastGoodFileName = "hotkey-last-good.json";

struct HotkeyLastKnownGood {
  // The stored settings, or none without a directory, without a readable
  // version-1 file, or when the stored shortcut could not be registered
  // (no key code, no recognised modifier, unknown capture mode).
  static std::optional<NativeTriggerSettings> load(const std::optional<fs::path>& statusDir);
  // Stores `settings` unless load() already returns them (no rewrite of an
  // unchanged file). Pretty-printed, sorted keys, atomic.
  static void save(const NativeTriggerSettings& settings, const std::optional<fs::path>& statusDir);
  static void remove(const std::optional<fs::path>& statusDir);
};

// apply: make `settings` current (none releases the hot key); `restored`
// when they come from the last-known-good file. keep: leave things as they are.
struct TriggerSettingsResolution {
  enum class Kind { apply, keep };
  Kind kind = Kind::keep;
  std::optional<NativeTriggerSettings> settings;
  bool restored = false;

  friend bool operator==(const TriggerSettingsResolution&, const TriggerSettingsResolution&) = default;
};

// Configured settings apply; unset releases; an unreadable document keeps
// the current shortcut, or at start-up restores the last known good one.
TriggerSettingsResolution resolveTriggerSettings(const NativeTriggerSettingsLoad& load,
                                                 const std::optional<NativeTriggerSettings>& current,
                                                 const std::optional<NativeTriggerSettings>& lastKnownGood);

}  // namespace stenor
