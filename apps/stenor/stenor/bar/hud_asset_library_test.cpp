/*
 * Tests importing pictures into a HUD asset library and reading them back as stored files or
 * frames. Small encoders build most inputs byte by byte in memory (GIF, icon, animated PNG, TIFF),
 * and cairo draws a PDF page, so no sample pictures are needed on disk. The red channel marks a
 * frame, page or icon entry, which lets a test tell which one was decoded. The fixture writes the
 * bytes below a temporary home, imports them into a library in that same home and passes a fixed
 * clock, so records can be compared exactly.
 */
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

// The import time handed to the library; the importedAt text expected further down is this same
// instant in UTC, so the two must change together.
const foundation::SystemTime kNow = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

// Four bytes per pixel in the order red, green, blue, alpha. Green and blue are fixed, so pictures
// of equal size and alpha differ only in red.
image::Bitmap solid(int width, int height, std::uint8_t red, std::uint8_t alpha = 255) {
  image::Bitmap bitmap{width, height, {}};
  for (int i = 0; i < width * height; ++i) bitmap.rgba.insert(bitmap.rgba.end(), {red, 40, 200, alpha});
  return bitmap;
}

// The red value steps by 7 and wraps at 256, so frame 36 has 252 and frame 37 has 3. Neighbouring
// frames therefore differ, and a value first repeats after 256 frames.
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
  // GIF stores 16-bit numbers low byte first: 60000 is 0xEA60 and is written as 60 EA.
  auto u16 = [&](int v) { bytes += static_cast<char>(v & 0xff); bytes += static_cast<char>((v >> 8) & 0xff); };
  u16(width);
  u16(height);
  // The braced form builds the string from single characters, so zero bytes are kept; a plain
  // string literal would end at the first zero.
  bytes += std::string{static_cast<char>(0x80), 0, 0};  // a global table of two colours
  bytes += std::string{0, 0, 0, static_cast<char>(0xff), static_cast<char>(0xff), static_cast<char>(0xff)};
  for (const auto& [w, h] : frames) {
    bytes += ',';
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    // The codes are 3 bits wide and are read from the low end of 0x2C (00101100): first 100, which
    // is 4, the clear code, then 101, which is 5, the end code. No pixel is ever encoded.
    bytes += std::string{0, 2, 1, 0x2C, 0};  // no local table; code size 2; one block: clear, end
  }
  return bytes + ";";
}

void putLE16(std::string& s, int v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, so the four bytes come out from least to most significant, as icon files and the
// "II" form of TIFF need.
void putLE32(std::string& s, std::uint32_t v) {
  putLE16(s, static_cast<int>(v & 0xffff));
  putLE16(s, static_cast<int>(v >> 16));
}
// High byte first, the order PNG uses for chunk lengths, checksums and picture sizes.
void putBE32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
}

// An icon file of the given entries: (side, the entry's bytes).
std::string iconFile(const std::vector<std::pair<int, std::string>>& entries) {
  // The directory and the picture data grow side by side and are joined at the end, so an entry's
  // offset has to be worked out before its data is in place.
  std::string header, data;
  putLE16(header, 0);
  putLE16(header, 1);
  putLE16(header, static_cast<int>(entries.size()));
  // Offsets count from the start of the file: a 6-byte header, then 16 bytes per directory entry.
  // With three entries the first picture starts at 6 + 48 = 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [side, bytes] : entries) {
    // Width and height have one byte each, which cannot hold 256, so the format writes that size
    // as 0.
    header += static_cast<char>(side == 256 ? 0 : side);
    header += static_cast<char>(side == 256 ? 0 : side);
    header += std::string(2, '\0');
    putLE16(header, 1);
    putLE16(header, 32);
    putLE32(header, static_cast<std::uint32_t>(bytes.size()));
    putLE32(header, offset);
    offset += static_cast<std::uint32_t>(bytes.size());
    data += bytes;
  }
  return header + data;
}

