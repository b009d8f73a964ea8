/*
 * Builds Cairo paths for rounded rectangles and ellipses, and draws blurred shadows. The path
 * functions replace the context's current path and leave filling or stroking to the caller. A
 * shadow is made in memory: the shape is filled into an alpha mask at device resolution, blurred
 * there, and then used to paint the colour.
 */
#include "appkit/drawing.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "appkit/cairo_handles.h"

namespace appkit {

void setColor(cairo_t* cr, const RGBA& color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

// A 100 x 20 rectangle asked for radius 30 gets 10. The limit at 0 is applied last, so a negative
// radius or size also ends at 0.
double clampedRadius(const CGRect& rect, double radius) {
  const double half = std::min(rect.width(), rect.height()) / 2;
  return std::max(0.0, std::min(radius, half));
}

void roundedRectPath(cairo_t* cr, const CGRect& rect, double radius) {
  const double r = clampedRadius(rect, radius);
  const double x = rect.minX(), y = rect.minY(), w = rect.width(), h = rect.height();
  constexpr double pi = std::numbers::pi;
  cairo_new_path(cr);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  // With y down, Cairo's angles grow clockwise. The arcs run from the top right corner round to
  // the top left, and Cairo joins each to the one before with a straight edge.
  cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
  cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
  cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

void bottomRoundedRectPath(cairo_t* cr, const CGRect& rect, double radius) {
  const double r = clampedRadius(rect, radius);
  const double x = rect.minX(), y = rect.minY(), w = rect.width(), h = rect.height();
  constexpr double pi = std::numbers::pi;
  cairo_new_path(cr);
  cairo_move_to(cr, x, y);
  cairo_line_to(cr, x + w, y);
  if (r > 0) {
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
  } else {
    cairo_line_to(cr, x + w, y + h);
    cairo_line_to(cr, x, y + h);
  }
  cairo_close_path(cr);
}

void ellipsePath(cairo_t* cr, const CGRect& rect) {
  cairo_new_path(cr);
  // Leaves an empty path. Scaling by 0 would give a matrix that cannot be inverted and put the
  // context into an error state.
  if (rect.width() <= 0 || rect.height() <= 0) return;
  // The path is not part of the saved state, so it survives the restore while the scaling is
  // undone. A later stroke therefore keeps an even line width.
  SavedState saved(cr);
  cairo_translate(cr, rect.midX(), rect.midY());
  cairo_scale(cr, rect.width() / 2, rect.height() / 2);
  cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
}

namespace {

// One box-blur pass along rows (stride 1) or columns of an A8 image.
void boxPass(std::vector<double>& pixels, int width, int height, int reach, bool alongRows) {
  if (reach <= 0) return;
  const int length = alongRows ? width : height;
  const int lines = alongRows ? height : width;
  std::vector<double> line(length);
  const double span = 2.0 * reach + 1;
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> double& { return alongRows ? pixels[l * width + i] : pixels[i * width + l]; };
    // The sums need the original values, and at(i) is overwritten along the way, so the line is
    // copied first.
    for (int i = 0; i < length; ++i) line[i] = at(i);
    double sum = 0;
    // Pixels beyond the ends count as 0 but still count in the span, so the blur fades out at the
    // borders.
    for (int i = -reach; i <= reach; ++i) sum += (i >= 0 && i < length) ? line[i] : 0;
    for (int i = 0; i < length; ++i) {
      at(i) = sum / span;
      // Slides the window by one: with reach 2 at i = 5 it covers 3 to 7, so 3 leaves and 8
      // enters.
      const int out = i - reach, in = i + reach + 1;
      if (out >= 0) sum -= line[out];
      if (in < length) sum += line[in];
    }
  }
}

}  // namespace

// The path callback runs twice, first on cr to measure and then on the mask's context, so it must
// draw on the context it is given.
void drawShadow(cairo_t* cr, const std::function<void(cairo_t*)>& path, const RGBA& color, double radius,
                CGPoint offset, double scale) {
  if (color.alpha <= 0) return;
  // The shape's extent in user space, grown by the blur's reach.
  path(cr);
  double x1, y1, x2, y2;
  cairo_path_extents(cr, &x1, &y1, &x2, &y2);
  cairo_new_path(cr);
  if (x2 <= x1 || y2 <= y1) return;
  const double reach = std::max(0.0, radius);
  // One more unit on each side leaves room for soft edges. For x from 10 to 30, radius 4 and scale
  // 2, left is 5 and the mask is 61 pixels wide.
  const double left = std::floor(x1 - reach - 1), top = std::floor(y1 - reach - 1);
  const int width = static_cast<int>(std::ceil((x2 - x1 + 2 * reach + 2) * scale)) + 1;
  const int height = static_cast<int>(std::ceil((y2 - y1 + 2 * reach + 2) * scale)) + 1;

  CairoSurface mask(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  {
    CairoContext mc(cairo_create(mask.get()));
    cairo_scale(mc.get(), scale, scale);
    // Puts the user-space point left, top at the mask's first pixel.
    cairo_translate(mc.get(), -left, -top);
    path(mc.get());
    cairo_set_source_rgba(mc.get(), 0, 0, 0, 1);
    cairo_fill(mc.get());
  }
  // Cairo must finish its drawing before the bytes are read directly, and must be told afterwards
  // that they changed.
  cairo_surface_flush(mask.get());
  unsigned char* data = cairo_image_surface_get_data(mask.get());
  // Cairo may pad its rows, so the surface is indexed by stride and the packed copy by width.
  const int stride = cairo_image_surface_get_stride(mask.get());
  std::vector<double> pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels[y * width + x] = data[y * stride + x];
  // Three box passes each way approximate a Gaussian whose deviation is half
  // the radius, which is how a shadow radius reads on screen.
  const int box = static_cast<int>(std::lround(reach * scale / 2));
  // Radius 8 at scale 2 gives a reach of 8, an average over 17 pixels. Below a product of 1 the
  // reach rounds to 0 and the passes do nothing.
  for (int pass = 0; pass < 3; ++pass) {
    boxPass(pixels, width, height, box, true);
    boxPass(pixels, width, height, box, false);
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      data[y * stride + x] = static_cast<unsigned char>(std::clamp(std::lround(pixels[y * width + x]), 0L, 255L));
  cairo_surface_mark_dirty(mask.get());

  SavedState saved(cr);
  cairo_translate(cr, left + offset.x, top + offset.y);
  // Mask pixels are device pixels, so this brings them back to user units: 61 pixels at scale 2
  // cover 30.5.
  cairo_scale(cr, 1 / scale, 1 / scale);
  setColor(cr, color);
  cairo_mask_surface(cr, mask.get(), 0, 0);
}

}  // namespace appkit
