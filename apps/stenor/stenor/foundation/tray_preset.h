#pragma once
// The tray preset: the saved style of the floating dictation bar in
// "tray-preset.json" (format version 1). A default-constructed TrayPreset is
// the built-in preset. When reading a stored document there are no per-field
// defaults: a missing required field makes the document unusable, a missing
// optional field stays absent (the bar decides how to draw it). The string
// fields are stored unchecked; the bar and the contract give them meaning.
// Read afresh on every call; plain values, safe to use from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json.h"
#include "stenor/foundation/json_decoding.h"

namespace stenor {

namespace fs = std::filesystem;

struct TrayOffset {
  double x = 0;
  double y = 24;
  friend bool operator==(const TrayOffset&, const TrayOffset&) = default;
};

struct TrayAppearance {
  double width = 96;
  double height = 32;
  double cornerRadius = 999;
  double rotation = 0;
  std::string visualizer = "wave";
  std::string visualizerColor = "#38C978";
  std::string visualizerSize = "xl";
  std::int64_t barCount = 24;
  std::string themeMode = "dark";
  std::optional<std::string> shellColor = "#202322";
  std::optional<double> shellOpacity = 0.95;
  std::optional<std::string> borderColor = "#FFFFFF";
  std::optional<double> borderOpacity = 0.16;
  std::optional<double> borderWidth = 0.5;
  std::optional<double> shadowStrength = 0.18;
  std::optional<std::string> readyColor = "#38C978";
  std::optional<std::string> recordingColor = "#38C978";
  std::optional<std::string> processingColor = "#F5C84C";
  std::optional<std::string> recoverableColor = "#32D6E8";
  std::optional<std::string> blockedColor = "#FF9F43";
  std::optional<double> loiterLength = 32;
  std::optional<double> loiterThickness = 8;
  std::optional<double> actionRailLength = 132;
  std::optional<double> actionIconSize = 28;
  std::optional<double> resultFeedbackDuration = 1.4;
  std::optional<std::string> hoverAnimation = "gentle";
  bool iconEnabled = false;
  std::string iconPlacement = "left";
  std::string iconStyle = "initials";
  std::string iconMediaSource = "";
  std::string iconMediaType = "none";

  friend bool operator==(const TrayAppearance&, const TrayAppearance&) = default;
};

struct TrayPreset {
  static constexpr std::int64_t kSchemaVersion = 1;

  std::int64_t schemaVersion = kSchemaVersion;
  std::string anchor = "bottom-center";
  TrayOffset offset;
  std::optional<std::string> displayId = std::nullopt;
  std::string idleVisibility = "compact";
  std::optional<std::string> mode = "talk";
  TrayAppearance appearance;

  JSONValue toJSON() const;  // absent optional fields left out
  static TrayPreset fromJSON(const JSONValue& value);  // throws DecodingError
  friend bool operator==(const TrayPreset&, const TrayPreset&) = default;
};

// The stored preset, else the built-in one (an unusable document is moved
// aside by the state-file loader). Never throws.
TrayPreset loadTrayPreset(const std::optional<fs::path>& statusDir);

// Writes the preset (indented, sorted keys, atomic); nothing when the
// directory is absent. No checks of its own. Throws PlatformError.
void persistTrayPreset(const TrayPreset& preset, const std::optional<fs::path>& statusDir);

// The preset as a JSONValue for contract results and the menu: the compact
// encoding decoded again, so whole numbers become integers. Null on failure.
JSONValue trayPresetValue(const TrayPreset& preset);

}  // namespace stenor
