/*
 * Draws each symbol around the origin in units of its side `s`, with y growing downwards. The
 * public draw moves the origin to the wanted centre and sets the colour once; the helpers only
 * build paths, fill or stroke them, and set their own line width and cap.
 */
#include "stenor/bar/hud_symbols.h"

#include <cmath>
#include <numbers>

#include "appkit/cairo_handles.h"

namespace stenor::HUDSymbols {

using foundation::CGPoint;
using foundation::CGRect;

namespace {

void microphone(cairo_t* cr, double s) {
  // A capsule head, the cradle around it and the stem, in a unit of `s`.
  appkit::roundedRectPath(cr, CGRect(-0.2 * s, -0.5 * s, 0.4 * s, 0.66 * s), 0.2 * s);
  cairo_fill(cr);
  cairo_set_line_width(cr, 0.1 * s);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_new_path(cr);
  // Runs from the left end to the right by falling angles, so it passes through the bottom and
  // forms a cup below the head.
  cairo_arc_negative(cr, 0, -0.05 * s, 0.33 * s, std::numbers::pi, 0);
  cairo_stroke(cr);
  // The stem starts where the cradle is lowest: -0.05 + 0.33 = 0.28.
  cairo_move_to(cr, 0, 0.28 * s);
  cairo_line_to(cr, 0, 0.46 * s);
  cairo_stroke(cr);
}

void cross(cairo_t* cr, double s) {
  cairo_set_line_width(cr, 0.16 * s);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // The round caps reach 0.08 past each end, so the strokes extend to 0.46 of the side and stay
  // inside the half side of 0.5.
  cairo_move_to(cr, -0.38 * s, -0.38 * s);
  cairo_line_to(cr, 0.38 * s, 0.38 * s);
  cairo_move_to(cr, 0.38 * s, -0.38 * s);
  cairo_line_to(cr, -0.38 * s, 0.38 * s);
  cairo_stroke(cr);
}

void stopSquare(cairo_t* cr, double s) {
  appkit::roundedRectPath(cr, CGRect(-0.42 * s, -0.42 * s, 0.84 * s, 0.84 * s), 0.14 * s);
  cairo_fill(cr);
}

void infoCircle(cairo_t* cr, double s) {
  cairo_set_line_width(cr, 0.09 * s);
  cairo_new_path(cr);
  cairo_arc(cr, 0, 0, 0.44 * s, 0, 2 * std::numbers::pi);
  cairo_stroke(cr);
  // The letter's stem spans -0.08 to 0.26; the dot above it ends at -0.17, which leaves a gap
  // between them.
  appkit::roundedRectPath(cr, CGRect(-0.05 * s, -0.08 * s, 0.1 * s, 0.34 * s), 0.05 * s);
  cairo_fill(cr);
  appkit::ellipsePath(cr, CGRect(-0.065 * s, -0.3 * s, 0.13 * s, 0.13 * s));
  cairo_fill(cr);
}

void star(cairo_t* cr, double cx, double cy, double r) {
  // Sets how far the sides curve in. With r = 1 the first side's controls are (0.112, -0.28) and
  // (0.28, -0.112), close to the centre, so the tips come out sharp; a larger factor makes a
  // fatter star.
  const double waist = 0.28 * r;
  cairo_move_to(cr, cx, cy - r);
  cairo_curve_to(cr, cx + waist * 0.4, cy - waist, cx + waist, cy - waist * 0.4, cx + r, cy);
  cairo_curve_to(cr, cx + waist, cy + waist * 0.4, cx + waist * 0.4, cy + waist, cx, cy + r);
  cairo_curve_to(cr, cx - waist * 0.4, cy + waist, cx - waist, cy + waist * 0.4, cx - r, cy);
  cairo_curve_to(cr, cx - waist, cy - waist * 0.4, cx - waist * 0.4, cy - waist, cx, cy - r);
  cairo_close_path(cr);
}

void sparkles(cairo_t* cr, double s) {
  // star only adds to the current path, so the path is emptied first and one fill paints all
  // three.
  cairo_new_path(cr);
  star(cr, -0.08 * s, 0.08 * s, 0.38 * s);
  star(cr, 0.3 * s, -0.28 * s, 0.18 * s);
  star(cr, 0.32 * s, 0.34 * s, 0.12 * s);
  cairo_fill(cr);
}

}  // namespace

void draw(cairo_t* cr, Symbol symbol, CGPoint center, double size, const appkit::RGBA& color) {
  if (size <= 0) return;
  // Taken before the translation, the colour and the helpers' line settings change the context.
  appkit::SavedState saved(cr);
  cairo_translate(cr, center.x, center.y);
  appkit::setColor(cr, color);
  switch (symbol) {
    case Symbol::microphone: microphone(cr, size); break;
    case Symbol::cross: cross(cr, size); break;
    case Symbol::stopSquare: stopSquare(cr, size); break;
    case Symbol::infoCircle: infoCircle(cr, size); break;
    case Symbol::sparkles: sparkles(cr, size); break;
  }
}

}  // namespace stenor::HUDSymbols
