#pragma once
// HUDColors: the dictation bar's eight colours (its fill, its text and
// controls, and one colour per glyph state), and HUDColorPreset: the named
// colour sets the user can start from. Plain values, safe to share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.h"
#include "stenor/bar/hud_color.h"

namespace stenor {

struct HUDColors {
  HUDColor surface;     // the fill; its alpha is the fill's opacity
  HUDColor foreground;  // text and controls
  HUDColor listening;
  HUDColor transcribing;
  HUDColor cleaning;
  HUDColor done;
  HUDColor nothing;
  HUDColor error;

  friend bool operator==(const HUDColors&, const HUDColors&) = default;

  // An object of all eight colour texts.
  foundation::JSONValue toJSON() const;
  // All eight are required, each a valid colour text; throws DecodingError
  // (HUDColorDecodingError for a bad text) otherwise.
  static HUDColors fromJSON(const foundation::JSONValue& value);
};

enum class HUDColorPresetID { vantle, graphite, paper, midnight, mono, custom };

std::string_view presetIdText(HUDColorPresetID id);
std::optional<HUDColorPresetID> presetIdFromText(std::string_view text);

struct HUDColorPreset {
  HUDColorPresetID id = HUDColorPresetID::vantle;
  std::string name;
  HUDColors colors;
  std::optional<double> cornerRadius;

  friend bool operator==(const HUDColorPreset&, const HUDColorPreset&) = default;

  // {"id", "name", "colors", "cornerRadius" (null when absent)}.
  foundation::JSONValue toJSON() const;

  static const HUDColorPreset& vantle();
  static const HUDColorPreset& graphite();
  static const HUDColorPreset& paper();
  static const HUDColorPreset& midnight();
  static const HUDColorPreset& mono();
  // vantle, graphite, paper, midnight, mono; `custom` names no preset.
  static const std::vector<HUDColorPreset>& all();
};

}  // namespace stenor
