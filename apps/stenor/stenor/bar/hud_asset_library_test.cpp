#include "stenor/bar/hud_asset_library.h"

#include <cairo-pdf.h>

#include <fstream>

#include <gtest/gtest.h>

#include "appkit/image_surface.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/text_units.h"
#include "image/image_source.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

const foundation::SystemTime kNow = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

image::Bitmap solid(int width, int height, std::uint8_t red, std::uint8_t alpha = 255) {
  image::Bitmap bitmap{width, height, {}};
  for (int i = 0; i < width * height; ++i) bitmap.rgba.insert(bitmap.rgba.end(), {red, 40, 200, alpha});
  return bitmap;
}

std::string gif(int frames, double delay, int side = 2) {
  std::vector<image::GIFFrame> list;
  for (int i = 0; i < frames; ++i) list.push_back({solid(side, side, static_cast<std::uint8_t>(i * 7)), delay});
  return image::encodeGIF(list);
}

// A GIF of the given canvas whose frames declare the given sizes; each
// frame's data is only a clear code and the end code, so the file stays a
// few bytes however large its frames claim to be.
std::string declaredGIF(int width, int height, const std::vector<std::pair<int, int>>& frames) {
  std::string bytes = "GIF89a";
  auto u16 = [&](int v) { bytes += static_cast<char>(v & 0xff); bytes += static_cast<char>((v >> 8) & 0xff); };
  u16(width);
  u16(height);
  bytes += std::string{static_cast<char>(0x80), 0, 0};  // a global table of two colours
  bytes += std::string{0, 0, 0, static_cast<char>(0xff), static_cast<char>(0xff), static_cast<char>(0xff)};
  for (const auto& [w, h] : frames) {
    bytes += ',';
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    bytes += std::string{0, 2, 1, 0x2C, 0};  // no local table; code size 2; one block: clear, end
  }
  return bytes + ";";
}

// An icon file with one 32-bit bitmap entry per size.
std::string icon(const std::vector<int>& sizes) {
  std::string header, data;
  auto u16 = [](std::string& s, int v) { s += static_cast<char>(v & 0xff); s += static_cast<char>((v >> 8) & 0xff); };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xffff); u16(s, v >> 16); };
  u16(header, 0);
  u16(header, 1);
  u16(header, static_cast<int>(sizes.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
  std::vector<std::string> images;
  for (int side : sizes) {
    std::string dib;
    u32(dib, 40);
    u32(dib, side);
    u32(dib, side * 2);  // colour rows plus mask rows
    u16(dib, 1);
    u16(dib, 32);
    for (int i = 0; i < 6; ++i) u32(dib, 0);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) dib += std::string{static_cast<char>(side), 0, static_cast<char>(0xff), static_cast<char>(0xff)};
    const int maskRow = ((side + 31) / 32) * 4;
    dib += std::string(static_cast<std::size_t>(maskRow) * side, '\0');
    header += static_cast<char>(side == 256 ? 0 : side);
    header += static_cast<char>(side == 256 ? 0 : side);
    header += std::string(2, '\0');
    u16(header, 1);
    u16(header, 32);
    u32(header, static_cast<std::uint32_t>(dib.size()));
    u32(header, offset);
    offset += static_cast<std::uint32_t>(dib.size());
    images.push_back(dib);
  }
  for (const std::string& image : images) data += image;
  return header + data;
}

std::string pdfPage(double width, double height) {
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 0.2, 0.2);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return bytes;
}

class HUDAssetLibraryTest : public support::TempHomeTest {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path file = tempHome.root() / name;
    foundation::writeFileAtomically(file, bytes);
    return file;
  }
  HUDAssetRecord import(const std::string& name, const std::string& bytes) {
    return library.importFile(write(name, bytes), std::nullopt, kNow);
  }
  HUDAssetError refusal(const fs::path& file) {
    try {
      library.importFile(file, std::nullopt, kNow);
    } catch (const HUDAssetError& error) {
      return error;
    }
    ADD_FAILURE() << file << " was imported";
    return HUDAssetError(HUDAssetError::Kind::unavailable);
  }

  HUDAssetLibrary library{tempHome.root() / "status" / "hud-assets"};
};

