#pragma once
// ImageSource: a picture file's bytes opened for reading: its type (told by
// its first bytes, not its name), how many frames it has, the pixel size of
// its first frame, each frame's delay, and frames decoded straight to a
// small thumbnail. Animated PNGs, icon entries (bitmaps or PNGs) and TIFF
// pages are frames too. Vector documents (PDF, first page only; SVG, without
// external resources) are rasterised instead.
//
// Also the writers: PNG of one bitmap, GIF of several frames.
//
// Not thread-safe: one source belongs to one thread. Throws ImageError.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace image {

enum class ImageType { png, jpeg, gif, webp, heif, tiff, bmp, ico, icns, pdf, svg };

struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// Pixels in rows, four bytes each: red, green, blue, alpha (not premultiplied).
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

class ImageError : public foundation::Error {
 public:
  enum class Kind { unsupported, undecodable, dimensionsTooLarge };
  ImageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string description() const override { return detail_; }
  std::string domain() const override { return "Image"; }
  int code() const override { return static_cast<int>(kind_); }

 private:
  Kind kind_;
  std::string detail_;
};

class ImageSource {
 public:
  // Absent when the bytes are of no type this layer reads.
  static std::optional<ImageType> sniff(std::string_view bytes);
  // Throws ImageError(unsupported) for bytes of no known type.
  explicit ImageSource(std::string bytes);
  ~ImageSource();
  ImageSource(ImageSource&&) noexcept;
  ImageSource& operator=(ImageSource&&) noexcept;

  ImageType type() const;
  bool isVector() const;  // PDF and SVG
  std::size_t frameCount() const;
  // The first frame's size in pixels (points for a vector document), read
  // without decoding the pixels.
  int width() const;
  int height() const;
  // Each frame's size in pixels as its file states it, without decoding: the
  // entries of an icon file and the pages of a TIFF differ; the frames of
  // an animation all take the canvas's size.
  PixelSize frameSize(std::size_t frame) const;
  // Each frame's delay as its file states it, in seconds; absent when it
  // states none.
  std::optional<double> delay(std::size_t frame) const;
  // The frame decoded and scaled so its longer side is at most `maxPixels`
  // (never enlarged), turned upright as its orientation tag says. Frames of
  // an animation are composed as the file says (later frames over earlier
  // ones, with their disposal).
  Bitmap thumbnail(std::size_t frame, int maxPixels) const;
  // A vector document drawn so its longer side is exactly `longerSide` pixels.
  Bitmap rasterize(int longerSide) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The bitmap as PNG bytes. Throws ImageError(undecodable) when it fails.
std::string encodePNG(const Bitmap& bitmap);
// An animation that loops for ever, each frame shown for its delay (seconds,
// kept to the GIF's hundredths); frames of any size are placed at the
// top-left of the first frame's canvas. Throws ImageError(undecodable).
struct GIFFrame {
  Bitmap bitmap;
  double delay = 0.1;
};
std::string encodeGIF(const std::vector<GIFFrame>& frames);

}  // namespace image
