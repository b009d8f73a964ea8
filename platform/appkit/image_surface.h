#pragma once
// Pictures in memory and as PNG files: an ARGB image surface of a given
// pixel size to draw into, its PNG bytes, reading a PNG back, and a
// tolerant comparison of two pictures (for reference images in tests and
// for the galleries). Surfaces belong to the thread that draws into them.

#include <cstdint>
#include <filesystem>
#include <string>

#include <cairo.h>

#include "appkit/cairo_handles.h"

namespace appkit {

namespace fs = std::filesystem;

// A transparent premultiplied-ARGB surface of width × height pixels.
CairoSurface makeImageSurface(int width, int height);

// The surface's PNG bytes. Throws PlatformError when Cairo cannot encode it.
std::string pngBytes(cairo_surface_t* surface);
// Writes the surface as a PNG file atomically. Throws PlatformError.
void writePNG(cairo_surface_t* surface, const fs::path& path);
// Reads a PNG file. Throws PlatformError when it is missing or not a PNG.
CairoSurface readPNG(const fs::path& path);

// How far two pictures are apart.
struct ImageDifference {
  bool sameSize = false;
  std::int64_t differingPixels = 0;  // pixels with a channel off by more than the tolerance
  int largestChannelDifference = 0;  // 0...255
};

// Compares channel by channel; `tolerance` is the largest channel
// difference (0...255) that still counts as equal.
ImageDifference compareImages(cairo_surface_t* a, cairo_surface_t* b, int tolerance);

// The straight (unpremultiplied) RGBA of one pixel, channels 0...255.
struct Pixel {
  int red = 0, green = 0, blue = 0, alpha = 0;
};
Pixel pixelAt(cairo_surface_t* surface, int x, int y);

}  // namespace appkit
