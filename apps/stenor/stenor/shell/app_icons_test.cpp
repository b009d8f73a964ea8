#include "stenor/shell/app_icons.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "appkit/image_surface.h"
#include "foundation/file_io.h"
#include "image/image_source.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

TEST(AppIcons, BundleIdsAreLettersDigitsAndDotsDashesUnderscores) {
  EXPECT_FALSE(AppIcons::isValidBundleId(""));
  EXPECT_TRUE(AppIcons::isValidBundleId(std::string(255, 'a')));
  EXPECT_FALSE(AppIcons::isValidBundleId(std::string(256, 'a')));
  for (const char* bad : {"a b", "a/b", "a:b", "../x"}) EXPECT_FALSE(AppIcons::isValidBundleId(bad)) << bad;
  EXPECT_TRUE(AppIcons::isValidBundleId("org.example.Grün-tool_2"));
  EXPECT_FALSE(AppIcons::png("a/b", 64));
}

TEST(AppIcons, RendersAnInstalledApplicationsIconAtTheClampedSize) {
  support::TempHome home;
  const fs::path data = home.root() / "share";
  // GLib has read its search path already, as it has once any other GTK
  // test of this process ran: the lookup must not depend on what it read.
  ASSERT_NE(g_get_system_data_dirs(), nullptr);
  // The system's folders stay after ours: they hold the picture types' database.
  home.setEnv("XDG_DATA_DIRS", data.string() + ":/usr/local/share:/usr/share");
  home.setEnv("XDG_DATA_HOME", (home.root() / "none").string());
  image::Bitmap red{8, 8, {}};
  for (int i = 0; i < 64; ++i) red.rgba.insert(red.rgba.end(), {255, 0, 0, 255});
  const fs::path iconFile = data / "icons" / "tool.png";
  foundation::createDirectories(iconFile.parent_path());
  foundation::writeFileAtomically(iconFile, image::encodePNG(red));
  foundation::createDirectories(data / "applications");
  foundation::writeFileAtomically(data / "applications" / "org.example.Tool.desktop",
                                  "[Desktop Entry]\nType=Application\nName=Tool\nExec=/bin/true\nIcon=" +
                                      iconFile.string() + "\n");
  struct Row {
    std::int64_t asked;
    int side;
  };
  for (const Row& row : {Row{64, 64}, Row{0, 16}, Row{-5, 16}, Row{1000, 256}}) {
    SCOPED_TRACE(row.asked);
    const auto bytes = AppIcons::png("org.example.Tool", row.asked);
    ASSERT_TRUE(bytes);
    const image::ImageSource picture(*bytes);
    EXPECT_EQ(picture.width(), row.side);
    EXPECT_EQ(picture.height(), row.side);
    const image::Bitmap pixels = picture.thumbnail(0, 256);
    EXPECT_EQ(pixels.rgba[0], 255);  // red, all of it
    EXPECT_EQ(pixels.rgba[3], 255);
  }
  EXPECT_FALSE(AppIcons::png("org.example.Absent", 64));
}

}  // namespace
