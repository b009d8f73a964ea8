#pragma once
// The decoders behind ImageSource, one per family of formats, and the
// bitmap helpers they share. Internal to the image layer.

#include <memory>
#include <optional>
#include <string>

#include "image/image_source.h"

namespace image {

struct ImageSource::Impl {
  ImageType type;
  int width = 0;
  int height = 0;
  virtual ~Impl() = default;
  virtual std::size_t frameCount() const { return 1; }
  virtual PixelSize frameSize(std::size_t) const { return {width, height}; }
  virtual std::optional<double> delay(std::size_t) const { return std::nullopt; }
  // The frame at no more than `maxPixels` on its longer side (it may be
  // smaller, never needs to be exact).
  virtual Bitmap frame(std::size_t index, int maxPixels) const = 0;
  virtual Bitmap rasterize(int) const {
    throw ImageError(ImageError::Kind::unsupported, "not a vector document");
  }
};

std::unique_ptr<ImageSource::Impl> makeImpl(ImageType type, std::string bytes);
std::unique_ptr<ImageSource::Impl> makeGIF(std::string bytes);
std::unique_ptr<ImageSource::Impl> makeWebP(std::string bytes);
std::unique_ptr<ImageSource::Impl> makePixbuf(ImageType type, std::string bytes);
std::unique_ptr<ImageSource::Impl> makePDF(std::string bytes);
std::unique_ptr<ImageSource::Impl> makeAPNG(std::string bytes);
std::unique_ptr<ImageSource::Impl> makeIcon(std::string bytes);
std::unique_ptr<ImageSource::Impl> makeTIFF(std::string bytes);

// Whether a PNG file carries an animation (an acTL chunk before its data).
bool isAnimatedPNG(std::string_view bytes);
// One PNG file's pixels through libpng; throws ImageError.
Bitmap decodePNG(std::string_view bytes);

// The largest pixel size on each side a picture may have.
inline constexpr int kMaxDimension = 8192;
void checkDimensions(int width, int height);
// Pixels of all frames together an animation may ask to be decoded: each
// frame may be as large as its canvas (8192 × 8192), and without a budget a
// small file could ask for tens of gigabytes.
inline constexpr std::int64_t kMaxDecodedPixels = std::int64_t{1} << 29;

// Scaled down (never up) so the longer side is at most `maxPixels`; sides
// rounded, at least 1.
Bitmap scaledToFit(const Bitmap& bitmap, int maxPixels);
Bitmap scaledTo(const Bitmap& bitmap, int width, int height);

}  // namespace image
