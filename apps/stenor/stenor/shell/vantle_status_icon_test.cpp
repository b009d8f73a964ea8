/*
 * Checks the icon by its numbers, its ink and its pictures. The first test compares levels and
 * texts. The second draws each indicator at four pixels a point and compares the boxes of covered
 * pixels that inkOf finds, so it needs no stored images. The gallery test renders files into a
 * temporary home and compares them with references kept in the source tree.
 */
#include "stenor/shell/vantle_status_icon.h"

#include <gtest/gtest.h>

#include "appkit/image_surface.h"
#include "stenor/shell/handlers.h"
#include "support/reference_image.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using Indicator = VantleMenuModel::Indicator;

// The box of covered pixels.
struct Ink {
  // An empty box keeps these values: the smallest coordinates start far above those of the
  // pictures used here and the largest at -1, so the first covered pixel sets all four.
  int minX = 1 << 20, minY = 1 << 20, maxX = -1, maxY = -1;
  int count = 0;
};
// Counts pixels that are more than half covered (alpha above 127), so faint antialiased edges do
// not widen the box. The ranges leave out x1 and y1; a negative one stands for the picture's width
// or height.
Ink inkOf(cairo_surface_t* s, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
  if (x1 < 0) x1 = cairo_image_surface_get_width(s);
  if (y1 < 0) y1 = cairo_image_surface_get_height(s);
  Ink ink;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (appkit::pixelAt(s, x, y).alpha > 127) {
        ink.minX = std::min(ink.minX, x);
        ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
        ++ink.count;
      }
  return ink;
}

TEST(VantleStatusIcon, RecordingFramesPulseTheLines) {
  const auto& frames = VantleStatusIcon::recordingFrames();
  ASSERT_EQ(frames.size(), 6u);
  const std::vector<VantleStatusIcon::Levels> expected = {{0.9625, 0.6, 0.9625},   {0.6, 0.9625, 0.6},
                                                          {0.9625, 1.6875, 0.9625}, {1.6875, 2.05, 1.6875},
                                                          {2.05, 1.6875, 2.05},     {1.6875, 0.9625, 1.6875}};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t l = 0; l < 3; ++l) EXPECT_NEAR(frames[i][l], expected[i][l], 1e-4);
  EXPECT_EQ(VantleStatusIcon::levelsFor(6), frames[0]);
  EXPECT_EQ(VantleStatusIcon::levelsFor(13), frames[1]);
  EXPECT_EQ(VantleStatusIcon::levelsFor(std::nullopt), VantleStatusIcon::recordingStill());
  // Frame 4 begins with a(3), where the cosine is -1. The comparison has no tolerance, so 0.6 +
  // 1.45 must come out as the same double as 2.05.
  EXPECT_EQ(VantleStatusIcon::recordingStill()[0], frames[4][0]);
  EXPECT_EQ(VantleStatusIcon::description(Indicator::error), "Vantle, needs attention");
}

TEST(VantleStatusIcon, MarkSitsAlikeInEveryVariantAndOnlyTheMarksDiffer) {
  const appkit::RGBA black{0, 0, 0, 1};
  auto picture = [&](Indicator i, const VantleStatusIcon::Levels& l) { return VantleStatusIcon::image(i, l, 4, black); };
  const auto idle = picture(Indicator::idle, VantleStatusIcon::recordingStill());
  const auto processing = picture(Indicator::processing, VantleStatusIcon::recordingStill());
  const auto still = picture(Indicator::recording, VantleStatusIcon::recordingStill());
  // Frame 1 is {0.6, 0.9625, 0.6}, all below the idle stretch of 1.2.
  const auto short0 = picture(Indicator::recording, VantleStatusIcon::recordingFrames()[1]);
  const auto error = picture(Indicator::error, VantleStatusIcon::recordingStill());
  EXPECT_EQ(cairo_image_surface_get_width(idle.get()), 96);
  EXPECT_EQ(cairo_image_surface_get_height(idle.get()), 72);
  // The lower left holds only the mark's body: the same in all of them.
  const Ink bodyIdle = inkOf(idle.get(), 0, 30, 40, 72), bodyError = inkOf(error.get(), 0, 30, 40, 72);
  // The badge's cleared ring reaches 9.75 points down, which is 39 pixels, and so shares rows with
  // this window starting at row 30. Equal counts show that it takes no covered pixel from it.
  EXPECT_EQ(bodyIdle.count, bodyError.count);
  EXPECT_EQ(bodyIdle.minX, inkOf(processing.get(), 0, 30, 40, 72).minX);
  // Lines at their longest reach further right than the idle ones; short ones less far.
  EXPECT_GT(inkOf(still.get()).maxX, inkOf(idle.get()).maxX);
  EXPECT_LT(inkOf(short0.get()).maxX, inkOf(idle.get()).maxX);
  // The badge is a disc at the top edge with a ring cleared around it.
  EXPECT_LE(inkOf(error.get()).minY, 1);
  // A mark centred in a 22-point box: as much room left as right of 22 points.
  const Ink all = inkOf(idle.get());
  // maxX is the last covered pixel, so 1 is added to reach its right edge: ink from 10 to 77 has
  // its centre at 44. The tolerance of 4 pixels is one point.
  EXPECT_NEAR((all.minX + all.maxX + 1) / 2.0, 11 * 4, 4);
}

TEST(VantleStatusIconGallery, WritesTwentyTwoTilesAndSheetsMatchingTheirReferences) {
  support::TempHome home;
  const fs::path out = home.root() / "status-icons";
  const std::vector<fs::path> files = VantleStatusIconGallery::render(out);
  ASSERT_EQ(files.size(), 22u);
  EXPECT_EQ(files[0].filename(), "menubar-idle-light@2x.png");
  EXPECT_EQ(files[1].filename(), "menubar-recording-frame-1-light@2x.png");
  EXPECT_EQ(files[7].filename(), "menubar-recording-reduce-motion-light@2x.png");
  EXPECT_EQ(files[10].filename(), "menubar-sheet-light@2x.png");
  EXPECT_EQ(files[21].filename(), "menubar-sheet-dark@2x.png");
  const fs::path references = support::sourceDirectory() / "apps/stenor/stenor/shell/testdata/status-icons";
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename());
    appkit::CairoSurface picture = appkit::readPNG(file);
    const bool sheet = file.filename().string().find("sheet") != std::string::npos;
    EXPECT_EQ(cairo_image_surface_get_width(picture.get()), sheet ? 836 : 80);
    EXPECT_EQ(cairo_image_surface_get_height(picture.get()), 48);
    EXPECT_TRUE(support::matchesReference(picture.get(), references / file.filename()));
  }
  // The same again overwrites every file under the same names.
  EXPECT_EQ(VantleStatusIconGallery::render(out), files);
}

}  // namespace
}  // namespace stenor
