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

// The largest pixel size on each side a picture may have.
inline constexpr int kMaxDimension = 8192;
void checkDimensions(int width, int height);

// Scaled down (never up) so the longer side is at most `maxPixels`; sides
// rounded, at least 1.
Bitmap scaledToFit(const Bitmap& bitmap, int maxPixels);
Bitmap scaledTo(const Bitmap& bitmap, int width, int height);

}  // namespace image