// A 32-bit bitmap entry of an icon file, its blue channel set to its side.
std::string bitmapEntry(int side) {
  // The header is 40 bytes: three 4-byte fields, two 2-byte fields and the six zero words. Pixels
  // follow as blue, green, red, alpha, with red at 255, which lets a test tell such an entry from
  // a PNG one.
  std::string dib;
  putLE32(dib, 40);
  putLE32(dib, side);
  putLE32(dib, side * 2);  // colour rows plus mask rows
  putLE16(dib, 1);
  putLE16(dib, 32);
  for (int i = 0; i < 6; ++i) putLE32(dib, 0);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) dib += std::string{static_cast<char>(side), 0, static_cast<char>(0xff), static_cast<char>(0xff)};
  // The mask has one bit per pixel and its rows are padded to 4 bytes: side 16 or 32 gives 4 bytes
  // a row, side 256 gives 32. Zero bits leave the pixels opaque.
  const int maskRow = ((side + 31) / 32) * 4;
  return dib + std::string(static_cast<std::size_t>(maskRow) * side, '\0');
}

// An icon file with one 32-bit bitmap entry per size.
std::string icon(const std::vector<int>& sizes) {
  std::vector<std::pair<int, std::string>> entries;
  for (int side : sizes) entries.emplace_back(side, bitmapEntry(side));
  return iconFile(entries);
}

// The CRC-32 that PNG puts at the end of a chunk, computed bit by bit without a table, since the
// inputs are small.
std::uint32_t crc32Of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffff;
  for (unsigned char c : bytes) {
    crc ^= c;
    // Subtracting the low bit from zero gives all ones when it is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The length counts the data alone, while the checksum covers type and data together.
std::string pngChunk(std::string_view type, std::string_view data) {
  std::string out;
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  putBE32(out, crc32Of(body));
  return out;
}

// The IHDR data and the joined IDAT data of a PNG file.
std::pair<std::string, std::string> pngParts(const std::string& png) {
  std::string header, data;
  // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data: length, type and
  // checksum. IDAT data is appended because an encoder may split it over several chunks.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t length = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") header = png.substr(at + 8, length);
    if (type == "IDAT") data += png.substr(at + 8, length);
    at += 12 + length;
  }
  return {header, data};
}

struct APNGFrame {
  image::Bitmap bitmap;  // all of the canvas's size
  // Written into a single byte below, so it has to stay within 0 to 255.
  int hundredths = 10;
  bool damaged = false;  // its compressed data replaced by noise
};

// An animated PNG whose default picture is its first frame.
std::string animatedPNG(const std::vector<APNGFrame>& frames) {
  // The explicit length of 8 sets how many signature bytes are taken. The list of frames must not
  // be empty, as the first one supplies the header.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // One IHDR describes every frame, so the bitmaps must share a size and be encoded in the same
  // pixel format.
  out += pngChunk("IHDR", pngParts(image::encodePNG(frames.front().bitmap)).first);
  std::string control;
  putBE32(control, static_cast<std::uint32_t>(frames.size()));
  // A play count of 0 means that the animation repeats without end.
  putBE32(control, 0);
  out += pngChunk("acTL", control);
  // fcTL and fdAT chunks draw from one shared counter. Three frames give fcTL 0, IDAT
  // (unnumbered), fcTL 1, fdAT 2, fcTL 3, fdAT 4; a gap or repeat would make the file invalid.
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const APNGFrame& f = frames[i];
    std::string fc;
    putBE32(fc, sequence++);
    putBE32(fc, static_cast<std::uint32_t>(f.bitmap.width));
    putBE32(fc, static_cast<std::uint32_t>(f.bitmap.height));
    putBE32(fc, 0);
    putBE32(fc, 0);
    fc += std::string{0, static_cast<char>(f.hundredths), 0, 100, 0, 0};  // delay; dispose none; blend source
    out += pngChunk("fcTL", fc);
    // The noise is no valid zlib stream, yet pngChunk still gives it a correct checksum, so the
    // damage shows only when this frame is decompressed.
    const std::string data = f.damaged ? std::string(40, 'x') : pngParts(image::encodePNG(f.bitmap)).second;
    // The first frame's control chunk stands before IDAT, which makes the default picture part of
    // the animation; later frames carry their data in fdAT.
    if (i == 0) {
      out += pngChunk("IDAT", data);
    } else {
      std::string fd;
      putBE32(fd, sequence++);
      out += pngChunk("fdAT", fd + data);
    }
  }
  return out + pngChunk("IEND", "");
}

