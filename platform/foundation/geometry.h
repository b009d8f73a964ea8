#pragma once
// Plain screen geometry in points: a point, a size and a rectangle with the
// edge helpers the window code reasons in. The y axis is whatever the caller
// says (screen coordinates grow upwards, view coordinates downwards); these
// types only carry numbers. Plain values, safe to share.

namespace foundation {

using CGFloat = double;

struct CGPoint {
  CGFloat x = 0;
  CGFloat y = 0;
  friend bool operator==(const CGPoint&, const CGPoint&) = default;
};

struct CGSize {
  CGFloat width = 0;
  CGFloat height = 0;
  friend bool operator==(const CGSize&, const CGSize&) = default;
};

// Origin at the minimum corner; width and height are taken as given
// (callers build rectangles with non-negative sizes).
struct CGRect {
  CGPoint origin;
  CGSize size;

  CGRect() = default;
  CGRect(CGFloat x, CGFloat y, CGFloat width, CGFloat height) : origin{x, y}, size{width, height} {}

  CGFloat minX() const { return origin.x; }
  CGFloat midX() const { return origin.x + size.width / 2; }
  CGFloat maxX() const { return origin.x + size.width; }
  CGFloat minY() const { return origin.y; }
  CGFloat midY() const { return origin.y + size.height / 2; }
  CGFloat maxY() const { return origin.y + size.height; }
  CGFloat width() const { return size.width; }
  CGFloat height() const { return size.height; }

  // The minimum edges belong to the rectangle, the maximum edges do not, so
  // two screens side by side never both contain a point on their border.
  bool contains(CGPoint p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

  friend bool operator==(const CGRect&, const CGRect&) = default;
};

}  // namespace foundation
