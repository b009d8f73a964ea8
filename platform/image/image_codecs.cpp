/*
 * Picks the decoder for a sniffed type and supplies the size check and scaling that decoders
 * share. Bytes are moved into the chosen decoder, which owns them from then on. scaledToFit works
 * out a target size and leaves the resampling to scaledTo, which goes through GdkPixbuf and
 * returns a fresh Bitmap with straight alpha.
 */
#include "image/image_codecs.h"

#include <algorithm>
#include <cmath>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace image {

std::unique_ptr<ImageSource::Impl> makeImpl(ImageType type, std::string bytes) {
  switch (type) {
    case ImageType::gif: return makeGIF(std::move(bytes));
    case ImageType::webp: return makeWebP(std::move(bytes));
    case ImageType::pdf: return makePDF(std::move(bytes));
    case ImageType::ico: return makeIcon(std::move(bytes));
    case ImageType::tiff: return makeTIFF(std::move(bytes));
    case ImageType::png:
      // The animation test reads bytes, so it has to come before either move.
      if (isAnimatedPNG(bytes)) return makeAPNG(std::move(bytes));
      return makePixbuf(type, std::move(bytes));
    default: return makePixbuf(type, std::move(bytes));
  }
}

void checkDimensions(int width, int height) {
  if (width < 1 || height < 1) throw ImageError(ImageError::Kind::undecodable, "the picture has no pixels");
  if (width > kMaxDimension || height > kMaxDimension)
    throw ImageError(ImageError::Kind::dimensionsTooLarge, "the picture is too large");
}

Bitmap scaledTo(const Bitmap& bitmap, int width, int height) {
  // Handing back a plain copy here spares an unscaled picture the rounding loss of premultiplying
  // and dividing again.
  if (bitmap.width == width && bitmap.height == height) return bitmap;
  // Scaling premultiplied keeps transparent pixels' colours from bleeding
  // into the edges.
  std::vector<std::uint8_t> premultiplied(bitmap.rgba);
  for (std::size_t i = 0; i + 3 < premultiplied.size(); i += 4)
    for (int c = 0; c < 3; ++c) premultiplied[i + c] = static_cast<std::uint8_t>(premultiplied[i + c] * premultiplied[i + 3] / 255);
  // GdkPixbuf borrows this buffer without copying it, so premultiplied must outlive source.
  GdkPixbuf* source = gdk_pixbuf_new_from_data(premultiplied.data(), GDK_COLORSPACE_RGB, TRUE, 8, bitmap.width,
                                               bitmap.height, bitmap.width * 4, nullptr, nullptr);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, width, height, GDK_INTERP_HYPER);
  g_object_unref(source);
  if (scaled == nullptr) throw ImageError(ImageError::Kind::undecodable, "the picture could not be scaled");
  Bitmap result{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  // Rows may be padded, so step by the stride and not by width * 4.
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      std::uint8_t* q = &result.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      q[3] = p[3];
      // Undoes the premultiplying: 200 at alpha 128 was stored as 100 and comes back as 199.
      // Interpolation can leave a colour above its alpha (130 over 128 gives 258), hence the cap
      // at 255.
      for (int c = 0; c < 3; ++c) q[c] = p[3] == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, p[c] * 255 / p[3]));
    }
  }
  g_object_unref(scaled);
  return result;
}

Bitmap scaledToFit(const Bitmap& bitmap, int maxPixels) {
  const int longer = std::max(bitmap.width, bitmap.height);
  if (longer <= maxPixels) return bitmap;
  const double scale = static_cast<double>(maxPixels) / longer;
  const int width = std::max(1, static_cast<int>(std::lround(bitmap.width * scale)));
  // A 4000 × 3 picture fitted to 256 would round to a height of 0; the floor keeps one row.
  const int height = std::max(1, static_cast<int>(std::lround(bitmap.height * scale)));
  return scaledTo(bitmap, width, height);
}

}  // namespace image