// An uncompressed RGB TIFF with one page per bitmap (alpha dropped).
std::string tiffPages(const std::vector<image::Bitmap>& pages) {
  std::string out = "II";
  putLE16(out, 42);
  putLE32(out, 8);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const image::Bitmap& page = pages[p];
    // A page is laid out as directory, three 16-bit sample depths, then pixels, and the offsets
    // are computed before anything is written. For the first page the directory is at 8, the
    // depths at 8 + 2 + 120 + 4 = 134 and the pixels at 140. Changing the number of entry calls
    // means changing this count too.
    const std::uint32_t ifd = static_cast<std::uint32_t>(out.size()), entries = 10;
    const std::uint32_t bits = ifd + 2 + entries * 12 + 4, pixels = bits + 6;
    const std::uint32_t bytes = static_cast<std::uint32_t>(page.width * page.height * 3);
    putLE16(out, static_cast<int>(entries));
    auto entry = [&](int tag, int type, std::uint32_t count, std::uint32_t value) {
      putLE16(out, tag);
      putLE16(out, type);
      putLE32(out, count);
      putLE32(out, value);
    };
    entry(256, 4, 1, static_cast<std::uint32_t>(page.width));
    entry(257, 4, 1, static_cast<std::uint32_t>(page.height));
    // Three 16-bit depths take 6 bytes and do not fit the 4-byte value field, so the entry holds
    // their offset instead.
    entry(258, 3, 3, bits);
    entry(259, 3, 1, 1);  // no compression
    entry(262, 3, 1, 2);  // RGB
    entry(273, 4, 1, pixels);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, static_cast<std::uint32_t>(page.height));
    entry(279, 4, 1, bytes);
    entry(284, 3, 1, 1);
    // The next directory starts right after this page's pixels; 0 ends the chain. A 16 by 16 first
    // page has 768 pixel bytes, so the second directory is at 140 + 768 = 908.
    putLE32(out, p + 1 < pages.size() ? pixels + bytes : 0);
    for (int i = 0; i < 3; ++i) putLE16(out, 8);
    for (std::size_t i = 0; i < page.rgba.size(); i += 4)
      out += std::string{static_cast<char>(page.rgba[i]), static_cast<char>(page.rgba[i + 1]),
                         static_cast<char>(page.rgba[i + 2])};
  }
  return out;
}

std::string pdfPage(double width, double height) {
  std::string bytes;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
      [](void* closure, const unsigned char* data, unsigned int length) {
        // Cairo hands over the document in pieces, so they are appended to the string passed as
        // the closure.
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 0.2, 0.2);
  cairo_paint(cr);
  // The context holds a reference to the surface, so it goes first; destroying the surface then
  // finishes the document and writes its last bytes. Returning the string earlier would give a
  // cut-off PDF.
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
  // Returns the error so that callers can compare it whole, details included. If the import
  // succeeds, the test is marked as failed and a placeholder error is returned; an exception of
  // another type is not caught here.
  HUDAssetError refusal(const fs::path& file) {
    try {
      library.importFile(file, std::nullopt, kNow);
    } catch (const HUDAssetError& error) {
      return error;
    }
    ADD_FAILURE() << file << " was imported";
    return HUDAssetError(HUDAssetError::Kind::unavailable);
  }

  // Initialised after the base class, so tempHome already exists. The folder itself is not made
  // here, and one test relies on its absence after refused imports.
  HUDAssetLibrary library{tempHome.root() / "status" / "hud-assets"};
};

