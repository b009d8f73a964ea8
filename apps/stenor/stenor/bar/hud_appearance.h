#pragma once
// HUDAppearance: the user's customisation of the dictation bar, kept as
// "hud-appearance.json" in the status directory, format version 2: how much
// the bar shows (an interaction level plus per-element switches), its shape,
// the style of its level meter, its colours and two image slots.
//
// Reading is lenient about absent keys (each takes its default) and strict
// about everything present: a wrong type, an unknown word or an incomplete
// colour set makes the document unreadable, and the loader then moves it
// aside and uses the defaults. Plain values; load and persist do blocking
// file input and output on the caller's thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "foundation/time_stamp.h"
#include "stenor/bar/hud_colors.h"
#include "stenor/bar/hud_media_slot.h"

namespace stenor {

namespace fs = std::filesystem;

enum class HUDInteractionLevel { minimal, standard, detailed };
inline constexpr std::array<HUDInteractionLevel, 3> kAllHUDInteractionLevels = {
    HUDInteractionLevel::minimal, HUDInteractionLevel::standard, HUDInteractionLevel::detailed};

std::string_view interactionLevelText(HUDInteractionLevel level);
std::optional<HUDInteractionLevel> interactionLevelFromText(std::string_view text);

// The bar's optional parts; lists handed to clients are in this order.
enum class HUDElement {
  buttons,
  timer,
  modelChip,
  receipt,
  wordCount,
  undoHint,
  hoverStart,
  shortcutHint,
  errorText,
  liveWords,
  idleLine,
};
inline constexpr std::array<HUDElement, 11> kAllHUDElements = {
    HUDElement::buttons,  HUDElement::timer,        HUDElement::modelChip, HUDElement::receipt,
    HUDElement::wordCount, HUDElement::undoHint,    HUDElement::hoverStart, HUDElement::shortcutHint,
    HUDElement::errorText, HUDElement::liveWords,   HUDElement::idleLine};

std::string_view elementText(HUDElement element);
std::optional<HUDElement> elementFromText(std::string_view text);

// The elements a level shows without any switch, in element order.
// `liveWords` and `idleLine` are in no level's set.
std::vector<HUDElement> defaultElements(HUDInteractionLevel level);
bool levelIncludes(HUDInteractionLevel level, HUDElement element);

// One optional switch per element; an absent switch follows the level.
struct HUDElementOverrides {
  std::optional<bool> buttons;
  std::optional<bool> timer;
  std::optional<bool> modelChip;
  std::optional<bool> receipt;
  std::optional<bool> wordCount;
  std::optional<bool> undoHint;
  std::optional<bool> hoverStart;
  std::optional<bool> shortcutHint;
  std::optional<bool> errorText;
  std::optional<bool> liveWords;
  std::optional<bool> idleLine;

  friend bool operator==(const HUDElementOverrides&, const HUDElementOverrides&) = default;

  std::optional<bool> value(HUDElement element) const;
  void set(HUDElement element, std::optional<bool> on);
  // The switch when set (true or false), else whether `level` shows it.
  bool enabled(HUDElement element, HUDInteractionLevel level) const;

  // Only the switches that are set.
  foundation::JSONValue toJSON() const;
  static HUDElementOverrides fromJSON(const foundation::JSONValue& value);
};

enum class HUDWaveformStyle { equalizer, thread, beads };

std::string_view waveformStyleText(HUDWaveformStyle style);
std::optional<HUDWaveformStyle> waveformStyleFromText(std::string_view text);

struct HUDAppearance {
  // Bar geometry in points.
  struct Shape {
    double height = 36;                 // valid 28...48
    std::optional<double> cornerRadius;  // absent keeps the bar's own rounding; valid 0...24
    double waveformWidth = 56;          // valid 32...120

    friend bool operator==(const Shape&, const Shape&) = default;
  };

  static constexpr std::int64_t kCurrentVersion = 2;

  std::int64_t schemaVersion = kCurrentVersion;
  HUDInteractionLevel level = HUDInteractionLevel::standard;
  HUDElementOverrides elements;
  Shape shape;
  HUDWaveformStyle waveform = HUDWaveformStyle::equalizer;
  HUDColorPresetID preset = HUDColorPresetID::vantle;  // stored as given; colours are never re-derived
  HUDColors colors = HUDColorPreset::vantle().colors;
  HUDMediaSlot leadingSlot;
  HUDMediaSlot trailingSlot;

  friend bool operator==(const HUDAppearance&, const HUDAppearance&) = default;

  // The defaults above, as one shared value.
  static const HUDAppearance& defaultAppearance();

  // The stored document, else the defaults; an unusable file is moved aside
  // and noted. Never fails.
  static HUDAppearance load(const std::optional<fs::path>& statusDir, foundation::SystemTime now);
  static HUDAppearance load(const std::optional<fs::path>& statusDir);
  // Writes the document atomically. Throws SpikeError.socketFailed when it is
  // not valid or there is no directory (nothing written), PlatformError when
  // the folder or the file cannot be written (the old file stays).
  void persist(const std::optional<fs::path>& statusDir) const;

  // The document may be stored and used.
  bool isValid() const;
  // The user's message for the first rule the document breaks, absent when
  // acceptable. Unlike isValid it checks that every image id is known, not
  // the ids' form.
  std::optional<std::string> validationError(const std::set<std::string>& knownAssets) const;

  // Carries an explicit switch-off of the shortcut hint over to the hover
  // start button; nothing else changes.
  static foundation::JSONObject migrateFromVersion1(foundation::JSONObject document);

  // All nine keys; keys sorted when written.
  foundation::JSONValue toJSON() const;
  // Throws DecodingError (HUDColorDecodingError for a bad colour text).
  static HUDAppearance fromJSON(const foundation::JSONValue& value);
};

}  // namespace stenor
