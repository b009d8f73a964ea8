#pragma once
// HUDStyle: every drawing value of the dictation bar (metrics, the notch
// island's metrics, the palette, whether the fill is see-through, the spring
// of its shape changes). Never stored: computed from an appearance document
// and the system colour scheme each time the bar draws. Plain values and
// pure functions, safe to share.

#include <cstdint>
#include <optional>

#include "foundation/geometry.h"
#include "stenor/bar/hud_appearance.h"
#include "stenor/bar/hud_color.h"
#include "stenor/bar/hud_colors.h"

namespace stenor {

enum class HUDColorScheme { light, dark };

struct HUDStyle {
  struct Metrics {
    double height = 36;
    std::optional<double> cornerRadius;
    double spacing = 7;
    double maxWidth = 560;
    double maxTitleWidth = 250;
    foundation::CGSize idleSliver{44, 6};
    double waveformWidth = 56;
    double titleSize = 12.5;
    double detailSize = 11.5;
    double keycapSize = 10.5;
    double shadowMargin = 26;
    friend bool operator==(const Metrics&, const Metrics&) = default;
  };

  // The bar drawn as an island hanging from the camera housing.
  struct Island {
    double bottomRadius = 16;
    double floatingRadius = 16;
    double floatingRowHeight = 32;
    double padding = 12;
    double contentGap = 8;
    double belowHeight = 30;
    double belowMaxWidth = 420;
    double liveMinWidth = 300;
    std::int64_t tickerCharacters = 90;
    HUDColor fill{0, 0, 0, 1};
    friend bool operator==(const Island&, const Island&) = default;
  };

  struct Palette {
    HUDColor glass;
    double glassOpacity = 1;
    double opaqueGlassOpacity = 1;
    bool lightSurface = false;
    HUDColor innerStroke;
    HUDColor outerStroke;
    HUDColor foreground;
    HUDColor secondary;
    HUDColor control;
    HUDColor keycap;
    HUDColor keycapText;
    HUDColor chip;
    HUDColor shadow;
    double shadowRadius = 16;
    double shadowY = 8;
    HUDColors wave;
    friend bool operator==(const Palette&, const Palette&) = default;
  };

  Metrics metrics;
  Island island;
  Palette palette;
  bool usesBackdropBlur = false;
  double morphResponse = 0.34;  // seconds
  double morphDamping = 0.86;   // fraction

  friend bool operator==(const HUDStyle&, const HUDStyle&) = default;

  static HUDStyle resolve(const HUDAppearance& appearance, HUDColorScheme scheme);
  // The default appearance in dark mode, computed once.
  static const HUDStyle& vantle();
  // A variant that stays readable on the island's black fill: dark
  // foreground and state colours turn white, light ones are left alone.
  HUDStyle onNotchFill() const;
};

}  // namespace stenor
