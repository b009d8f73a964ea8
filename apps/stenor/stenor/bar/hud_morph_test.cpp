#include "stenor/bar/hud_morph.h"

#include <cstring>

#include <gtest/gtest.h>

#include "appkit/image_surface.h"

namespace stenor {
namespace {

using foundation::CGSize;
using namespace std::chrono_literals;

const foundation::SystemTime kStart = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

HUDModel recording() {
  HUDModel model;
  model.phase = DictationHUDPhase::recording();
  model.bands = {0.18f, 0.42f, 0.78f, 0.55f, 0.92f, 0.61f, 0.34f, 0.5f, 0.22f};
  model.recordingStartedAt = kStart - 12s;
  return model;
}

HUDBarLayout layoutOf(const HUDModel& model, HUDPlacementMode placement = HUDPlacementMode::bottomPill) {
  return HUDBarLayout::make(model, HUDColorScheme::dark, placement, kStart);
}

HUDDrawOptions still() {
  HUDDrawOptions options;
  options.snapshot = true;
  options.now = kStart;
  return options;
}

// A picture `width` × `height` with the drawing's origin at (x, y).
appkit::CairoSurface picture(int width, int height, double x, double y, const std::function<void(cairo_t*)>& draw) {
  appkit::CairoSurface surface = appkit::makeImageSurface(width, height);
  cairo_t* cr = cairo_create(surface.get());
  cairo_translate(cr, x, y);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

// Pixels whose channels differ by more than 2.
std::int64_t differing(cairo_surface_t* a, cairo_surface_t* b) {
  return appkit::compareImages(a, b, 2).differingPixels;
}

// The morph's frame and a still bar, each centred in one 300 × 120 picture.
appkit::CairoSurface frameAt(const HUDMorph& morph, const HUDBarLayout& to, const HUDModel& model,
                             foundation::SystemTime now) {
  const CGSize size = morph.size(to, now);
  return picture(300, 120, (300 - size.width) / 2, (120 - size.height) / 2,
                 [&](cairo_t* cr) { morph.draw(cr, to, model, still(), now); });
}
appkit::CairoSurface stillOf(const HUDBarLayout& layout, const HUDModel& model) {
  return picture(300, 120, (300 - layout.size.width) / 2, (120 - layout.size.height) / 2,
                 [&](cairo_t* cr) { drawHUDBar(cr, layout, model, still()); });
}

TEST(HUDMorph, ContentCrossFadesWhileTheShapeGoesFromTheOldSizeToTheNew) {
  const HUDModel idle;
  const HUDModel listening = recording();
  const HUDBarLayout from = layoutOf(idle), to = layoutOf(listening);
  ASSERT_NE(from.size, to.size);
  const HUDMorph morph(from, idle, kStart, false);

  // The first frame is the old still, the last the new one.
  EXPECT_EQ(morph.size(to, kStart), from.size);
  EXPECT_EQ(differing(frameAt(morph, to, listening, kStart).get(), stillOf(from, idle).get()), 0);
  EXPECT_FALSE(morph.finished(kStart + 300ms));
  EXPECT_TRUE(morph.finished(kStart + 500ms));
  EXPECT_EQ(morph.size(to, kStart + 500ms), to.size);
  EXPECT_EQ(differing(frameAt(morph, to, listening, kStart + 500ms).get(), stillOf(to, listening).get()), 0);

  // On the way: a size between the two, and a picture that is neither.
  const foundation::SystemTime middle = kStart + 40ms;
  const CGSize between = morph.size(to, middle);
  EXPECT_GT(between.width, from.size.width);
  EXPECT_LT(between.width, to.size.width);
  const appkit::CairoSurface frame = frameAt(morph, to, listening, middle);
  EXPECT_GT(differing(frame.get(), stillOf(from, idle).get()), 100);
  EXPECT_GT(differing(frame.get(), stillOf(to, listening).get()), 100);
}

TEST(HUDMorph, UnderReducedMotionItIsATwelfthOfASecondEaseOut) {
  const HUDModel idle;
  const HUDBarLayout from = layoutOf(idle), to = layoutOf(recording());
  const HUDMorph morph(from, idle, kStart, true);
  EXPECT_FALSE(morph.finished(kStart + 119ms));
  EXPECT_TRUE(morph.finished(kStart + 120ms));
  EXPECT_DOUBLE_EQ(morph.progress(kStart + 120ms), 1);
  // Ease-out: past half way at half the time, and never beyond the end.
  EXPECT_GT(morph.progress(kStart + 60ms), 0.5);
  EXPECT_LT(morph.progress(kStart + 60ms), 1);
  struct Row {
    double fraction, progress;
  };
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{0.5, 0.6846}}) {
    SCOPED_TRACE(row.fraction);
    EXPECT_NEAR(easeOutProgress(row.fraction), row.progress, 0.01);
  }
}

// The first row of the picture with ink, and its leftmost inked column.
std::pair<int, int> topLeftInk(cairo_surface_t* surface) {
  for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
    for (int x = 0; x < cairo_image_surface_get_width(surface); ++x)
      if (appkit::pixelAt(surface, x, y).alpha > 8) return {y, x};
  return {-1, -1};
}

TEST(HUDMorph, TheAwakeIslandGrowsFromItsTopEdgeAsItFadesIn) {
  HUDModel asleep;
  asleep.notch = CGSize{200, 32};
  HUDModel awake = recording();
  awake.notch = asleep.notch;
  const HUDBarLayout from = layoutOf(asleep, HUDPlacementMode::notch), to = layoutOf(awake, HUDPlacementMode::notch);
  ASSERT_EQ(from.form, HUDBarLayout::Form::islandAsleep);
  ASSERT_EQ(to.form, HUDBarLayout::Form::islandAwake);
  auto frame = [&](bool reduceMotion, std::chrono::milliseconds at) {
    const HUDMorph morph(from, asleep, kStart, reduceMotion);
    const CGSize size = morph.size(to, kStart + at);
    return picture(static_cast<int>(to.size.width) + 40, 120, (to.size.width + 40 - size.width) / 2, 0,
                   [&](cairo_t* cr) { morph.draw(cr, to, awake, still(), kStart + at); });
  };
  // Halfway through its fade the island hangs from the top edge either way;
  // with motion it is still narrower than under reduced motion, which only
  // fades it.
  const appkit::CairoSurface moving = frame(false, 40ms), fading = frame(true, 20ms);
  const auto [movingTop, movingLeft] = topLeftInk(moving.get());
  const auto [fadingTop, fadingLeft] = topLeftInk(fading.get());
  EXPECT_EQ(movingTop, 0);
  EXPECT_EQ(fadingTop, 0);
  EXPECT_GT(movingLeft, fadingLeft);
}

TEST(HUDPressStyle, AHeldControlIsDrawnFainterAndSmaller) {
  const HUDModel model = recording();
  const HUDBarLayout layout = layoutOf(model);
  std::optional<std::size_t> stop;
  for (std::size_t i = 0; i < layout.items.size(); ++i)
    if (layout.items[i].item.kind() == HUDItem::Kind::stop) stop = i;
  ASSERT_TRUE(stop);
  // Four pixels a point, so a 6 % smaller glyph takes fewer pixels.
  HUDDrawOptions options = still();
  options.scale = 4;
  HUDDrawOptions pressed = options;
  pressed.pressedItem = stop;
  const appkit::CairoSurface up = renderHUDBarPicture(layout, model, options, 0);
  const appkit::CairoSurface down = renderHUDBarPicture(layout, model, pressed, 0);
  // The glyph's ink over the glass: brighter pixels are the glyph.
  const foundation::CGRect f = layout.items[*stop].frame;
  int inkUp = 0, inkDown = 0, extentUp = 0, extentDown = 0;
  for (int y = static_cast<int>(f.minY() * 4); y < static_cast<int>(f.maxY() * 4); ++y)
    for (int x = static_cast<int>(f.minX() * 4); x < static_cast<int>(f.maxX() * 4); ++x) {
      const int a = appkit::pixelAt(up.get(), x, y).red, b = appkit::pixelAt(down.get(), x, y).red;
      inkUp += a;
      inkDown += b;
      extentUp += a > 128;
      extentDown += b > 128;
    }
  EXPECT_LT(inkDown, inkUp);
  EXPECT_LT(extentDown, extentUp);
  // An index that names no control presses nothing.
  const appkit::CairoSurface other = renderHUDBarPicture(layout, model, [&] {
    HUDDrawOptions o = options;
    o.pressedItem = layout.items.size();  // no item
    return o;
  }(), 0);
  EXPECT_EQ(differing(up.get(), other.get()), 0);
}

}  // namespace
}  // namespace stenor