TEST_F(HUDAssetLibraryTest, StillPicturesBecomeSmallPNGsNamedByTheirDigest) {
  struct Row {
    std::string name, bytes;
    std::int64_t width, height;
  };
  // Larger pictures are scaled to fit 128 by 128 with their proportions kept: 400 by 100 shrinks
  // by 0.32 to 128 by 32. The PDF and SVG rows are scaled up as well: 20 by 40 becomes 64 by 128.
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
  // The six pictures have different contents, so none of them is folded into an earlier record.
  EXPECT_EQ(library.list().size(), rows.size());
}

TEST_F(HUDAssetLibraryTest, AnimationsStayAnimatedUpToThreeHundredFrames) {
  const HUDAssetRecord record = import("spin.gif", gif(300, 0.01));
  EXPECT_EQ(record.kind, HUDAssetRecord::Kind::animated);
  EXPECT_EQ(record.fileName, record.id + ".gif");
  EXPECT_EQ(record.frameCount, 300);
  const HUDAssetFrames frames(library.directory() / record.fileName);
  EXPECT_EQ(frames.count(), 300u);
  // The very short delay is replaced on reading, which also explains the duration: 300 frames of
  // 0.1 s make 30 s, not 3 s.
  EXPECT_DOUBLE_EQ(frames.delays().front(), 0.1);  // 0.01 s plays for 0.1 s
  EXPECT_NEAR(frames.duration(), 30, 1e-9);
  // One frame over the limit, with an ordinary delay, so the count alone causes the refusal.
  EXPECT_EQ(refusal(write("long.gif", gif(301, 0.1))), HUDAssetError::tooManyFrames(301));
}

// The red channel at a stored picture's centre.
int storedRed(const fs::path& file) {
  const image::ImageSource stored(foundation::readFile(file));
  const image::Bitmap pixels = stored.thumbnail(0, 256);
  // Rows lie one after another at four bytes per pixel with red first. In a 64 by 32 picture the
  // centre is at (16 * 64 + 32) * 4 = 4224.
  return pixels.rgba[((pixels.height / 2) * pixels.width + pixels.width / 2) * 4];
}

TEST_F(HUDAssetLibraryTest, AnimatedPNGsIconEntriesAndTIFFPagesAreRead) {
  // An animated PNG stays animated, frame by frame, with its delays.
  const HUDAssetRecord wave = import("wave.png", animatedPNG({{solid(32, 32, 10), 5}, {solid(32, 32, 120), 10},
                                                              {solid(32, 32, 240), 20}}));
  EXPECT_EQ(wave.kind, HUDAssetRecord::Kind::animated);
  EXPECT_EQ(wave.frameCount, 3);
  const HUDAssetFrames frames(library.directory() / wave.fileName);
  ASSERT_EQ(frames.count(), 3u);
  EXPECT_EQ(frames.delays(), (std::vector<double>{0.05, 0.1, 0.2}));
  // The frames start at 0, 0.05 and 0.15 s, so 0.06 falls in the second and 0.2 in the third.
  for (const auto& [time, red] : std::vector<std::pair<double, int>>{{0, 10}, {0.06, 120}, {0.2, 240}}) {
    SCOPED_TRACE(time);
    EXPECT_NEAR(appkit::pixelAt(frames.frame(time), 16, 16).red, red, 2);
  }
  // An icon file whose largest entry is stored as PNG is stored from it.
  const HUDAssetRecord icons = import("icons.ico", iconFile({{16, bitmapEntry(16)}, {32, bitmapEntry(32)},
                                                             {256, image::encodePNG(solid(256, 256, 77))}}));
  EXPECT_EQ(icons.pixelWidth, 128);
  // The bitmap entries have red 255, so a value near 77 shows that the PNG entry was the source.
  EXPECT_NEAR(storedRed(library.directory() / icons.fileName), 77, 2);
  // A multi-page TIFF is stored from its largest page, not its first.
  const HUDAssetRecord pages = import("pages.tiff", tiffPages({solid(16, 16, 30), solid(64, 32, 200), solid(8, 8, 5)}));
  // Several pages do not make an animation. The middle page has the most pixels, 2048 against 256
  // and 64, and fits within 128, so it keeps its size.
  EXPECT_EQ(pages.kind, HUDAssetRecord::Kind::image);
  EXPECT_EQ(pages.pixelWidth, 64);
  EXPECT_EQ(pages.pixelHeight, 32);
  EXPECT_NEAR(storedRed(library.directory() / pages.fileName), 200, 2);
}

