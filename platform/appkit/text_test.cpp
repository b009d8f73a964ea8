/*
 * Checks text, drawing and image helpers by properties that hold for correct output, not by stored
 * pictures. The text tests compare measured sizes with one another, while the two that draw paint
 * into an image surface and read pixel alpha back. Exact figures are asserted where arithmetic
 * fixes them, as with capped radii and counted pixels.
 */
#include "appkit/text.h"

#include <gtest/gtest.h>

#include "appkit/drawing.h"
#include "appkit/image_surface.h"

namespace appkit {
namespace {

TEST(Text, MeasuresWiderForLongerTextAndBiggerSizes) {
  const CGSize short12 = measureText("Light", {.size = 12});
  const CGSize long12 = measureText("Balanced", {.size = 12});
  const CGSize short24 = measureText("Light", {.size = 24});
  EXPECT_GT(short12.width, 0);
  EXPECT_GT(long12.width, short12.width);
  EXPECT_NEAR(short24.width, 2 * short12.width, 0.5);  // no hinting: widths scale with the size
  EXPECT_NEAR(short24.height, 2 * short12.height, 0.5);
  EXPECT_EQ(measureText("", {.size = 12}).width, 0);
}

TEST(Text, MonospacedDigitsAllMeasureAlike) {
  const Font mono{.size = 11.5, .face = FontFace::monospaced};
  EXPECT_DOUBLE_EQ(measureText("0:00", mono).width, measureText("8:88", mono).width);
  // In a proportional face "1" and "i" usually differ in width, so equality here shows that the
  // monospaced face was really chosen.
  EXPECT_DOUBLE_EQ(measureText("1111", mono).width, measureText("iiii", mono).width);
}

TEST(Text, TruncatedTextStaysInsideItsBox) {
  CairoSurface surface = makeImageSurface(120, 20);
  CairoContext cr(cairo_create(surface.get()));
  drawText(cr.get(), "a title far too long to fit into sixty points", {.size = 12}, CGRect(10, 0, 60, 20),
           {1, 1, 1, 1});
  // Both start outside the pixel range, so a drawing that leaves no ink fails the last check with
  // -1.
  int inkLeft = 120, inkRight = -1;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 120; ++x)
      if (pixelAt(surface.get(), x, y).alpha > 0) {
        inkLeft = std::min(inkLeft, x);
        inkRight = std::max(inkRight, x);
      }
  EXPECT_GE(inkLeft, 10);
  // The box spans x 10 to 70, so its last full column is 69; 70 leaves one column for a soft glyph
  // edge.
  EXPECT_LE(inkRight, 70);
  EXPECT_GT(inkRight, 50);  // the box is used, up to the ellipsis
}

TEST(Drawing, RoundedRectangleRadiusIsCappedAtHalfTheShorterSide) {
  EXPECT_DOUBLE_EQ(clampedRadius(CGRect(0, 0, 100, 36), 40), 18);
  EXPECT_DOUBLE_EQ(clampedRadius(CGRect(0, 0, 100, 36), 10), 10);
  EXPECT_DOUBLE_EQ(clampedRadius(CGRect(0, 0, 100, 36), -3), 0);
}

TEST(Drawing, ShadowFallsOutsideTheShapeAndFadesWithDistance) {
  CairoSurface surface = makeImageSurface(100, 100);
  CairoContext cr(cairo_create(surface.get()));
  // The offset of 6 moves the square's shadow from rows 30-70 to 36-76. Row 78 then lies 2 below
  // its edge, row 95 lies 19 below, and row 24 lies 12 above.
  drawShadow(
      cr.get(), [](cairo_t* c) { roundedRectPath(c, CGRect(30, 30, 40, 40), 0); }, {0, 0, 0, 1}, 8, {0, 6});
  const int inside = pixelAt(surface.get(), 50, 50).alpha;
  const int near = pixelAt(surface.get(), 50, 78).alpha;
  const int far = pixelAt(surface.get(), 50, 95).alpha;
  EXPECT_GT(inside, 200);
  EXPECT_GT(near, far);
  EXPECT_GT(near, 0);
  EXPECT_LT(pixelAt(surface.get(), 50, 24).alpha, near);  // moved down by the offset
}

TEST(ImageSurface, ComparisonCountsPixelsBeyondTheTolerance) {
  CairoSurface a = makeImageSurface(10, 10), b = makeImageSurface(10, 10), c = makeImageSurface(11, 10);
  for (cairo_surface_t* s : {a.get(), b.get()}) {
    CairoContext cr(cairo_create(s));
    cairo_set_source_rgba(cr.get(), 0.5, 0.5, 0.5, 1);
    cairo_paint(cr.get());
  }
  {
    CairoContext cr(cairo_create(b.get()));
    cairo_rectangle(cr.get(), 0, 0, 2, 1);
    cairo_set_source_rgba(cr.get(), 0.6, 0.5, 0.5, 1);
    cairo_fill(cr.get());
  }
  // The 2 by 1 rectangle changes two pixels, and only in red: 0.5 to 0.6 is about 25 steps of 255,
  // beyond a tolerance of 2 but within 30.
  EXPECT_EQ(compareImages(a.get(), b.get(), 2).differingPixels, 2);
  EXPECT_EQ(compareImages(a.get(), b.get(), 30).differingPixels, 0);
  EXPECT_FALSE(compareImages(a.get(), c.get(), 255).sameSize);
}

}  // namespace
}  // namespace appkit
