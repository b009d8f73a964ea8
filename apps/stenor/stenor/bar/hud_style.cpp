/*
 * Derives the bar's drawing values from an appearance and a colour scheme. The scheme only picks
 * the outer stroke and the shadow; light or dark content is judged from the surface's own
 * luminance. onNotchFill then rewrites a resolved style for the island's fill, leaving metrics,
 * glass and shadow as they were.
 */
#include "stenor/bar/hud_style.h"

#include <algorithm>

namespace stenor {
namespace {

const HUDColor kBlack{0, 0, 0, 1};

// White in place of a colour too dark to read on black; alpha kept.
HUDColor legible(const HUDColor& c) { return c.luminance() < 0.05 ? HUDColor{1, 1, 1, c.alpha} : c; }

}  // namespace

HUDStyle HUDStyle::resolve(const HUDAppearance& appearance, HUDColorScheme scheme) {
  const HUDColor& s = appearance.colors.surface;
  const HUDColor& f = appearance.colors.foreground;
  const bool dark = scheme == HUDColorScheme::dark;
  HUDStyle style;
  style.metrics.height = appearance.shape.height;
  style.metrics.cornerRadius = appearance.shape.cornerRadius;
  style.metrics.waveformWidth = appearance.shape.waveformWidth;
  Palette& p = style.palette;
  p.glass = s.withAlpha(1);
  p.glassOpacity = s.alpha;
  // A more solid fill, capped at fully opaque: alpha 0.5 gives 0.62, alpha 0.95 gives 1.
  p.opaqueGlassOpacity = std::min(s.alpha + 0.12, 1.0);
  p.lightSurface = s.luminance() > 0.5;
  p.innerStroke = f.withAlpha(p.lightSurface ? 0.1 : 0.14);
  p.outerStroke = kBlack.withAlpha(dark ? 0.5 : 0.22);
  p.foreground = f;
  p.secondary = f.withAlpha(0.56);
  p.control = f.withAlpha(0.1);
  p.keycap = f.withAlpha(0.1);
  p.keycapText = f.withAlpha(0.82);
  p.chip = f.withAlpha(0.11);
  p.shadow = kBlack.withAlpha(dark ? 0.42 : 0.26);
  p.shadowRadius = dark ? 16 : 14;
  p.shadowY = dark ? 8 : 7;
  p.wave = appearance.colors;
  style.usesBackdropBlur = s.alpha < 1;
  return style;
}

// The reference stays valid for the whole run, since the style is a function-local static built on
// the first call.
const HUDStyle& HUDStyle::vantle() {
  static const HUDStyle style = resolve(HUDAppearance::defaultAppearance(), HUDColorScheme::dark);
  return style;
}

HUDStyle HUDStyle::onNotchFill() const {
  HUDStyle style = *this;
  Palette& p = style.palette;
  // Every tint below derives from this one colour, so a dark foreground turns them all white
  // together.
  const HUDColor g = legible(palette.foreground);
  p.lightSurface = false;
  p.foreground = g;
  p.innerStroke = g.withAlpha(0.14);
  p.secondary = g.withAlpha(0.56);
  p.control = g.withAlpha(0.12);
  p.keycap = g.withAlpha(0.12);
  p.keycapText = g.withAlpha(0.82);
  p.chip = g.withAlpha(0.12);
  HUDColors& w = p.wave;
  w.surface = island.fill;
  w.foreground = g;
  // The surface is left out of this list on purpose: it now holds the island's fill, and a black
  // one would be turned white.
  for (HUDColor* c : {&w.listening, &w.transcribing, &w.cleaning, &w.done, &w.nothing, &w.error}) *c = legible(*c);
  return style;
}

}  // namespace stenor
