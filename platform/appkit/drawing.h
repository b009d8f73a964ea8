#pragma once
// The shapes and effects the desktop pieces draw with, over a Cairo context:
// a colour, rounded rectangles (all four corners, or the bottom two only),
// ellipses, and a soft drop shadow cast by any shape. Coordinates are the
// context's own (view coordinates, y down). Stateless functions: each leaves
// the context's path set (path functions) or its state as it found it.

#include <functional>

#include <cairo.h>

#include "foundation/geometry.h"

namespace appkit {

using foundation::CGPoint;
using foundation::CGRect;
using foundation::CGSize;

// sRGB channels in 0...1; alpha is the opacity.
struct RGBA {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  RGBA withAlpha(double a) const { return {red, green, blue, a}; }
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

void setColor(cairo_t* cr, const RGBA& color);

// A new path: a rectangle whose corners are rounded with `radius`, which is
// reduced to half the shorter side (and never below 0).
void roundedRectPath(cairo_t* cr, const CGRect& rect, double radius);
// A new path: square top corners, bottom corners rounded with `radius`.
void bottomRoundedRectPath(cairo_t* cr, const CGRect& rect, double radius);
// A new path: the ellipse inscribed in `rect`.
void ellipsePath(cairo_t* cr, const CGRect& rect);

// The corner radius a rounded rectangle of `rect` really gets.
double clampedRadius(const CGRect& rect, double radius);

// Draws the shadow that the shape traced by `path` casts: the shape filled
// with `color`, blurred by `radius` points and moved by `offset`. The shape
// itself is not drawn. `scale` is the device pixels per point of the
// context, so the blur is computed at the pixel size it is shown at.
void drawShadow(cairo_t* cr, const std::function<void(cairo_t*)>& path, const RGBA& color, double radius,
                CGPoint offset, double scale = 1);

}  // namespace appkit
