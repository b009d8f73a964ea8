// Single pictures through GdkPixbuf and Debian's loaders: PNG, JPEG, BMP,
// the bitmap entries of icon files, HEIF and SVG. The size a loader reports
// before it decodes is checked first, and the picture is decoded straight to
// the size asked for.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

#include "image/image_codecs.h"

namespace image {

namespace {

struct Request {
  int width = 0;   // the size the file says it has
  int height = 0;
  int longerSide = 0;  // decode to this; 0 keeps the file's size
  bool enlarge = false;
  bool tooLarge = false;
};

void onSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* request = static_cast<Request*>(data);
  request->width = width;
  request->height = height;
  if (width > kMaxDimension || height > kMaxDimension) {
    // Decode almost nothing: the picture is refused anyway.
    request->tooLarge = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  const int longer = std::max(width, height);
  if (request->longerSide > 0 && longer > 0 && (longer > request->longerSide || request->enlarge)) {
    const double scale = static_cast<double>(request->longerSide) / longer;
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * scale))),
                               std::max(1, static_cast<int>(std::lround(height * scale))));
  }
}

Bitmap fromPixbuf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  Bitmap bitmap{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      std::uint8_t* q = &bitmap.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = alpha ? p[3] : 255;
    }
  return bitmap;
}

// Decodes the whole file; throws undecodable for a damaged or truncated one.
Bitmap load(const std::string& bytes, Request& request) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSizePrepared), &request);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  std::string reason = error != nullptr ? error->message : "the picture could not be decoded";
  if (error != nullptr) g_error_free(error);
  if (request.tooLarge) {
    g_object_unref(loader);
    throw ImageError(ImageError::Kind::dimensionsTooLarge, "the picture is too large");
  }
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    throw ImageError(ImageError::Kind::undecodable, reason);
  }
  GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(pixbuf);
  Bitmap bitmap = fromPixbuf(upright != nullptr ? upright : pixbuf);
  if (upright != nullptr) g_object_unref(upright);
  g_object_unref(loader);
  return bitmap;
}

// Loaders fill a cut-off PNG or JPEG with blank rows and call it decoded;
// a picture that lacks its end marker is damaged.
void checkComplete(ImageType type, const std::string& bytes) {
  bool complete = true;
  if (type == ImageType::png) {
    complete = bytes.find("IEND") != std::string::npos;
  } else if (type == ImageType::jpeg) {
    const std::size_t tail = bytes.size() > 4096 ? bytes.size() - 4096 : 0;
    complete = bytes.find("\xFF\xD9", tail) != std::string::npos;
  }
  if (!complete) throw ImageError(ImageError::Kind::undecodable, "the picture is cut off");
}

class PixbufImpl final : public ImageSource::Impl {
 public:
  PixbufImpl(ImageType t, std::string bytes) : bytes_(std::move(bytes)) {
    type = t;
    checkComplete(type, bytes_);
    // The size comes from the loader's first look; a vector's decode at a
    // small size costs little, a raster's is kept for its thumbnail.
    Request request;
    request.longerSide = kKeptSide;
    kept_ = load(bytes_, request);
    width = request.width;
    height = request.height;
    checkDimensions(width, height);
  }

  Bitmap frame(std::size_t, int maxPixels) const override {
    if (maxPixels <= kKeptSide || std::max(width, height) <= kKeptSide) return kept_;
    Request request;
    request.longerSide = maxPixels;
    return load(bytes_, request);
  }

  Bitmap rasterize(int longerSide) const override {
    if (type != ImageType::svg) return ImageSource::Impl::rasterize(longerSide);
    Request request;
    request.longerSide = longerSide;
    request.enlarge = true;
    return load(bytes_, request);
  }

 private:
  static constexpr int kKeptSide = 256;
  std::string bytes_;
  Bitmap kept_;
};

}  // namespace

std::unique_ptr<ImageSource::Impl> makePixbuf(ImageType type, std::string bytes) {
  return std::make_unique<PixbufImpl>(type, std::move(bytes));
}

std::string encodePNG(const Bitmap& bitmap) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(bitmap.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, bitmap.width,
                                               bitmap.height, bitmap.width * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string reason = error != nullptr ? error->message : "could not encode PNG";
    if (error != nullptr) g_error_free(error);
    throw ImageError(ImageError::Kind::undecodable, reason);
  }
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace image
