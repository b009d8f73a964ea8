#pragma once
// HUDBarLayout: where everything of the dictation bar goes, for one model in
// one colour scheme and placement: the form (the idle sliver, the pill, the
// vertical column, the sleeping or the awake notch island), the bar's size
// and outline, and the rectangle of each item, the waveform, the title and
// the live-words ticker. Measuring the bar and drawing it both start here,
// so the measured size is the drawn size.
//
// Rectangles are in the bar's own coordinates: origin at its top-left
// corner, y down, in points. The sliver's size includes the transparent
// margin that still takes clicks. Main thread only (text metrics).

#include <optional>
#include <vector>

#include "foundation/geometry.h"
#include "stenor/bar/hud_bar_content.h"
#include "stenor/bar/hud_equalizer.h"
#include "stenor/bar/hud_item_measure.h"
#include "stenor/bar/hud_model.h"
#include "stenor/bar/hud_placement.h"
#include "stenor/bar/hud_style.h"

namespace stenor {

// The notch island's widths, computed ahead from estimated item widths so
// the island can be centred on the camera housing.
struct HUDIslandGeometry {
  double width = 0;          // the awake island
  double leadingWidth = 0;   // the leading items
  double trailingWidth = 0;  // the trailing wing's items
  double leadingFill = 0;    // room left in the leading wing for the waveform
  double trailingFill = 0;
  double notchWidth = 0;     // 0 without a notch
  std::optional<double> belowWidth;  // the row below, when there is one

  friend bool operator==(const HUDIslandGeometry&, const HUDIslandGeometry&) = default;

  // The trailing items that go to the row below (action chips) and those
  // that stay in the trailing wing.
  static std::vector<HUDItem> belowItems(const HUDBarContent& content);
  static std::vector<HUDItem> wingTrailing(const HUDBarContent& content);
  static HUDIslandGeometry compute(const HUDBarContent& content, const HUDStyle& style, double rowHeight,
                                   std::optional<foundation::CGSize> notch,
                                   DictationPreferences::Cleanup cleanup, const std::string& timerText);
};

struct HUDPlacedItem {
  HUDItem item;
  foundation::CGRect frame;
};

struct HUDBarLayout {
  enum class Form { sliver, pill, column, islandAsleep, islandAwake };

  Form form = Form::pill;
  HUDStyle style;
  HUDBarContent content;
  bool island = false;           // drawn in the notch placement
  double rowHeight = 36;
  foundation::CGSize size;       // what the bar takes, margins included
  foundation::CGRect outline;    // the bar's shape
  double cornerRadius = 0;       // of the outline (the bottom corners for a notch island)
  bool squareTop = false;        // a notch island hangs from the screen's top edge
  std::vector<HUDPlacedItem> items;
  std::optional<foundation::CGRect> wave;
  bool waveTurned = false;       // the column's waveform, drawn a quarter turn round
  std::optional<HUDEqualizer::Gap> waveGap;  // in the waveform's own coordinates
  std::optional<foundation::CGRect> title;
  std::optional<foundation::CGRect> ticker;
  std::optional<foundation::CGRect> sliverLine;
  std::optional<HUDIslandGeometry> islandGeometry;

  static HUDBarLayout make(const HUDModel& model, HUDColorScheme scheme, HUDPlacementMode placement,
                           foundation::SystemTime now);
};

// The side padding of a pill of height h: round(0.17 h) clamped to 5...10.
double pillEdgePadding(double height);
// The waveform's frame in a pill of height h: waveformWidth (60 % of it,
// rounded, when idle) by max(h - 12, 14).
foundation::CGSize pillWaveSize(const HUDStyle& style, HUDWaveState state);
// The time a recording has run at `now` (0 without a start); the model's
// frozen time stands in for `now` when set.
double elapsedSeconds(const HUDModel& model, foundation::SystemTime now);

}  // namespace stenor
