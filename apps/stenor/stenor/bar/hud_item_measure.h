#pragma once
// HUDItemMeasure: how wide each bar item will be drawn, known before any
// layout, so that the notch island can size its wings around the camera
// housing and the pill can be measured. The widths come from the same font
// metrics the drawing uses, rounded up to whole points, and match the drawn
// views: a chip is its text plus 9 points on each side, a key cap its label
// plus 5 on each side.
//
// Also the fonts and item texts the views draw with, so measuring and
// drawing cannot drift apart. Main thread only (text metrics).

#include <string>

#include "appkit/text.h"
#include "stenor/bar/hud_bar_content.h"
#include "stenor/bar/hud_style.h"
#include "stenor/foundation/dictation_preferences.h"

namespace stenor {

// The bar's fonts for a style.
struct HUDFonts {
  appkit::Font title;     // the title line
  appkit::Font detail;    // word counts, secondary text
  appkit::Font medium;    // chips and the timer
  appkit::Font keycap;    // key caps and the shortcut hint
  static HUDFonts of(const HUDStyle& style);
};

// "1 word", "2 words".
std::string wordCountText(std::int64_t count);
// Minutes and two-digit seconds, "0:00"; minutes are not padded or capped.
std::string elapsedText(double seconds);

struct HUDItemMeasure {
  HUDStyle style;
  double rowHeight = 36;
  DictationPreferences::Cleanup cleanup = DictationPreferences::Cleanup::light;
  // The timer's current text. The estimate is that of "00:00", or of this
  // text when it is wider, so a recording past 99:59 is not cut off.
  std::string timerText;

  // The side of the round controls in a row of `rowHeight`.
  double controlSize() const;
  double width(const HUDItem& item) const;
  // The items' widths plus the spacing between them; 0 for none.
  double width(const std::vector<HUDItem>& items) const;
  // A title (capped at the style's maximum title width) and items in one row.
  double belowWidth(const std::optional<HUDText>& text, const std::vector<HUDItem>& items) const;
  // The title's drawn width: its natural width, capped.
  double titleWidth(const std::string& text) const;
};

}  // namespace stenor