TEST_F(HUDAssetLibraryTest, FramesThatFailToDecodeAreSkipped) {
  const fs::path file = write("damaged.png", animatedPNG({{solid(8, 8, 10), 10}, {solid(8, 8, 90), 10, true},
                                                          {solid(8, 8, 200), 30}}));
  const HUDAssetFrames frames(file);
  // The file is opened directly, without an import. The damaged frame's 0.1 s goes with it,
  // leaving 0.1 + 0.3 = 0.4 s, and 0.15 s then falls in the last frame.
  ASSERT_EQ(frames.count(), 2u);
  EXPECT_NEAR(frames.duration(), 0.4, 1e-9);
  EXPECT_NEAR(appkit::pixelAt(frames.frame(0.15), 4, 4).red, 200, 2);
}

TEST_F(HUDAssetLibraryTest, BadPicturesAreRefusedAndLeaveTheLibraryAlone) {
  const std::string png = image::encodePNG(solid(64, 64, 90));
  fs::create_directories(tempHome.root() / "folder");
  const fs::path big = tempHome.root() / "big.png";
  {
    // The inner scope closes the stream, so the picture's bytes are on disk before the file is
    // lengthened.
    std::ofstream out(big, std::ios::binary);
    out << png;
  }
  // The file still begins with a complete PNG and is one byte over the limit, so its size is the
  // reason for the refusal.
  fs::resize_file(big, HUDAssetLibrary::kMaxImportBytes + 1);
  struct Row {
    fs::path file;
    HUDAssetError error;
  };
  // The rows separate causes that lie close together: an empty file is undecodable while plain
  // text is unsupported. In many.gif every frame fits its canvas, and only the sum is too much: 40
  // * 4096 * 4096 is about 671 million pixels.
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
  // Has to come before the import below, which creates the folder.
  EXPECT_FALSE(fs::exists(library.directory()));
  // A side of 8192 is accepted where 8193 was refused above.
  EXPECT_EQ(import("edge.png", image::encodePNG(solid(8192, 1, 1))).pixelWidth, 128);
}

TEST_F(HUDAssetLibraryTest, ImportingTheSameImageAgainReturnsTheFirstRecord) {
  const std::string png = image::encodePNG(solid(30, 30, 5));
  const HUDAssetRecord first = library.importFile(write("a.png", png), std::string("First"), kNow);
  const auto indexBefore = foundation::readFile(library.directory() / "assets.json");
  // The same bytes come from another file, without a name and an hour later. None of this may show
  // in the record or change a byte of the index.
  const HUDAssetRecord again = library.importFile(write("b.png", png), std::nullopt, kNow + std::chrono::hours(1));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.name, "First");
  EXPECT_EQ(foundation::readFile(library.directory() / "assets.json"), indexBefore);
}

