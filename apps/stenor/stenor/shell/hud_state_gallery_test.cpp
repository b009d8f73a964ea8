/*
 * Pins the names and order of the fixtures, the number and size of the files the gallery writes,
 * and the look of a few chosen pictures. The first test reads only the lists; the other two render
 * a full set into a temporary folder, check the returned paths by index and compare some pictures
 * with stored references. The indexes are sums over group sizes, so a fixture added early shifts
 * those behind it.
 */
#include <gtest/gtest.h>

#include "appkit/image_surface.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/hud_state_fixtures.h"
#include "support/reference_image.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

// In pixels, which is twice the gallery's units.
int height(const fs::path& file) { return cairo_image_surface_get_height(appkit::readPNG(file).get()); }
int width(const fs::path& file) { return cairo_image_surface_get_width(appkit::readPNG(file).get()); }

TEST(HUDStateGallery, FixtureSetsHaveTheirGroupsInOrder) {
  EXPECT_EQ(pillFixtures().size(), 63u);
  EXPECT_EQ(notchFixtures().size(), 36u);
  EXPECT_EQ(pillFixtures()[0].name, "minimal-01-idle");
  EXPECT_EQ(pillFixtures()[0].caption, "Minimal · Idle · bare sliver");
  // The last of three levels with eight states each: 3 × 8 − 1 = 23.
  EXPECT_EQ(pillFixtures()[23].name, "detailed-08-error");
  EXPECT_EQ(pillFixtures()[24].name, "more-01-idle-line");
  EXPECT_EQ(pillFixtures()[37].name, "sequence-01-sliver");
  EXPECT_EQ(pillFixtures()[40].name, "sequence-vertical-01-sliver");
  EXPECT_EQ(pillFixtures()[40].caption, "Vertical · Asleep · the sliver");
  // 24 level fixtures, 13 more and 6 sequence steps come before it.
  EXPECT_EQ(pillFixtures()[43].name, "vertical-standard-01-idle");
  EXPECT_EQ(pillFixtures()[59].name, "preset-01-graphite");
  EXPECT_EQ(pillFixtures()[62].name, "preset-04-mono");
  EXPECT_EQ(notchFixtures()[23].name, "notched-detailed-08-error");
  EXPECT_EQ(notchFixtures()[24].group, "notched-more");
  EXPECT_EQ(notchFixtures()[35].name, "no-notch-08-error");
}

TEST(HUDStateGallery, PillSetWritesEveryPictureAndSheetBothWays) {
  support::TempHome home;
  const fs::path out = home.root() / "hud-states";
  const std::vector<fs::path> files = HUDStateGallery::render(HUDStateGallery::Fixtures::pill, "bottom", out);
  // Asserted, because the lines below index into the list and would read past the end of a shorter
  // one.
  ASSERT_EQ(files.size(), 144u);  // 63 pictures and 9 sheets, dark then light
  EXPECT_EQ(files[0].filename(), "bottom-minimal-01-idle-dark.png");
  // Sheets follow the 63 pictures of their scheme, so the dark ones fill 63 to 71 and the light
  // pictures begin at 72.
  EXPECT_EQ(files[63].filename(), "bottom-sheet-minimal-dark.png");
  EXPECT_EQ(files[71].filename(), "bottom-sheet-presets-dark.png");
  EXPECT_EQ(files[72].filename(), "bottom-minimal-01-idle-light.png");
  EXPECT_EQ(width(files[0]), 1120);
  EXPECT_EQ(height(files[0]), 240);
  EXPECT_EQ(height(out / "bottom-vertical-standard-03-listening-dark.png"), 400);
  EXPECT_EQ(height(files[63]), 8 * 240);
  EXPECT_EQ(height(out / "bottom-sheet-sequence-vertical-light.png"), 3 * 400);
  const fs::path references = support::sourceDirectory() / "apps/stenor/stenor/shell/testdata/hud-states";
  // Only these five are compared with references; the trace puts the name into a failure message.
  for (const std::string name : {"bottom-standard-03-listening-dark.png", "bottom-more-10-slots-light.png",
                                 "bottom-vertical-detailed-08-error-dark.png", "bottom-preset-02-paper-light.png",
                                 "bottom-more-06-listening-limit-dark.png"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(support::matchesReference(appkit::readPNG(out / name).get(), references / name));
  }
}

TEST(HUDStateGallery, NotchSetHangsFromTheMenuBar) {
  support::TempHome home;
  const fs::path out = home.root() / "hud-states";
  const std::vector<fs::path> files = HUDStateGallery::render(HUDStateGallery::Fixtures::notch, "notch", out);
  ASSERT_EQ(files.size(), 82u);  // 36 pictures and 5 sheets, twice
  // 150 units at scale 2.
  EXPECT_EQ(height(files[0]), 300);
  const fs::path references = support::sourceDirectory() / "apps/stenor/stenor/shell/testdata/hud-states";
  for (const std::string name : {"notch-notched-standard-03-listening-dark.png", "notch-notched-more-02-live-words-dark.png",
                                 "notch-no-notch-06-inserted-light.png"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(support::matchesReference(appkit::readPNG(out / name).get(), references / name));
  }
}

}  // namespace
}  // namespace stenor
