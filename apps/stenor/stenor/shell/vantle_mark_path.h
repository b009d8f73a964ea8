#pragma once
// VantleMarkPath: the product mark as vector data in unit coordinates: its
// outline (body), the narrow mouth opening cut out of it, and the three
// sound lines beside the mouth. A point (x, y) lands in a rectangle R at
// (R.minX + x · R.width, R.minY + y · R.width): both axes scale by the
// width, and y grows downwards. Constant tables, safe to share.

#include <array>
#include <vector>

#include <cairo.h>

#include "foundation/geometry.h"

namespace stenor::VantleMarkPath {

struct Segment {
  enum class Kind { move, line, curve, close };
  Kind kind;
  double x = 0, y = 0;               // the end point
  double c1x = 0, c1y = 0, c2x = 0, c2y = 0;  // control points of a curve
};

struct SoundLine {
  foundation::CGPoint from;
  foundation::CGPoint to;
};

const std::vector<Segment>& body();
const std::vector<Segment>& mouthOpening();
const std::array<SoundLine, 3>& soundLines();

// A new path of `segments` placed in `rect`.
void appendPath(cairo_t* cr, const std::vector<Segment>& segments, const foundation::CGRect& rect);
foundation::CGPoint place(foundation::CGPoint unit, const foundation::CGRect& rect);

}  // namespace stenor::VantleMarkPath