TEST_F(HUDAssetLibraryTest, StillPicturesBecomeSmallPNGsNamedByTheirDigest) {
  struct Row {
    std::string name, bytes;
    std::int64_t width, height;
  };
  const std::vector<Row> rows = {
      {"wide.png", image::encodePNG(solid(400, 100, 10)), 128, 32},
      {"small.png", image::encodePNG(solid(40, 20, 20)), 40, 20},  // never enlarged
      {"one.gif", gif(1, 0.1, 16), 16, 16},                         // a one-frame GIF is a still
      {"icons.ico", icon({16, 32, 256}), 128, 128},                 // from the largest entry
      {"page.pdf", pdfPage(200, 100), 128, 64},                     // vectors fill 128
      {"mark.svg",
       "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='40'><rect width='20' height='40' fill='red'/></svg>",
       64, 128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HUDAssetRecord record = import(row.name, row.bytes);
    EXPECT_EQ(record.kind, HUDAssetRecord::Kind::image);
    EXPECT_EQ(record.fileName, record.id + ".png");
    EXPECT_EQ(record.pixelWidth, row.width);
    EXPECT_EQ(record.pixelHeight, row.height);
    EXPECT_EQ(record.frameCount, 1);
    const std::string stored = foundation::readFile(library.directory() / record.fileName);
    EXPECT_EQ(record.byteSize, static_cast<std::int64_t>(stored.size()));
    EXPECT_TRUE(HUDAssetLibrary::isValidId(record.id));
    EXPECT_EQ(record.importedAt, "2026-05-28T20:26:40Z");
  }
  EXPECT_EQ(library.list().size(), rows.size());
}

TEST_F(HUDAssetLibraryTest, AnimationsStayAnimatedUpToThreeHundredFrames) {
  const HUDAssetRecord record = import("spin.gif", gif(300, 0.01));
  EXPECT_EQ(record.kind, HUDAssetRecord::Kind::animated);
  EXPECT_EQ(record.fileName, record.id + ".gif");
  EXPECT_EQ(record.frameCount, 300);
  const HUDAssetFrames frames(library.directory() / record.fileName);
  EXPECT_EQ(frames.count(), 300u);
  EXPECT_DOUBLE_EQ(frames.delays().front(), 0.1);  // 0.01 s plays for 0.1 s
  EXPECT_NEAR(frames.duration(), 30, 1e-9);
  EXPECT_EQ(refusal(write("long.gif", gif(301, 0.1))), HUDAssetError::tooManyFrames(301));
}

TEST_F(HUDAssetLibraryTest, BadPicturesAreRefusedAndLeaveTheLibraryAlone) {
  const std::string png = image::encodePNG(solid(64, 64, 90));
  fs::create_directories(tempHome.root() / "folder");
  const fs::path big = tempHome.root() / "big.png";
  {
    std::ofstream out(big, std::ios::binary);
    out << png;
  }
  fs::resize_file(big, HUDAssetLibrary::kMaxImportBytes + 1);
  struct Row {
    fs::path file;
    HUDAssetError error;
  };
  const std::vector<Row> rows = {
      {tempHome.root() / "absent.png", HUDAssetError(HUDAssetError::Kind::missing)},
      {tempHome.root() / "folder", HUDAssetError(HUDAssetError::Kind::notAFile)},
      {write("empty.png", ""), HUDAssetError(HUDAssetError::Kind::undecodable)},
      {write("notes.png", "just some text, not a picture"), HUDAssetError(HUDAssetError::Kind::unsupported)},
      {write("cut.png", png.substr(0, png.size() / 2)), HUDAssetError(HUDAssetError::Kind::undecodable)},
      {write("cut.gif", gif(3, 0.1, 8).substr(0, 40)), HUDAssetError(HUDAssetError::Kind::undecodable)},
      {write("huge.png", image::encodePNG(solid(8193, 1, 1))), HUDAssetError(HUDAssetError::Kind::dimensionsTooLarge)},
      // Frames larger than their canvas, and frames that together ask for
      // more pixels than a picture may take, are refused before decoding.
      {write("frame.gif", declaredGIF(16, 16, {{16, 16}, {60000, 60000}})),
       HUDAssetError(HUDAssetError::Kind::dimensionsTooLarge)},
      {write("many.gif", declaredGIF(4096, 4096, std::vector<std::pair<int, int>>(40, {4096, 4096}))),
       HUDAssetError(HUDAssetError::Kind::dimensionsTooLarge)},
      {big, HUDAssetError::tooLarge(HUDAssetLibrary::kMaxImportBytes + 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(refusal(row.file), row.error);
  }
  EXPECT_FALSE(fs::exists(library.directory()));
  EXPECT_EQ(import("edge.png", image::encodePNG(solid(8192, 1, 1))).pixelWidth, 128);
}

TEST_F(HUDAssetLibraryTest, ImportingTheSameImageAgainReturnsTheFirstRecord) {
  const std::string png = image::encodePNG(solid(30, 30, 5));
  const HUDAssetRecord first = library.importFile(write("a.png", png), std::string("First"), kNow);
  const auto indexBefore = foundation::readFile(library.directory() / "assets.json");
  const HUDAssetRecord again = library.importFile(write("b.png", png), std::nullopt, kNow + std::chrono::hours(1));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.name, "First");
  EXPECT_EQ(foundation::readFile(library.directory() / "assets.json"), indexBefore);
}

TEST_F(HUDAssetLibraryTest, HandEditedFileNamesCannotReachOutsideTheFolder) {
  const HUDAssetRecord record = import("a.png", image::encodePNG(solid(8, 8, 1)));
  const fs::path outside = tempHome.root() / "status" / "precious.txt";
  foundation::writeFileAtomically(outside, "keep me");
  // The index names a file outside the folder under a valid id.
  HUDAssetRecord forged = record;
  forged.id = std::string(64, 'a');
  forged.fileName = "../precious.txt";
  const foundation::JSONValue index =
      foundation::JSONObject{{"assets", foundation::JSONArray{record.toJSON(), forged.toJSON()}}, {"schemaVersion", 1}};
  foundation::writeFileAtomically(library.directory() / "assets.json", foundation::writeJSON(index));
  EXPECT_EQ(library.ids(), std::set<std::string>{record.id});
  EXPECT_FALSE(library.remove(forged.id));
  EXPECT_EQ(foundation::readFile(outside), "keep me");
  EXPECT_TRUE(library.remove(record.id));
  EXPECT_FALSE(fs::exists(library.directory() / record.fileName));
  EXPECT_TRUE(library.list().empty());
  EXPECT_FALSE(library.remove(record.id));
}

TEST_F(HUDAssetLibraryTest, DisplayNamesAndMessages) {
  EXPECT_EQ(HUDAssetLibrary::displayName("  \t\x01  "), "Image");
  EXPECT_EQ(HUDAssetLibrary::displayName("my.photo.png"), "my.photo");
  EXPECT_EQ(HUDAssetLibrary::displayName(" cat\x07 pic .gif"), "cat pic");
  EXPECT_EQ(foundation::graphemeCount(HUDAssetLibrary::displayName(std::string(100, 'x') + ".png")), 80u);
  EXPECT_EQ(HUDAssetError::tooLarge(12'000'000).description(),
            "The file is 12 MB; images up to 10.5 MB can be imported.");
  EXPECT_EQ(HUDAssetError::tooManyFrames(301).description(), "The animation has 301 frames; up to 300 can be imported.");
  EXPECT_EQ(fileByteCountText(523), "523 bytes");
  EXPECT_EQ(fileByteCountText(15'400), "15 KB");
  EXPECT_EQ(fileByteCountText(4'194'304), "4.2 MB");
}

TEST_F(HUDAssetLibraryTest, FrameAtTimeLoopsAndCountsBackFromTheEnd) {
  std::vector<image::GIFFrame> list = {{solid(4, 4, 10), 0.5}, {solid(4, 4, 200), 0.5}};
  const HUDAssetRecord record = import("two.gif", image::encodeGIF(list));
  const HUDAssetFrames frames(library.directory() / record.fileName);
  ASSERT_EQ(frames.count(), 2u);
  EXPECT_EQ(frames.frame(0.2), frames.frame(1.2));
  EXPECT_NE(frames.frame(0.2), frames.frame(0.7));
  EXPECT_EQ(frames.frame(-0.2), frames.frame(0.8));
  EXPECT_LT(appkit::pixelAt(frames.frame(0.2), 1, 1).red, appkit::pixelAt(frames.frame(0.7), 1, 1).red);
}

TEST(HUDAssetLibraryIds, IdsAreSixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(HUDAssetLibrary::isValidId(std::string(64, 'a')));
  EXPECT_FALSE(HUDAssetLibrary::isValidId(std::string(64, 'A')));
  EXPECT_FALSE(HUDAssetLibrary::isValidId(std::string(63, 'a')));
  EXPECT_FALSE(HUDAssetLibrary::isValidId(std::string(65, 'a')));
}

}  // namespace
}  // namespace stenor
