#pragma once
// What a screen reader finds in the dictation bar, from one layout: the
// container's label (the warning, else the phase's announcement, else
// "Vantle dictation") and one element per control or text, with its role,
// label, tool tip and rectangle, and the command a screen reader's "click"
// on it sends. The collapsed sliver is one element, "Click to dictate";
// slot images are left out.
//
// Pure; rectangles are in the window's view coordinates, the bar's
// top-left corner at `origin`.

#include <optional>
#include <string>
#include <vector>

#include "appkit/accessible_panel.h"
#include "stenor/bar/hud_bar_layout.h"
#include "stenor/bar/hud_model.h"

namespace stenor {

struct HUDAccessibility {
  std::string name;
  std::vector<appkit::AccessibleElement> elements;
  std::vector<std::optional<HUDCommand>> commands;  // one per element
};

HUDAccessibility hudAccessibility(const HUDBarLayout& layout, const HUDModel& model, foundation::CGPoint origin);

}  // namespace stenor
