/*
 * Paints computed waveform bars in one of three styles. Equalizer and beads fill one rounded shape
 * per bar, centred on the bar's position, while thread joins points taken from the bars into a
 * single wavy line. Nothing is kept between calls, and no bars means nothing is drawn.
 */
#include "stenor/bar/hud_waveform_marks.h"

#include <algorithm>

#include "appkit/cairo_handles.h"
#include "appkit/drawing.h"

namespace stenor::HUDWaveformMarks {

using foundation::CGPoint;
using foundation::CGRect;

namespace {

appkit::RGBA rgba(const HUDColor& c) { return {c.red, c.green, c.blue, c.alpha}; }

void fillCentred(cairo_t* cr, const HUDWaveBar& bar, double width, double height, double radius) {
  appkit::roundedRectPath(cr, CGRect(bar.x - width / 2, bar.y - height / 2, width, height), radius);
  appkit::setColor(cr, rgba(bar.color));
  cairo_fill(cr);
}

void drawThread(const std::vector<HUDWaveBar>& bars, cairo_t* cr) {
  // A line needs two points, so a single bar leaves this style blank.
  if (bars.size() < 2) return;
  const std::vector<CGPoint> points = threadPoints(bars);
  double widest = 0;
  // The line has one thickness throughout, taken from the widest bar and never below 1.5.
  for (const HUDWaveBar& bar : bars) widest = std::max(widest, bar.width);
  appkit::SavedState saved(cr);
  cairo_set_line_width(cr, std::max(0.75 * widest, 1.5));
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 10);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const CGPoint a = points[i - 1], b = points[i];
    const double m = (a.x + b.x) / 2;
    // Cairo draws cubics; a quadratic with control q becomes the cubic with
    // controls at two thirds of the way to q from each end.
    auto quadTo = [cr](CGPoint from, CGPoint control, CGPoint to) {
      cairo_curve_to(cr, from.x + 2.0 / 3 * (control.x - from.x), from.y + 2.0 / 3 * (control.y - from.y),
                     to.x + 2.0 / 3 * (control.x - to.x), to.y + 2.0 / 3 * (control.y - to.y), to.x, to.y);
    };
    const CGPoint mid{m, (a.y + b.y) / 2};
    cairo_new_path(cr);
    cairo_move_to(cr, a.x, a.y);
    // Each control lies level with its own end, so the curve leaves and arrives horizontally and
    // neighbouring segments join smoothly. From (0, 10) to (8, 2) the controls are (2, 10) and (6,
    // 2), meeting at (4, 6) in the same direction.
    quadTo(a, {(a.x + m) / 2, a.y}, mid);
    quadTo(mid, {(b.x + m) / 2, b.y}, b);
    // A segment takes the colour of its later bar, so the first bar's colour does not appear.
    appkit::setColor(cr, rgba(bars[i].color));
    cairo_stroke(cr);
  }
}

}  // namespace

std::vector<CGPoint> threadPoints(const std::vector<HUDWaveBar>& bars) {
  std::vector<CGPoint> points;
  points.reserve(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Distance from the bar's middle to the centre of its round end: height 20 and width 4 give 8.
    // Even bars use the upper end and odd ones the lower, which makes the zigzag; a bar no taller
    // than wide stays at its middle.
    const double d = std::max(bars[i].height - bars[i].width, 0.0) / 2;
    points.push_back({bars[i].x, i % 2 == 0 ? bars[i].y - d : bars[i].y + d});
  }
  return points;
}

void draw(const std::vector<HUDWaveBar>& bars, HUDWaveformStyle style, cairo_t* cr) {
  switch (style) {
    case HUDWaveformStyle::equalizer:
      for (const HUDWaveBar& bar : bars) fillCentred(cr, bar, bar.width, bar.height, std::min(bar.width, bar.height) / 2);
      break;
    case HUDWaveformStyle::beads:
      for (const HUDWaveBar& bar : bars) {
        const double width = 1.6 * bar.width;
        // At least as tall as wide, so a low bar becomes a circle: width 4 and height 5 give 6.4
        // by 6.4 with radius 3.2, while height 20 gives 6.4 by 14.
        fillCentred(cr, bar, width, std::max(width, 0.7 * bar.height), 0.8 * bar.width);
      }
      break;
    case HUDWaveformStyle::thread:
      drawThread(bars, cr);
      break;
  }
}

}  // namespace stenor::HUDWaveformMarks