TEST_F(HUDAssetLibraryTest, HandEditedFileNamesCannotReachOutsideTheFolder) {
  const HUDAssetRecord record = import("a.png", image::encodePNG(solid(8, 8, 1)));
  // Seen from the library's folder, this is exactly where "../precious.txt" leads.
  const fs::path outside = tempHome.root() / "status" / "precious.txt";
  foundation::writeFileAtomically(outside, "keep me");
  // The index names a file outside the folder under a valid id.
  HUDAssetRecord forged = record;
  // The id has the valid form, so only the file name can give the entry away.
  forged.id = std::string(64, 'a');
  forged.fileName = "../precious.txt";
  const foundation::JSONValue index =
      foundation::JSONObject{{"assets", foundation::JSONArray{record.toJSON(), forged.toJSON()}}, {"schemaVersion", 1}};
  foundation::writeFileAtomically(library.directory() / "assets.json", foundation::writeJSON(index));
  EXPECT_EQ(library.ids(), std::set<std::string>{record.id});
  EXPECT_FALSE(library.remove(forged.id));
  EXPECT_EQ(foundation::readFile(outside), "keep me");
  // The genuine entry beside the forged one still works: its removal deletes the stored file too,
  // and a second removal reports false.
  EXPECT_TRUE(library.remove(record.id));
  EXPECT_FALSE(fs::exists(library.directory() / record.fileName));
  EXPECT_TRUE(library.list().empty());
  EXPECT_FALSE(library.remove(record.id));
}

TEST_F(HUDAssetLibraryTest, DisplayNamesAndMessages) {
  // Nothing is left once blanks and control characters are gone, so a default name is used. The
  // next lines show that just the last extension is dropped and that long names are cut to 80
  // graphemes.
  EXPECT_EQ(HUDAssetLibrary::displayName("  \t\x01  "), "Image");
  EXPECT_EQ(HUDAssetLibrary::displayName("my.photo.png"), "my.photo");
  EXPECT_EQ(HUDAssetLibrary::displayName(" cat\x07 pic .gif"), "cat pic");
  EXPECT_EQ(foundation::graphemeCount(HUDAssetLibrary::displayName(std::string(100, 'x') + ".png")), 80u);
  EXPECT_EQ(HUDAssetError::tooLarge(12'000'000).description(),
            "The file is 12 MB; images up to 10.5 MB can be imported.");
  EXPECT_EQ(HUDAssetError::tooManyFrames(301).description(), "The animation has 301 frames; up to 300 can be imported.");
  // Units are decimal: 15'400 bytes are 15.4 thousand, shown without a fraction, and 4'194'304
  // bytes round to 4.2 million.
  EXPECT_EQ(fileByteCountText(523), "523 bytes");
  EXPECT_EQ(fileByteCountText(15'400), "15 KB");
  EXPECT_EQ(fileByteCountText(4'194'304), "4.2 MB");
}

TEST_F(HUDAssetLibraryTest, FrameAtTimeLoopsAndCountsBackFromTheEnd) {
  std::vector<image::GIFFrame> list = {{solid(4, 4, 10), 0.5}, {solid(4, 4, 200), 0.5}};
  const HUDAssetRecord record = import("two.gif", image::encodeGIF(list));
  const HUDAssetFrames frames(library.directory() / record.fileName);
  ASSERT_EQ(frames.count(), 2u);
  // The loop lasts 1 s, so 1.2 s wraps round to 0.2 s, and -0.2 s counts back from the end to 0.8
  // s, in the second frame.
  EXPECT_EQ(frames.frame(0.2), frames.frame(1.2));
  EXPECT_NE(frames.frame(0.2), frames.frame(0.7));
  EXPECT_EQ(frames.frame(-0.2), frames.frame(0.8));
  EXPECT_LT(appkit::pixelAt(frames.frame(0.2), 1, 1).red, appkit::pixelAt(frames.frame(0.7), 1, 1).red);
}

// Needs no fixture, as the check is static. Lengths 63 and 65 test both sides of the limit.
TEST(HUDAssetLibraryIds, IdsAreSixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(HUDAssetLibrary::isValidId(std::string(64, 'a')));
  EXPECT_FALSE(HUDAssetLibrary::isValidId(std::string(64, 'A')));
  EXPECT_FALSE(HUDAssetLibrary::isValidId(std::string(63, 'a')));
  EXPECT_FALSE(HUDAssetLibrary::isValidId(std::string(65, 'a')));
}

}  // namespace
}  // namespace stenor
