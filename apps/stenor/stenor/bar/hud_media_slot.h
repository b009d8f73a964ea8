#pragma once
// HUDMediaSlot: one of the two image slots at the ends of the dictation
// bar: a general image, an image per bar state, and the animation applied to
// it. Image ids are the image library's ids. A plain value, safe to share.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace stenor {

enum class HUDSlotMotion { none, spin, pulse, bounce, wiggle, voice };

std::string_view slotMotionText(HUDSlotMotion motion);
std::optional<HUDSlotMotion> slotMotionFromText(std::string_view text);

struct HUDMediaSlot {
  // The image per bar state; the content resolver maps the glyph states onto
  // these five.
  struct States {
    std::optional<std::string> idle;
    std::optional<std::string> listening;
    std::optional<std::string> processing;
    std::optional<std::string> done;
    std::optional<std::string> error;
    friend bool operator==(const States&, const States&) = default;
  };

  std::optional<std::string> assetId;  // shown in every state without an image of its own
  States states;
  HUDSlotMotion motion = HUDSlotMotion::none;
  double speed = 1.0;  // animation speed factor, valid 0.25...3

  friend bool operator==(const HUDMediaSlot&, const HUDMediaSlot&) = default;

  // Every id the slot names; an empty text counts as an id.
  std::set<std::string> assetIds() const;

  // Always "assetId" (null when absent), "states" (only the states that
  // have an id), "motion" and "speed".
  foundation::JSONValue toJSON() const;
  // Every key optional; throws DecodingError for a wrong type or motion word.
  static HUDMediaSlot fromJSON(const foundation::JSONValue& value);
};

}  // namespace stenor
