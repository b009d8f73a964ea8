/*
 * Draws the frames between an old bar, kept from the start, and a new one passed in for every
 * drawing. Elapsed time becomes a progress value, by which draw() chooses a still bar or one of
 * two blends: a single reshaped outline, or two whole bars cross-fading when an island form is
 * entered or left. Progress may pass 1 while a spring overshoots, so geometry follows it raw while
 * opacity uses a copy clamped to 0...1.
 */
#include "stenor/bar/hud_morph.h"

#include <algorithm>
#include <cmath>

#include "appkit/drawing.h"
#include "stenor/bar/hud_spring.h"

namespace stenor {

namespace {

using foundation::CGRect;
using foundation::CGSize;

constexpr double kIslandScale = 0.96;

// Not clamped: from 100 to 200 at p = 1.05 gives 205, which lets a spring's overshoot show.
double lerp(double a, double b, double p) { return a + (b - a) * p; }

CGRect lerp(const CGRect& a, const CGRect& b, double p) {
  return CGRect(lerp(a.minX(), b.minX(), p), lerp(a.minY(), b.minY(), p), lerp(a.width(), b.width(), p),
                lerp(a.height(), b.height(), p));
}

CGSize lerp(const CGSize& a, const CGSize& b, double p) {
  return {lerp(a.width, b.width, p), lerp(a.height, b.height, p)};
}

bool isIsland(HUDBarLayout::Form form) {
  return form == HUDBarLayout::Form::islandAsleep || form == HUDBarLayout::Form::islandAwake;
}

// When a spring of this response and damping has come within half a
// percent of its end for good: its envelope's bound.
double springSettleSeconds(double response, double damping) {
  // The lower bound on response prevents a division by zero, and damping under 1 keeps the damped
  // frequency above zero for the division below. Response 0.35 and damping 0.8 give decay 14.4,
  // damped 10.8 and about 0.40 seconds.
  const double omega = 2 * 3.141592653589793 / std::max(response, 1e-6);
  const double zeta = std::clamp(damping, 0.0, 0.999);
  const double decay = zeta * omega, damped = omega * std::sqrt(1 - zeta * zeta);
  return std::log(std::sqrt(1 + (decay / damped) * (decay / damped)) / 0.005) / decay;
}

}  // namespace

double easeOutProgress(double fraction) {
  if (fraction <= 0) return 0;
  if (fraction >= 1) return 1;
  // x(s) = 3(1-s)s² · 0.58 + s³ is increasing: find s by bisection, then y(s).
  double lo = 0, hi = 1;
  // Forty halvings narrow s to about 1e-12. For a fraction of 0.5, s ends near 0.626 and the
  // result is about 0.68.
  for (int i = 0; i < 40; ++i) {
    const double s = (lo + hi) / 2;
    const double x = 3 * (1 - s) * s * s * 0.58 + s * s * s;
    (x < fraction ? lo : hi) = s;
  }
  const double s = (lo + hi) / 2;
  return 3 * (1 - s) * s * s + s * s * s;
}

// The duration reads from_ rather than the moved-from argument, which works because from_ is
// declared, and so initialised, before duration_.
HUDMorph::HUDMorph(HUDBarLayout from, HUDModel fromModel, foundation::SystemTime start, bool reduceMotion)
    : from_(std::move(from)),
      fromModel_(std::move(fromModel)),
      start_(start),
      reduceMotion_(reduceMotion),
      duration_(reduceMotion ? kReducedSeconds
                            : springSettleSeconds(from_.style.morphResponse, from_.style.morphDamping)) {}

double HUDMorph::seconds(foundation::SystemTime now) const {
  return std::chrono::duration<double>(now - start_).count();
}

bool HUDMorph::finished(foundation::SystemTime now) const {
  return seconds(now) >= duration_;
}

double HUDMorph::progress(foundation::SystemTime now) const {
  if (finished(now)) return 1;
  const double t = seconds(now);
  if (reduceMotion_) return easeOutProgress(t / kReducedSeconds);
  return springProgress(t, from_.style.morphResponse, from_.style.morphDamping);
}

CGSize HUDMorph::size(const HUDBarLayout& to, foundation::SystemTime now) const {
  return lerp(from_.size, to.size, progress(now));
}

bool HUDMorph::islandTransition(const HUDBarLayout& to) const {
  // An island that keeps its form but changes content is reshaped, not swapped.
  return from_.form != to.form && (isIsland(from_.form) || isIsland(to.form));
}

void HUDMorph::draw(cairo_t* cr, const HUDBarLayout& to, const HUDModel& toModel, const HUDDrawOptions& options,
                    foundation::SystemTime now) const {
  // The end is judged by finished(), not by p >= 1, since a spring can pass 1 and still be moving.
  const double p = progress(now);
  if (p <= 0) {
    drawHUDBar(cr, from_, fromModel_, options);
  } else if (finished(now)) {
    drawHUDBar(cr, to, toModel, options);
  } else if (islandTransition(to)) {
    drawSwapped(cr, to, toModel, options, p);
  } else {
    drawReshaped(cr, to, toModel, options, p);
  }
}

// One shape between the two sizes, the old content fading out of it and
// the new one fading in, each centred in it.
void HUDMorph::drawReshaped(cairo_t* cr, const HUDBarLayout& to, const HUDModel& toModel,
                            const HUDDrawOptions& options, double p) const {
  const double fade = std::clamp(p, 0.0, 1.0);
  // Whatever is not interpolated below switches from old to new at the halfway point.
  HUDBarLayout shape = fade < 0.5 ? from_ : to;
  shape.size = lerp(from_.size, to.size, p);
  shape.outline = lerp(from_.outline, to.outline, p);
  // Overshoot could make the radius negative: 18 to 0 at p = 1.05 gives -0.9.
  shape.cornerRadius = std::max(0.0, lerp(from_.cornerRadius, to.cornerRadius, p));
  appkit::SavedState saved(cr);
  drawHUDBarBackground(cr, shape, options);
  {
    appkit::SavedState clip(cr);
    clipToHUDBarShape(cr, shape);
    auto content = [&](const HUDBarLayout& side, const HUDModel& model, double alpha) {
      appkit::SavedState state(cr);
      // Going from 160 to 240 wide, the shape is 200 at p = 0.5: the old side shifts by 20 and the
      // new by -20, its overhang clipped evenly.
      cairo_translate(cr, (shape.size.width - side.size.width) / 2, (shape.size.height - side.size.height) / 2);
      appkit::paintWithAlpha(cr, alpha, [&] { drawHUDBarContent(cr, side, model, options); });
    };
    content(from_, fromModel_, 1 - fade);
    content(to, toModel, fade);
  }
  drawHUDBarEdge(cr, shape);
}

// Two forms that are not one shape: each whole bar fades, hanging from the
// top centre of the frame; an awake island also scales from 0.96 about its
// top edge (not under reduced motion).
void HUDMorph::drawSwapped(cairo_t* cr, const HUDBarLayout& to, const HUDModel& toModel,
                           const HUDDrawOptions& options, double p) const {
  const double fade = std::clamp(p, 0.0, 1.0);
  const double width = lerp(from_.size.width, to.size.width, p);
  auto bar = [&](const HUDBarLayout& side, const HUDModel& model, double shown) {
    appkit::SavedState state(cr);
    // Moving to the top centre, scaling, then moving back by half the bar's width makes the scale
    // act about that point; scaling last would shift the bar sideways. At shown = 0.5 the scale is
    // 0.98.
    cairo_translate(cr, width / 2, 0);
    if (side.form == HUDBarLayout::Form::islandAwake && !reduceMotion_) {
      const double scale = kIslandScale + (1 - kIslandScale) * shown;
      cairo_scale(cr, scale, scale);
    }
    cairo_translate(cr, -side.size.width / 2, 0);
    appkit::paintWithAlpha(cr, shown, [&] { drawHUDBar(cr, side, model, options); });
  };
  bar(from_, fromModel_, 1 - fade);
  bar(to, toModel, fade);
}

}  // namespace stenor
