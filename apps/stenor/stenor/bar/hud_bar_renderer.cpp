/*
 * Paints a finished layout back to front: shadows, fill, contents clipped to the bar's shape, then
 * the hairlines on its edge without that clip. Positions come from the layout's rectangles, while
 * the model supplies live values such as the voice bands, the words and the hover state, and the
 * options supply the clocks. Nothing is kept between calls; the parts share only the Cairo
 * context, whose colour, transform and clip are put back by scoped SavedState objects. drawHUDBar
 * runs the four public parts in order, and a caller using them singly must keep that order and
 * manage the clip itself.
 */
#include "stenor/bar/hud_bar_renderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "appkit/cairo_handles.h"
#include "appkit/drawing.h"
#include "appkit/image_surface.h"
#include "appkit/text.h"
#include "foundation/text_units.h"
#include "stenor/bar/hud_symbols.h"
#include "stenor/bar/hud_waveform_marks.h"

namespace stenor {

using appkit::RGBA;
using foundation::CGPoint;
using foundation::CGRect;

namespace {

constexpr double kPressedScale = 0.94;
constexpr double kPressedOpacity = 0.6;

RGBA rgba(const HUDColor& c) { return {c.red, c.green, c.blue, c.alpha}; }
// Multiplies the colour's own alpha instead of replacing it: a shadow colour of alpha 0.5 at
// opacity 0.6 is drawn at 0.3.
RGBA rgba(const HUDColor& c, double opacity) { return {c.red, c.green, c.blue, c.alpha * opacity}; }

// Moves each edge in by d. The size stops at zero, so a rectangle 6 wide inset by 4 becomes 0 wide
// rather than negative.
CGRect inset(const CGRect& r, double d) {
  return CGRect(r.minX() + d, r.minY() + d, std::max(0.0, r.width() - 2 * d), std::max(0.0, r.height() - 2 * d));
}

// Leaves the bar's outline as the context's current path, for the caller to fill, stroke or clip.
// The radius shrinks by the same amount as the rectangle so the inner curve runs parallel to the
// outer one: 18 inset by 0.25 becomes 17.75. The fill, clip, shadows and hairlines all trace this
// one path, which keeps their edges together.
void outlinePath(cairo_t* cr, const HUDBarLayout& layout, double insetBy) {
  const CGRect rect = inset(layout.outline, insetBy);
  if (layout.squareTop) {
    appkit::bottomRoundedRectPath(cr, rect, layout.cornerRadius - insetBy);
  } else {
    appkit::roundedRectPath(cr, rect, layout.cornerRadius - insetBy);
  }
}

bool collapsed(const HUDBarLayout& layout) { return layout.form == HUDBarLayout::Form::sliver; }

// The sliver gets one small fixed shadow, since the palette's is sized for a full bar. The pill
// and the column get the palette's wide shadow plus a tight one at 0.6 of its opacity that
// sharpens the edge; the awake island gets only the wide one. A sleeping island casts none.
void drawShadows(cairo_t* cr, const HUDBarLayout& layout, const HUDDrawOptions& options) {
  if (!options.shadows || layout.form == HUDBarLayout::Form::islandAsleep) return;
  const auto& p = layout.style.palette;
  auto path = [&](cairo_t* c) { outlinePath(c, layout, 0); };
  const bool islandForm = layout.form == HUDBarLayout::Form::islandAwake;
  if (!islandForm && collapsed(layout)) {
    appkit::drawShadow(cr, path, rgba(p.shadow), 6, {0, 2}, options.scale);
    return;
  }
  appkit::drawShadow(cr, path, rgba(p.shadow), p.shadowRadius, {0, p.shadowY}, options.scale);
  if (!islandForm) appkit::drawShadow(cr, path, rgba(p.shadow, 0.6), 1, {0, 0.5}, options.scale);
}

void drawGlass(cairo_t* cr, const HUDBarLayout& layout) {
  const auto& p = layout.style.palette;
  outlinePath(cr, layout, 0);
  // The island's fill follows squareTop, not the form: an awake island that floats without a
  // camera housing has squareTop off and is filled with the palette's glass like a pill.
  if (layout.squareTop) {
    appkit::setColor(cr, rgba(layout.style.island.fill));
  } else {
    // The glass colour's own alpha is set to 1 first, so the result is exactly opaqueGlassOpacity
    // and not the product of the two.
    appkit::setColor(cr, rgba(p.glass.withAlpha(1), p.opaqueGlassOpacity));
  }
  cairo_fill(cr);
}

// An island hanging from the screen's top edge gets no hairline at all, which lets its fill run on
// from the housing.
void drawHairlines(cairo_t* cr, const HUDBarLayout& layout) {
  if (layout.squareTop) return;
  const auto& p = layout.style.palette;
  appkit::SavedState saved(cr);
  cairo_set_line_width(cr, 0.5);
  if (layout.form == HUDBarLayout::Form::islandAwake) {
    outlinePath(cr, layout, 0);
    appkit::setColor(cr, rgba(p.innerStroke));
    cairo_stroke(cr);
    return;
  }
  // A stroke is centred on its path. At 0.5 wide and inset by 0.25 this one covers the first half
  // point inside the edge; the next, on the edge itself, covers a quarter point on each side and
  // so overlaps the outer half of this one. The inner stroke must come first for the outer colour
  // to end up on top.
  outlinePath(cr, layout, 0.25);
  appkit::setColor(cr, rgba(p.innerStroke));
  cairo_stroke(cr);
  outlinePath(cr, layout, 0);
  appkit::setColor(cr, rgba(p.outerStroke));
  cairo_stroke(cr);
}

void drawSliverLine(cairo_t* cr, const HUDBarLayout& layout) {
  if (!layout.sliverLine) return;
  const auto& p = layout.style.palette;
  RGBA color;
  // A warning wins over the idle line. With neither flag set nothing is drawn, even though the
  // layout may carry the line's rectangle.
  if (layout.content.warningSliver) {
    color = rgba(p.wave.error);
  } else if (layout.content.idleLine) {
    color = rgba(p.foreground, 0.62);
  } else {
    return;
  }
  appkit::roundedRectPath(cr, *layout.sliverLine, 1);
  appkit::setColor(cr, color);
  cairo_fill(cr);
}

void drawWave(cairo_t* cr, const HUDBarLayout& layout, const HUDModel& model, const HUDDrawOptions& options) {
  if (!layout.wave) return;
  const CGRect frame = *layout.wave;
  // The column's waveform is computed upright, w by t, and turned a quarter
  // turn back about its centre.
  const double width = layout.waveTurned ? frame.height() : frame.width();
  const double height = layout.waveTurned ? frame.width() : frame.height();
  HUDEqualizer::Frame input;
  input.size = {width, height};
  input.gap = layout.waveGap;
  input.time = options.wave.time;
  input.stateTime = options.wave.stateTime;
  input.bands = model.bands;
  input.colors = layout.style.palette.wave;
  input.quarterTurn = layout.waveTurned;
  const auto bars = HUDEqualizer::bars(layout.content.state, options.wave.previous, input);
  appkit::SavedState saved(cr);
  // Moves to the frame's centre, turns, then steps back by half of the upright size, so the bars
  // can be drawn from (0, 0). For a column frame 24 wide and 56 tall, width is 56 and height 24;
  // the upright corner (-28, -12) turns to (-12, 28), the frame's bottom-left, so the waveform
  // runs from bottom to top. Stepping back by the frame's own sides instead would put the turned
  // waveform off centre.
  cairo_translate(cr, frame.midX(), frame.midY());
  if (layout.waveTurned) cairo_rotate(cr, -std::numbers::pi / 2);
  cairo_translate(cr, -width / 2, -height / 2);
  HUDWaveformMarks::draw(bars, model.appearance.waveform, cr);
}

void drawCapsuleText(cairo_t* cr, const CGRect& frame, const std::string& text, const HUDBarLayout& layout,
                     RGBA fill) {
  appkit::roundedRectPath(cr, frame, frame.height() / 2);
  appkit::setColor(cr, fill);
  cairo_fill(cr);
  const HUDFonts fonts = HUDFonts::of(layout.style);
  const double width = appkit::measureText(text, fonts.medium).width;
  // The left edge comes from the measured width alone, so the text is centred; the extra point is
  // slack on the right, against a box that is a fraction too narrow.
  appkit::drawText(cr, text, fonts.medium, CGRect(frame.midX() - width / 2, frame.minY(), width + 1, frame.height()),
                   rgba(layout.style.palette.foreground), appkit::Truncation::none);
}

void drawKeycap(cairo_t* cr, const CGRect& frame, const std::string& label, const HUDBarLayout& layout) {
  const auto& p = layout.style.palette;
  appkit::roundedRectPath(cr, frame, 5);
  appkit::setColor(cr, rgba(p.keycap));
  cairo_fill(cr);
  {
    // The scope ends the thin line width before the label is drawn. The border is inset by half
    // its own width, with the radius cut to match (5 - 0.25 = 4.75), so it stays within the cap.
    appkit::SavedState saved(cr);
    appkit::roundedRectPath(cr, inset(frame, 0.25), 4.75);
    cairo_set_line_width(cr, 0.5);
    appkit::setColor(cr, rgba(p.innerStroke));
    cairo_stroke(cr);
  }
  // The label has 5 points of padding on either side, hence the width less 10, plus one point of
  // slack.
  appkit::drawText(cr, label, HUDFonts::of(layout.style).keycap,
                   CGRect(frame.minX() + 5, frame.minY(), frame.width() - 10 + 1, frame.height()),
                   rgba(p.keycapText), appkit::Truncation::none);
}

// Hovered is the hover state of the whole bar, as the callers pass it, so cancel and stop gain
// their discs together and not one by one under the pointer.
void drawQuietGlyph(cairo_t* cr, const CGRect& frame, HUDSymbols::Symbol symbol, double glyph, double ink,
                    const HUDBarLayout& layout, bool hovered) {
  const auto& p = layout.style.palette;
  if (hovered) {
    appkit::ellipsePath(cr, frame);
    appkit::setColor(cr, rgba(p.control));
    cairo_fill(cr);
  }
  // Hover lifts a faint glyph to 0.85 but never dims a strong one: cancel goes from 0.55 to 0.85,
  // while stop stays at 1.0.
  const double opacity = hovered && ink <= 0.85 ? 0.85 : ink;
  HUDSymbols::draw(cr, symbol, {frame.midX(), frame.midY()}, glyph, rgba(p.foreground, opacity));
}

// The slot motion's transform about the image's centre.
void applySlotMotion(cairo_t* cr, HUDSlotMotion motion, double t, double level, const CGRect& frame) {
  const double deg = std::numbers::pi / 180;
  // The origin moves to the image's centre so that turning and scaling happen about it. The last
  // line moves it back, and the caller goes on drawing in the bar's coordinates. The time t
  // already includes the slot's speed.
  cairo_translate(cr, frame.midX(), frame.midY());
  switch (motion) {
    case HUDSlotMotion::none: break;
    // A third of a turn for each unit of t, so a full turn takes 3; at t = 4 the angle is 480 -
    // 360 = 120 degrees.
    case HUDSlotMotion::spin: cairo_rotate(cr, std::fmod(120 * t, 360.0) * deg); break;
    case HUDSlotMotion::pulse: {
      // Swings between 0.91 and 1.09 of the size, once every 2π / 4, about 1.57 units of t.
      const double s = 1 + 0.09 * std::sin(4 * t);
      cairo_scale(cr, s, s);
      break;
    }
    // With y down, the negative offset lifts the image, by up to 3 points. The absolute value
    // makes it touch its resting place and rise again instead of dipping below.
    case HUDSlotMotion::bounce: cairo_translate(cr, 0, -3 * std::abs(std::sin(4 * t))); break;
    case HUDSlotMotion::wiggle:
      // Shakes by up to 9 degrees in bursts. The slower sine is the gate: above 0.3, about two
      // fifths of each 4.8-unit cycle, the shake is full; otherwise it falls to 0.15 of that, at
      // most 1.35 degrees.
      cairo_rotate(cr, 9 * std::sin(9 * t) * (std::sin(1.3 * t) > 0.3 ? 1 : 0.15) * deg);
      break;
    case HUDSlotMotion::voice: {
      const double s = 1 + 0.22 * level;
      cairo_scale(cr, s, s);
      break;
    }
  }
  cairo_translate(cr, -frame.midX(), -frame.midY());
}

void drawSlot(cairo_t* cr, const CGRect& frame, const HUDItem& item, const HUDModel& model,
              const HUDDrawOptions& options) {
  // The item's text is the key into the model's assets. An unknown key, a missing frame source or
  // a file that cannot be decoded leaves the slot blank but still holding its place, since the
  // layout is already fixed.
  const auto file = model.assets.find(item.text());
  if (file == model.assets.end() || !options.slotFrames) return;
  const HUDMediaSlot& slot = item.side() == HUDSlotSide::leading ? model.appearance.leadingSlot
                                                                  : model.appearance.trailingSlot;
  const bool still = options.snapshot || options.reduceMotion;
  // The frame at time 0 is fetched first because only the source knows the frame count, which
  // decides whether there is anything to animate. It also serves as the picture when the slot
  // stands still.
  const HUDSlotFrame probe = options.slotFrames(file->second, 0);
  if (probe.image == nullptr) return;
  // A single-frame image still animates if it has a motion, and a many-frame one does even without
  // a motion. A snapshot or reduced motion stops both.
  const bool animates = !still && (probe.frameCount > 1 || slot.motion != HUDSlotMotion::none);
  const double t = animates ? options.slotTime : 0;
  const double level = model.level();
  // For the voice motion the frames are also paced by the level: the factor is 0.25 in silence and
  // 1.35 at level 0.5, so t = 10 at speed 1 then asks for the frame at 13.5 s.
  const double frameTime = t * slot.speed * (slot.motion == HUDSlotMotion::voice ? level * 2.2 + 0.25 : 1);
  const HUDSlotFrame shown = animates ? options.slotFrames(file->second, frameTime) : probe;
  if (shown.image == nullptr) return;
  appkit::SavedState saved(cr);
  // Applied before the clip below, so the rounded corners turn and scale with the image instead of
  // cutting it off at the resting frame.
  if (animates) applySlotMotion(cr, slot.motion, t * slot.speed, level, frame);
  appkit::roundedRectPath(cr, frame, 0.22 * frame.width());
  cairo_clip(cr);
  const double iw = cairo_image_surface_get_width(shown.image), ih = cairo_image_surface_get_height(shown.image);
  // The smaller ratio shows the whole image without cropping. A 100 by 50 image in a 24-point
  // square gets 0.24 and is drawn 24 by 12, with 6 points left free above and below.
  const double fit = std::min(frame.width() / iw, frame.height() / ih);
  cairo_translate(cr, frame.midX() - iw * fit / 2, frame.midY() - ih * fit / 2);
  cairo_scale(cr, fit, fit);
  cairo_set_source_surface(cr, shown.image, 0, 0);
  // The filter belongs to the source pattern, so it has to be set after the surface becomes the
  // source; setting another source would lose it.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_paint(cr);
}

void drawItem(cairo_t* cr, const HUDPlacedItem& placed, const HUDBarLayout& layout, const HUDModel& model,
              const HUDDrawOptions& options) {
  const auto& p = layout.style.palette;
  const CGRect& f = placed.frame;
  const HUDItem& item = placed.item;
  // Built from the layout's style and row height so that the glyphs scale with the same control
  // size as the rest of the row; at 24 the microphone is drawn at 0.4 × 24 = 9.6.
  const HUDItemMeasure measure{layout.style, layout.rowHeight, model.cleanup, ""};
  const double C = measure.controlSize();
  const HUDFonts fonts = HUDFonts::of(layout.style);
  using K = HUDItem::Kind;
  switch (item.kind()) {
    case K::start:
      appkit::ellipsePath(cr, f);
      appkit::setColor(cr, rgba(p.control));
      cairo_fill(cr);
      HUDSymbols::draw(cr, HUDSymbols::Symbol::microphone, {f.midX(), f.midY()}, 0.4 * C, rgba(p.foreground));
      break;
    case K::hint:
    case K::keycap: {
      // The cap's height comes from the digit 0 and not from the label, so caps with different
      // labels are equally tall. It is centred in the item's frame, which may be taller.
      const double h = std::ceil(appkit::measureText("0", fonts.keycap).height) + 6;
      drawKeycap(cr, CGRect(f.minX(), f.midY() - h / 2, f.width(), h), item.text(), layout);
      break;
    }
    case K::slot: drawSlot(cr, f, item, model, options); break;
    case K::timer: {
      const RGBA color = model.limitWarning ? rgba(p.wave.error) : rgba(p.secondary);
      appkit::drawText(cr, elapsedText(elapsedSeconds(model, options.now)), fonts.medium, CGRect(f.minX(), f.minY(), f.width() + 1, f.height()), color,
                       appkit::Truncation::none);
      break;
    }
    case K::words:
      appkit::drawText(cr, wordCountText(item.count()), fonts.detail, CGRect(f.minX(), f.minY(), f.width() + 1, f.height()),
                       rgba(p.secondary), appkit::Truncation::none);
      break;
    case K::note:
      HUDSymbols::draw(cr, HUDSymbols::Symbol::infoCircle, {f.midX(), f.midY()}, 11, rgba(p.secondary));
      break;
    case K::modelChip:
      drawCapsuleText(cr, f, std::string(cleanupShortName(model.cleanup)), layout, rgba(p.chip));
      break;
    case K::action: drawCapsuleText(cr, f, item.outcomeAction()->title(), layout, rgba(p.chip)); break;
    case K::cancel:
      drawQuietGlyph(cr, f, HUDSymbols::Symbol::cross, 0.36 * C, 0.55, layout, model.hovered);
      break;
    case K::stop:
      drawQuietGlyph(cr, f, HUDSymbols::Symbol::stopSquare, 0.34 * C, 1.0, layout, model.hovered);
      break;
  }
}

// The controls drawn with the press style: chips and the quiet glyphs.
bool pressable(const HUDItem& item) {
  using K = HUDItem::Kind;
  return item.kind() == K::modelChip || item.kind() == K::action || item.kind() == K::cancel || item.kind() == K::stop;
}

// A control while the pointer holds it down: at 0.6 opacity, scaled to 0.94
// about its centre.
void drawPressed(cairo_t* cr, const HUDPlacedItem& placed, const HUDBarLayout& layout, const HUDModel& model,
                 const HUDDrawOptions& options) {
  appkit::SavedState saved(cr);
  const CGRect& f = placed.frame;
  appkit::paintWithAlpha(cr, kPressedOpacity, [&] {
    // Scales about the control's centre: an edge 12 points away is drawn at 11.28. The item's
    // frame is not changed, so its neighbours stay where they are.
    cairo_translate(cr, f.midX(), f.midY());
    cairo_scale(cr, kPressedScale, kPressedScale);
    cairo_translate(cr, -f.midX(), -f.midY());
    drawItem(cr, placed, layout, model, options);
  });
}

void drawTitle(cairo_t* cr, const HUDBarLayout& layout) {
  if (!layout.title || !layout.content.text) return;
  const auto& p = layout.style.palette;
  const RGBA color = layout.content.text->tone == HUDText::Tone::primary ? rgba(p.foreground) : rgba(p.secondary);
  appkit::drawText(cr, layout.content.text->text, HUDFonts::of(layout.style).title, *layout.title, color);
}

void drawTicker(cairo_t* cr, const HUDBarLayout& layout, const HUDModel& model) {
  if (!layout.ticker) return;
  const auto& p = layout.style.palette;
  const CGRect box = *layout.ticker;
  const bool live = !model.liveText.empty();
  std::string text = "Listening…";
  if (live) {
    // Counts graphemes, not bytes, so an accented letter or an emoji is never cut in half. With
    // 100 graphemes and room for 60, the first 40 are measured in bytes and the text starts after
    // them. The count > keep test must come first, because the unsigned subtraction would wrap
    // round.
    const std::size_t count = foundation::graphemeCount(model.liveText);
    const std::size_t keep = static_cast<std::size_t>(layout.style.island.tickerCharacters);
    text = count > keep ? model.liveText.substr(foundation::graphemePrefix(model.liveText, count - keep).size())
                        : model.liveText;
  }
  const appkit::Font font{.size = layout.style.metrics.titleSize};
  // Drawn into a group and masked by a gradient, so with live words the first
  // 14 % of the row fades in and the newest words stay in view.
  cairo_push_group(cr);
  // Truncates at the head, so when the kept words are still too wide for the row the oldest of
  // them go first.
  appkit::drawText(cr, text, font, box, live ? rgba(p.foreground, 0.92) : rgba(p.secondary),
                   appkit::Truncation::head, live);
  cairo_pattern_t* group = cairo_pop_group(cr);
  cairo_pattern_t* mask = cairo_pattern_create_linear(box.minX(), 0, box.maxX(), 0);
  // For live words the mask starts transparent and is opaque from 14 % on, 28 points into a row of
  // 200. The placeholder starts opaque, so it shows no fade.
  cairo_pattern_add_color_stop_rgba(mask, 0, 0, 0, 0, live ? 0 : 1);
  cairo_pattern_add_color_stop_rgba(mask, 0.14, 0, 0, 0, 1);
  cairo_pattern_add_color_stop_rgba(mask, 1, 0, 0, 0, 1);
  cairo_set_source(cr, group);
  cairo_mask(cr, mask);
  // Both patterns are owned here: cairo_pop_group hands over its reference, and the context holds
  // one of its own to the group as its source. Leaving out either call would leak a pattern on
  // every ticker redraw.
  cairo_pattern_destroy(mask);
  cairo_pattern_destroy(group);
}

}  // namespace

double shadowReach(const HUDBarLayout& layout) {
  // The shadow is shifted down by shadowY, so it reaches furthest below the bar: a radius of 10
  // shifted by 4 needs 14 points. Used on all sides, this leaves more room than needed above.
  return layout.style.palette.shadowRadius + layout.style.palette.shadowY;
}

void drawHUDBarBackground(cairo_t* cr, const HUDBarLayout& layout, const HUDDrawOptions& options) {
  appkit::SavedState saved(cr);
  drawShadows(cr, layout, options);
  drawGlass(cr, layout);
}

// Saves no state of its own, so the clip stays on the context until the caller restores it.
void clipToHUDBarShape(cairo_t* cr, const HUDBarLayout& layout) {
  outlinePath(cr, layout, 0);
  cairo_clip(cr);
}

void drawHUDBarContent(cairo_t* cr, const HUDBarLayout& layout, const HUDModel& model, const HUDDrawOptions& options) {
  if (layout.form == HUDBarLayout::Form::islandAsleep) return;
  appkit::SavedState saved(cr);
  drawSliverLine(cr, layout);
  drawWave(cr, layout, model, options);
  for (std::size_t i = 0; i < layout.items.size(); ++i) {
    // An empty pressedItem compares unequal to every index. An index that names something not
    // pressable, such as the timer or the start button, falls through to the ordinary drawing.
    if (options.pressedItem == i && pressable(layout.items[i].item)) {
      drawPressed(cr, layout.items[i], layout, model, options);
    } else {
      drawItem(cr, layout.items[i], layout, model, options);
    }
  }
  drawTitle(cr, layout);
  drawTicker(cr, layout, model);
}

void drawHUDBarEdge(cairo_t* cr, const HUDBarLayout& layout) {
  if (layout.form == HUDBarLayout::Form::islandAsleep) return;
  drawHairlines(cr, layout);
}

void drawHUDBar(cairo_t* cr, const HUDBarLayout& layout, const HUDModel& model, const HUDDrawOptions& options) {
  appkit::SavedState saved(cr);
  drawHUDBarBackground(cr, layout, options);
  {
    // The sliver's line is inside its glass; everything else is clipped to
    // the bar's shape as well.
    appkit::SavedState clip(cr);
    clipToHUDBarShape(cr, layout);
    drawHUDBarContent(cr, layout, model, options);
  }
  // Drawn after the clip's scope has ended; inside it, the outer half of the edge stroke would be
  // cut away.
  drawHUDBarEdge(cr, layout);
}

appkit::CairoSurface renderHUDBarPicture(const HUDBarLayout& layout, const HUDModel& model,
                                         const HUDDrawOptions& options, double margin) {
  // Rounds up after scaling, so a fractional size gains a pixel rather than losing its last
  // column: 201 points with a margin of 14 at scale 1.5 is 343.5, hence 344 pixels.
  const int width = static_cast<int>(std::ceil((layout.size.width + 2 * margin) * options.scale));
  const int height = static_cast<int>(std::ceil((layout.size.height + 2 * margin) * options.scale));
  appkit::CairoSurface picture = appkit::makeImageSurface(width, height);
  appkit::CairoContext cr(cairo_create(picture.get()));
  cairo_scale(cr.get(), options.scale, options.scale);
  // Must follow the scale, so that the margin is counted in points: 14 points at scale 2 move the
  // bar 28 pixels in.
  cairo_translate(cr.get(), margin, margin);
  drawHUDBar(cr.get(), layout, model, options);
  return picture;
}

}  // namespace stenor
