#pragma once
// Values the bar model hands the content resolver: HUDWarning, a notice the
// bar carries with an optional remedy, and HUDHotkeyHint, the dictation
// shortcut as the bar names it. Plain values, safe to share.

#include <optional>
#include <string>

#include "stenor/dictation/dictation_outcome.h"

namespace stenor {

struct HUDWarning {
  std::string message;
  std::optional<OutcomeAction> action;
  friend bool operator==(const HUDWarning&, const HUDWarning&) = default;
};

struct HUDHotkeyHint {
  std::string label;  // the shortcut as shown, for example "⌥Space"
  bool hold = false;  // press-and-hold rather than toggle
  friend bool operator==(const HUDHotkeyHint&, const HUDHotkeyHint&) = default;
};

}  // namespace stenor
