/*
 * Holds the Vantle mark as vector outlines in unit coordinates and adds them to a cairo path at a
 * chosen place and size. The shapes are constant lists built on first use; appendPath() walks such
 * a list, sends its points through place() and issues the matching cairo calls. Both coordinates
 * are fractions of the mark's width, so the mark keeps its proportions in a rectangle of any
 * shape.
 */
#include "stenor/shell/vantle_mark_path.h"

namespace stenor::VantleMarkPath {

namespace {

using K = Segment::Kind;

Segment move(double x, double y) { return {K::move, x, y}; }
Segment line(double x, double y) { return {K::line, x, y}; }
// Takes the end point first and the two control points after it, the order in which Segment stores
// them. Cairo wants the end point last, so appendPath() reorders them.
Segment curve(double x, double y, double c1x, double c1y, double c2x, double c2y) {
  return {K::curve, x, y, c1x, c1y, c2x, c2y};
}
Segment close() { return {K::close}; }

}  // namespace

// The outline ends on the point where it starts, (0.71165, 0.35492), before it is closed. Its y
// values reach about 0.84, so the mark is lower than it is wide.
const std::vector<Segment>& body() {
  static const std::vector<Segment> segments = {
      move(0.71165, 0.35492),
      curve(0.70262, 0.35825, 0.70915, 0.35694, 0.70601, 0.35816),
      line(0.38993, 0.36667),
      curve(0.37596, 0.37733, 0.38346, 0.36684, 0.37783, 0.37114),
      line(0.34221, 0.48916),
      curve(0.34453, 0.50245, 0.34084, 0.49371, 0.3417, 0.49863),
      curve(0.35658, 0.50851, 0.34736, 0.50626, 0.35183, 0.50851),
      line(0.43627, 0.50851),
      curve(0.4498, 0.517, 0.44204, 0.50851, 0.44729, 0.51181),
      curve(0.44801, 0.53286, 0.4523, 0.52219, 0.4516, 0.52835),
      line(0.20403, 0.83917),
      curve(0.19461, 0.84111, 0.20177, 0.84201, 0.19781, 0.84282),
      curve(0.19102, 0.83219, 0.19142, 0.8394, 0.18991, 0.83564),
      line(0.25681, 0.6285),
      curve(0.25466, 0.61506, 0.25829, 0.62394, 0.25749, 0.61894),
      curve(0.24253, 0.60888, 0.25184, 0.61118, 0.24733, 0.60888),
      line(0.16872, 0.60888),
      curve(0.15647, 0.60255, 0.16385, 0.60888, 0.15929, 0.60652),
      curve(0.15457, 0.58889, 0.15366, 0.59857, 0.15295, 0.59348),
      line(0.22411, 0.39151),
      curve(0.22209, 0.37769, 0.22575, 0.38685, 0.225, 0.38169),
      curve(0.20956, 0.37153, 0.21918, 0.3737, 0.21449, 0.3714),
      line(0.01541, 0.37676),
      curve(0.00369, 0.37161, 0.01093, 0.37687, 0.00663, 0.37499),
      curve(0.0002, 0.35929, 0.00075, 0.36823, -0.00053, 0.36371),
      line(0.03025, 0.17873),
      curve(0.04175, 0.16655, 0.03125, 0.17271, 0.0358, 0.1679),
      line(0.77909, 0.00037),
      curve(0.79158, 0.00315, 0.78349, -0.00062, 0.78807, 0.00042),
      curve(0.80837, 0.03135, 0.79902, 0.00725, 0.80512, 0.01674),
      curve(0.79377, 0.19257, 0.81566, 0.06415, 0.81102, 0.12523),
      curve(0.72903, 0.34095, 0.77651, 0.25991, 0.75121, 0.3157),
      curve(0.71165, 0.35492, 0.72315, 0.34765, 0.71725, 0.35227),
      close(),
  };
  // The list is a function-local static, so the reference stays valid after the call and repeated
  // drawing does not rebuild it.
  return segments;
}

// A second closed outline, starting and ending at (0.78343, 0.01591), kept apart from the body so
// that a caller can paint the two differently.
const std::vector<Segment>& mouthOpening() {
  static const std::vector<Segment> segments = {
      move(0.78343, 0.01591),
      curve(0.77685, 0.01742, 0.78138, 0.01539, 0.77921, 0.01612),
      curve(0.76542, 0.02736, 0.77319, 0.01943, 0.76939, 0.02284),
      curve(0.70395, 0.16956, 0.7442, 0.05152, 0.72047, 0.10511),
      curve(0.68946, 0.3238, 0.68744, 0.234, 0.68248, 0.2924),
      curve(0.6947, 0.33801, 0.69077, 0.32966, 0.69246, 0.33448),
      curve(0.69975, 0.34249, 0.69615, 0.34028, 0.6977, 0.34197),
      curve(0.70633, 0.34099, 0.7018, 0.34301, 0.70397, 0.34228),
      curve(0.71776, 0.33105, 0.70999, 0.33898, 0.71379, 0.33557),
      curve(0.77923, 0.18885, 0.73898, 0.30689, 0.76271, 0.25329),
      curve(0.79372, 0.03461, 0.79574, 0.12441, 0.8007, 0.066),
      curve(0.78848, 0.0204, 0.79241, 0.02874, 0.79072, 0.02392),
      curve(0.78343, 0.01591, 0.78703, 0.01813, 0.78548, 0.01644),
      close(),
  };
  return segments;
}

// Three separate strokes, given as pairs of end points and not as segments, so appendPath() does
// not take them. The middle one is level and reaches furthest right, to x = 0.9925.
const std::array<SoundLine, 3>& soundLines() {
  static const std::array<SoundLine, 3> lines = {{
      {{0.8323, 0.12427}, {0.91447, 0.08256}},
      {{0.82807, 0.18799}, {0.9925, 0.18799}},
      {{0.81316, 0.25353}, {0.91447, 0.28068}},
  }};
  return lines;
}

// Scales y by the width as well; the height plays no part. In a rectangle at (10, 20) with width
// 100 and height 50, the point (0.5, 0.25) lands on (60, 45).
foundation::CGPoint place(foundation::CGPoint unit, const foundation::CGRect& rect) {
  return {rect.minX() + unit.x * rect.width(), rect.minY() + unit.y * rect.width()};
}

// Adds to the path already in cr without starting a new one, filling or stroking. Several outlines
// can thus be gathered before the caller paints them.
void appendPath(cairo_t* cr, const std::vector<Segment>& segments, const foundation::CGRect& rect) {
  for (const Segment& s : segments) {
    const auto p = place({s.x, s.y}, rect);
    switch (s.kind) {
      case K::move: cairo_move_to(cr, p.x, p.y); break;
      case K::line: cairo_line_to(cr, p.x, p.y); break;
      case K::curve: {
        const auto c1 = place({s.c1x, s.c1y}, rect), c2 = place({s.c2x, s.c2y}, rect);
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, p.x, p.y);
        break;
      }
      case K::close: cairo_close_path(cr); break;
    }
  }
}

}  // namespace stenor::VantleMarkPath
