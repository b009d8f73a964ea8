/*
 * Checks how a style is resolved from an appearance and how it changes on the notch. The first
 * test pins the default values one by one; later tests compare whole styles or palettes against
 * those defaults, so an unexpected change in any other field fails too.
 */
#include "stenor/bar/hud_style.h"

#include <gtest/gtest.h>

namespace stenor {
namespace {

// Only for literals that parse: the result is dereferenced without a check.
HUDColor hex(const char* text) { return *HUDColor::fromHexString(text); }

TEST(HUDStyle, ResolvesTheDefaultAppearanceInDarkMode) {
  const HUDStyle style = HUDStyle::resolve(HUDAppearance{}, HUDColorScheme::dark);
  // Ties the two sources of defaults together: a default-constructed appearance must resolve to
  // the same style as the cached one.
  EXPECT_EQ(style, HUDStyle::vantle());
  EXPECT_EQ(style.metrics.height, 36);
  EXPECT_FALSE(style.metrics.cornerRadius);
  EXPECT_EQ(style.metrics.waveformWidth, 56);
  EXPECT_EQ(style.metrics.idleSliver, (foundation::CGSize{44, 6}));
  const HUDStyle::Palette& p = style.palette;
  EXPECT_EQ(p.glass, (HUDColor{22 / 255.0, 23 / 255.0, 27 / 255.0, 1}));
  // The default surface is see-through, about 0.78, which is why the blur is expected to be on
  // further down. The 0.12 added for the opaque variant stays under the cap of 1 here.
  EXPECT_DOUBLE_EQ(p.glassOpacity, 199 / 255.0);
  EXPECT_DOUBLE_EQ(p.opaqueGlassOpacity, 199 / 255.0 + 0.12);
  EXPECT_FALSE(p.lightSurface);
  EXPECT_EQ(p.innerStroke, hex("#F4F4F5").withAlpha(0.14));
  EXPECT_EQ(p.outerStroke, (HUDColor{0, 0, 0, 0.5}));
  EXPECT_EQ(p.foreground, hex("#F4F4F5"));
  EXPECT_EQ(p.secondary, hex("#F4F4F5").withAlpha(0.56));
  EXPECT_EQ(p.control, hex("#F4F4F5").withAlpha(0.1));
  EXPECT_EQ(p.keycapText, hex("#F4F4F5").withAlpha(0.82));
  EXPECT_EQ(p.chip, hex("#F4F4F5").withAlpha(0.11));
  EXPECT_EQ(p.shadow, (HUDColor{0, 0, 0, 0.42}));
  EXPECT_EQ(p.shadowRadius, 16);
  EXPECT_EQ(p.shadowY, 8);
  EXPECT_EQ(p.wave, HUDColorPreset::vantle().colors);
  EXPECT_TRUE(style.usesBackdropBlur);
  EXPECT_EQ(style.morphResponse, 0.34);
  EXPECT_EQ(style.morphDamping, 0.86);
  EXPECT_EQ(style.island.fill, (HUDColor{0, 0, 0, 1}));
  EXPECT_EQ(style.island.tickerCharacters, 90);
}

TEST(HUDStyle, LightModeChangesOnlyStrokeAndShadow) {
  const HUDStyle dark = HUDStyle::resolve(HUDAppearance{}, HUDColorScheme::dark);
  HUDStyle light = HUDStyle::resolve(HUDAppearance{}, HUDColorScheme::light);
  EXPECT_EQ(light.palette.outerStroke.alpha, 0.22);
  EXPECT_EQ(light.palette.shadow.alpha, 0.26);
  EXPECT_EQ(light.palette.shadowRadius, 14);
  EXPECT_EQ(light.palette.shadowY, 7);
  // Copies over the four values that may differ, so the comparison of whole styles proves that
  // nothing else depends on the scheme. A new scheme-dependent value must be added here as well.
  light.palette.outerStroke = dark.palette.outerStroke;
  light.palette.shadow = dark.palette.shadow;
  light.palette.shadowRadius = dark.palette.shadowRadius;
  light.palette.shadowY = dark.palette.shadowY;
  EXPECT_EQ(light, dark);
}

TEST(HUDStyle, SurfaceAlphaDecidesBlurAndOpaqueOpacity) {
  const struct {
    double alpha;
    bool blur;
    double opaque;
  } rows[] = {{1, false, 1}, {0.95, true, 1}, {0.5, true, 0.62}};
  // The rows cover a solid surface, one where 0.95 + 0.12 is cut to 1, and one where 0.5 + 0.12
  // stays below the cap. Only alpha 1 turns the blur off.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.alpha);
    HUDAppearance a;
    a.colors.surface.alpha = row.alpha;
    const HUDStyle style = HUDStyle::resolve(a, HUDColorScheme::dark);
    EXPECT_EQ(style.usesBackdropBlur, row.blur);
    EXPECT_DOUBLE_EQ(style.palette.opaqueGlassOpacity, row.opaque);
  }
}

TEST(HUDStyle, ShapeCarriesOverAndPresetsDoNot) {
  HUDAppearance a;
  // In order: height, corner radius, waveform width, as the expectations below read them back.
  a.shape = {44, 9, 80};
  a.preset = HUDColorPresetID::graphite;  // names colours, never supplies them
  a.level = HUDInteractionLevel::minimal;
  const HUDStyle style = HUDStyle::resolve(a, HUDColorScheme::dark);
  EXPECT_EQ(style.metrics.height, 44);
  EXPECT_EQ(style.metrics.cornerRadius, 9);
  EXPECT_EQ(style.metrics.waveformWidth, 80);
  // The colours were not touched, so the palette must equal the default one although the preset
  // and the level differ.
  EXPECT_EQ(style.palette, HUDStyle::vantle().palette);
}

TEST(HUDStyle, PaperOnTheNotchTurnsWhite) {
  HUDAppearance a;
  a.colors = HUDColorPreset::paper().colors;
  // The light scheme does not make the surface light; the paper colours do, by their luminance
  // above 0.5. That also selects the weaker inner stroke of 0.1 instead of 0.14.
  const HUDStyle style = HUDStyle::resolve(a, HUDColorScheme::light);
  EXPECT_TRUE(style.palette.lightSurface);
  EXPECT_EQ(style.palette.innerStroke, hex("#18181B").withAlpha(0.1));

  const HUDStyle notch = style.onNotchFill();
  const HUDColor white{1, 1, 1, 1};
  // The island's fill is black, so the light surface flag must be dropped even though the style it
  // came from had it set.
  EXPECT_FALSE(notch.palette.lightSurface);
  EXPECT_EQ(notch.palette.foreground, white);
  EXPECT_EQ(notch.palette.innerStroke, white.withAlpha(0.14));
  EXPECT_EQ(notch.palette.secondary, white.withAlpha(0.56));
  EXPECT_EQ(notch.palette.control, white.withAlpha(0.12));
  EXPECT_EQ(notch.palette.keycap, white.withAlpha(0.12));
  EXPECT_EQ(notch.palette.keycapText, white.withAlpha(0.82));
  EXPECT_EQ(notch.palette.chip, white.withAlpha(0.12));
  EXPECT_EQ(notch.palette.wave.surface, (HUDColor{0, 0, 0, 1}));
  EXPECT_EQ(notch.palette.wave.foreground, white);
  EXPECT_EQ(notch.palette.wave.listening, white);                // #18181B is too dark
  EXPECT_EQ(notch.palette.wave.cleaning, hex("#4F46E5"));        // light enough, kept
  EXPECT_EQ(notch.palette.wave.nothing, hex("#A1A1AA"));
  // What the island does not redraw is kept.
  EXPECT_EQ(notch.palette.glass, style.palette.glass);
  // These still carry the light scheme's values, since the notch variant starts from a copy and
  // does not resolve again.
  EXPECT_EQ(notch.palette.outerStroke, style.palette.outerStroke);
  EXPECT_EQ(notch.palette.shadow, style.palette.shadow);
  EXPECT_EQ(notch.metrics, style.metrics);
  EXPECT_EQ(notch.usesBackdropBlur, style.usesBackdropBlur);
}

TEST(HUDStyle, NotchKeepsTheAlphaOfDarkColours) {
  HUDStyle style = HUDStyle::vantle();
  style.palette.foreground = HUDColor{0, 0, 0, 0.4};
  // Nearly black but not quite, so this exercises the luminance cutoff rather than a test for pure
  // black.
  style.palette.wave.error = HUDColor{0.01, 0.01, 0.01, 0.7};
  const HUDStyle notch = style.onNotchFill();
  EXPECT_EQ(notch.palette.foreground, (HUDColor{1, 1, 1, 0.4}));
  EXPECT_EQ(notch.palette.wave.error, (HUDColor{1, 1, 1, 0.7}));
  // A state colour above the cutoff passes through unchanged, next to one that was replaced.
  EXPECT_EQ(notch.palette.wave.done, style.palette.wave.done);
}

}  // namespace
}  // namespace stenor
