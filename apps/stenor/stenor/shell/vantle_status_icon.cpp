/*
 * Turns an indicator and three line lengths into a one-colour picture, working in points
 * throughout. image makes a surface, scales its context, sets the colour and hands over to draw,
 * which asks markRect where the mark goes, fills the body and then adds what the indicator calls
 * for. markRect and draw take their sound lines from the same function, so the centring fits the
 * lines that are drawn. The mark has to be filled before the badge, because the badge erases part
 * of it.
 */
#include "stenor/shell/vantle_status_icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "appkit/image_surface.h"
#include "stenor/shell/vantle_mark_path.h"

namespace stenor::VantleStatusIcon {

namespace {

using foundation::CGPoint;
using foundation::CGRect;
using Indicator = VantleMenuModel::Indicator;

// How the mark is cut: the mouth's hole is 70 % of the opening, the sound
// lines stand 1.2 points off it and are drawn 1.2 times their length.
constexpr double kHoleScale = 0.7;
constexpr double kLineOffset = 1.2;
constexpr double kLineStretch = 1.2;

// Bounds of the path alone: cairo leaves line width and surface size out of this, so a 1 by 1
// scratch surface is enough, and strokes need a margin of their own (see markRect).
CGRect extents(cairo_t* cr) {
  double x1, y1, x2, y2;
  cairo_path_extents(cr, &x1, &y1, &x2, &y2);
  return CGRect(x1, y1, x2 - x1, y2 - y1);
}

// Bounds of a path placed in `rect`, measured on a scratch context.
CGRect pathBounds(const std::vector<VantleMarkPath::Segment>& segments, const CGRect& rect) {
  appkit::CairoSurface scratch = appkit::makeImageSurface(1, 1);
  appkit::CairoContext cr(cairo_create(scratch.get()));
  VantleMarkPath::appendPath(cr.get(), segments, rect);
  return extents(cr.get());
}

struct LineSegment {
  CGPoint from, to;
};

// Each line is pushed away from the mouth's centre and lengthened from its start. With the centre
// at (6, 5) and a line from (10, 5) to (12, 5), the push is (1.2, 0): it starts at 11.2 and ends
// at 13.6 when idle, at 15.3 for level 2.05.
std::array<LineSegment, 3> soundLines(const CGRect& r, const std::optional<Levels>& stretches) {
  const CGRect mouth = pathBounds(VantleMarkPath::mouthOpening(), r);
  const CGPoint c{mouth.midX(), mouth.midY()};
  std::array<LineSegment, 3> result;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& line = VantleMarkPath::soundLines()[i];
    const CGPoint s = VantleMarkPath::place(line.from, r), e = VantleMarkPath::place(line.to, r);
    const CGPoint d{e.x - s.x, e.y - s.y};
    const double stretch = stretches ? (*stretches)[i] : kLineStretch;
    // The midpoint uses the idle stretch even when levels are given, so the push stays the same
    // from frame to frame and only the far end moves.
    const CGPoint m{s.x + d.x * kLineStretch / 2, s.y + d.y * kLineStretch / 2};
    const CGPoint u{m.x - c.x, m.y - c.y};
    // Keeps the division below defined if a midpoint falls on the mouth's centre.
    const double length = std::max(std::hypot(u.x, u.y), 0.001);
    const CGPoint n{u.x / length, u.y / length};
    result[i] = {{s.x + n.x * kLineOffset, s.y + n.y * kLineOffset},
                 {s.x + d.x * stretch + n.x * kLineOffset, s.y + d.y * stretch + n.y * kLineOffset}};
  }
  return result;
}

void fillMark(cairo_t* cr, const CGRect& r) {
  cairo_new_path(cr);
  VantleMarkPath::appendPath(cr, VantleMarkPath::body(), r);
  const CGRect mouth = pathBounds(VantleMarkPath::mouthOpening(), r);
  cairo_save(cr);
  // Scales about the mouth's centre: a point 2 off it lands 1.4 off. cairo transforms points as
  // they are added, so the restore below leaves the shrunken hole in the path.
  cairo_translate(cr, mouth.midX(), mouth.midY());
  cairo_scale(cr, kHoleScale, kHoleScale);
  cairo_translate(cr, -mouth.midX(), -mouth.midY());
  VantleMarkPath::appendPath(cr, VantleMarkPath::mouthOpening(), r);
  cairo_restore(cr);
  // Even-odd leaves the hole open whichever way its outline runs. The rule is set back by hand
  // because the restore has already happened.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

void drawBadge(cairo_t* cr, const CGRect& b) {
  cairo_save(cr);
  // A ring around the disc is cleared, so the badge reads as its own shape
  // on any panel colour; the exclamation mark is cut out of the disc.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  appkit::ellipsePath(cr, CGRect(b.minX() - 1.25, b.minY() - 1.25, b.width() + 2.5, b.height() + 2.5));
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  appkit::ellipsePath(cr, b);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  appkit::roundedRectPath(cr, CGRect(b.midX() - 0.7, b.minY() + 1.6, 1.4, 3.3), 0.7);
  cairo_fill(cr);
  appkit::ellipsePath(cr, CGRect(b.midX() - 0.75, b.maxY() - 2.85, 1.5, 1.5));
  cairo_fill(cr);
  cairo_restore(cr);
}

// R0 moved so the mark with its idle sound lines is centred in a box 22
// points wide: the mark sits alike in every variant.
CGRect markRect() {
  const CGRect r0(0, 0, 18, 18 * 0.842);
  CGRect b = pathBounds(VantleMarkPath::body(), r0);
  // A stroke 1.4 wide with round caps covers 0.7 around its end points, so this margin has to
  // follow the width in strokeLines.
  auto add = [&b](CGPoint p) {
    const double minX = std::min(b.minX(), p.x - 0.7), minY = std::min(b.minY(), p.y - 0.7);
    const double maxX = std::max(b.maxX(), p.x + 0.7), maxY = std::max(b.maxY(), p.y + 0.7);
    b = CGRect(minX, minY, maxX - minX, maxY - minY);
  };
  for (const LineSegment& line : soundLines(r0, std::nullopt)) {
    add(line.from);
    add(line.to);
  }
  const double dx = 11 - b.midX(), dy = kHeight / 2 - b.midY();
  return CGRect(r0.minX() + dx, r0.minY() + dy, r0.width(), r0.height());
}

void strokeLines(cairo_t* cr, const std::array<LineSegment, 3>& lines) {
  cairo_save(cr);
  cairo_set_line_width(cr, 1.4);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (const LineSegment& line : lines) {
    cairo_new_path(cr);
    cairo_move_to(cr, line.from.x, line.from.y);
    cairo_line_to(cr, line.to.x, line.to.y);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

}  // namespace

const Levels& recordingStill() {
  static const Levels levels = {2.05, 2.05, 2.05};
  return levels;
}

const std::vector<Levels>& recordingFrames() {
  static const std::vector<Levels> frames = [] {
    auto a = [](int k) { return 0.6 + 1.45 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / 6)); };
    std::vector<Levels> list;
    // Frame 0 asks for a(-1), which equals a(1) since the cosine is even. The outer lines trail
    // the middle one by a frame.
    for (int i = 0; i < 6; ++i) list.push_back({a(i - 1), a(i), a(i - 1)});
    return list;
  }();
  return frames;
}

std::string_view description(Indicator indicator) {
  switch (indicator) {
    case Indicator::idle: return "Vantle";
    case Indicator::recording: return "Vantle, listening";
    case Indicator::processing: return "Vantle, processing";
    case Indicator::error: return "Vantle, needs attention";
  }
  return "Vantle";
}

// Frame 13 gives frame 1. The number must not be negative, as its remainder would be negative too.
Levels levelsFor(std::optional<int> recordingFrame) {
  if (!recordingFrame) return recordingStill();
  return recordingFrames()[static_cast<std::size_t>(*recordingFrame % 6)];
}

void draw(cairo_t* cr, Indicator indicator, const Levels& levels) {
  const CGRect r = markRect();
  fillMark(cr, r);
  switch (indicator) {
    case Indicator::idle: strokeLines(cr, soundLines(r, std::nullopt)); break;
    case Indicator::recording: strokeLines(cr, soundLines(r, levels)); break;
    case Indicator::processing:
      for (const LineSegment& line : soundLines(r, std::nullopt)) {
        appkit::ellipsePath(cr, CGRect(line.to.x - 1, line.to.y - 1, 2, 2));
        cairo_fill(cr);
      }
      break;
    case Indicator::error: drawBadge(cr, CGRect(r.maxX() - 6.5, 0, 8.5, 8.5)); break;
  }
}

appkit::CairoSurface image(Indicator indicator, const Levels& levels, double scale, const appkit::RGBA& color) {
  // At scale 1.25 the height of 22.5 pixels rounds to 23, while the drawing keeps the exact scale.
  appkit::CairoSurface picture = appkit::makeImageSurface(static_cast<int>(std::lround(kWidth * scale)),
                                                          static_cast<int>(std::lround(kHeight * scale)));
  appkit::CairoContext cr(cairo_create(picture.get()));
  cairo_scale(cr.get(), scale, scale);
  appkit::setColor(cr.get(), color);
  draw(cr.get(), indicator, levels);
  return picture;
}

}  // namespace stenor::VantleStatusIcon
