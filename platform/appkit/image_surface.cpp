/*
 * Creates, encodes, reads and compares Cairo image surfaces. PNG output is collected in a string
 * before a file is touched, and Cairo's status codes become PlatformError. Pixel access flushes
 * pending drawing first, then reads the surface memory row by row through its stride.
 */
#include "appkit/image_surface.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"

namespace appkit {

namespace {

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

foundation::PlatformError cairoError(cairo_status_t status, const std::string& action) {
  return foundation::PlatformError("Cairo", static_cast<int>(status),
                                   action + ": " + cairo_status_to_string(status));
}

}  // namespace

CairoSurface makeImageSurface(int width, int height) {
  // A zero or negative side becomes 1, so a size of 0 × 20 gives a 1 × 20 surface.
  return CairoSurface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1)));
}

std::string pngBytes(cairo_surface_t* surface) {
  std::string bytes;
  cairo_surface_flush(surface);
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, appendBytes, &bytes);
  if (status != CAIRO_STATUS_SUCCESS) throw cairoError(status, "could not encode the picture as PNG");
  return bytes;
}

void writePNG(cairo_surface_t* surface, const fs::path& path) {
  // Encoding finishes before the write starts, so a picture that cannot be encoded leaves an
  // existing file as it was.
  foundation::writeFileAtomically(path, pngBytes(surface));
}

CairoSurface readPNG(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) throw foundation::PlatformError::fromErrno(ENOENT, "read", path.string());
  CairoSurface surface(cairo_image_surface_create_from_png(path.c_str()));
  // Cairo reports a failed read through the status of the surface it returns, not through a null
  // pointer.
  const cairo_status_t status = cairo_surface_status(surface.get());
  if (status != CAIRO_STATUS_SUCCESS) throw cairoError(status, "could not read " + path.string());
  return surface;
}

Pixel pixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // The stride counts bytes and may include padding, so the row is found on the byte pointer
  // before the cast. The caller keeps x and y inside the surface.
  const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
  const std::uint32_t value = row[x];
  const int a = static_cast<int>(value >> 24);
  auto channel = [&](int shift) {
    const int premultiplied = static_cast<int>((value >> shift) & 0xff);
    // Undoes the premultiplication, rounding to nearest: a stored 64 at alpha 128 gives (64 * 255
    // + 64) / 128 = 128. Alpha 0 holds no colour and would divide by zero.
    return a == 0 ? 0 : std::min(255, (premultiplied * 255 + a / 2) / a);
  };
  return {channel(16), channel(8), channel(0), a};
}

ImageDifference compareImages(cairo_surface_t* a, cairo_surface_t* b, int tolerance) {
  ImageDifference difference;
  const int width = cairo_image_surface_get_width(a), height = cairo_image_surface_get_height(a);
  // Pictures of different sizes return with both counts at 0, so sameSize has to be checked before
  // them.
  if (width != cairo_image_surface_get_width(b) || height != cairo_image_surface_get_height(b)) return difference;
  difference.sameSize = true;
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  const int sa = cairo_image_surface_get_stride(a), sb = cairo_image_surface_get_stride(b);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int largest = 0;
      // Compares the stored premultiplied bytes, alpha included, each picture with its own stride.
      // With tolerance 2, a pixel off by 2 is not counted but still raises
      // largestChannelDifference.
      for (int c = 0; c < 4; ++c) largest = std::max(largest, std::abs(da[y * sa + 4 * x + c] - db[y * sb + 4 * x + c]));
      difference.largestChannelDifference = std::max(difference.largestChannelDifference, largest);
      if (largest > tolerance) ++difference.differingPixels;
    }
  }
  return difference;
}

}  // namespace appkit
