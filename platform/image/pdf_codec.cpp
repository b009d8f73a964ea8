// The first page of a PDF document through Poppler.
#include <poppler.h>

#include <algorithm>
#include <cmath>

#include <cairo.h>

#include "image/image_codecs.h"

namespace image {

namespace {

// Keeps the document and its first page open for the object's lifetime and draws the page afresh
// for each request. The base's width and height hold the page size in whole points; pageWidth_ and
// pageHeight_ keep the exact values for scaling.
class PDFImpl final : public ImageSource::Impl {
 public:
  explicit PDFImpl(std::string bytes) : bytes_(std::move(bytes)) {
    type = ImageType::pdf;
    // The GBytes points into bytes_ without copying, so bytes_ must stay unchanged for as long as
    // document_ lives. The destructor body releases the document before the members go.
    GBytes* data = g_bytes_new_static(bytes_.data(), bytes_.size());
    GError* error = nullptr;
    document_ = poppler_document_new_from_bytes(data, nullptr, &error);
    g_bytes_unref(data);
    if (document_ == nullptr || poppler_document_get_n_pages(document_) < 1) {
      if (error != nullptr) g_error_free(error);
      throw ImageError(ImageError::Kind::undecodable, "the PDF document could not be read");
    }
    page_ = poppler_document_get_page(document_, 0);
    double w = 0, h = 0;
    poppler_page_get_size(page_, &w, &h);
    // Sizes are fractional points: A4, 595.28 × 841.89, is reported as 595 × 842.
    width = static_cast<int>(std::lround(w));
    height = static_cast<int>(std::lround(h));
    if (width < 1 || height < 1) throw ImageError(ImageError::Kind::undecodable, "the PDF page is empty");
    pageWidth_ = w;
    pageHeight_ = h;
  }
  ~PDFImpl() override {
    if (page_ != nullptr) g_object_unref(page_);
    if (document_ != nullptr) g_object_unref(document_);
  }

  // The page is drawn at the requested size directly, so thumbnail's scaledToFit has nothing left
  // to shrink.
  Bitmap frame(std::size_t, int maxPixels) const override { return rasterize(maxPixels); }

  Bitmap rasterize(int longerSide) const override {
    // A4 at longerSide 1000 gives a scale of about 1.188 and a surface of 707 × 1000.
    const double scale = longerSide / std::max(pageWidth_, pageHeight_);
    const int w = std::max(1, static_cast<int>(std::lround(pageWidth_ * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(pageHeight_ * scale)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    // Poppler draws in points, so the context has to be scaled before rendering.
    cairo_scale(cr, scale, scale);
    poppler_page_render(page_, cr);
    cairo_destroy(cr);
    // Cairo requires a flush before its pixel memory is read directly.
    cairo_surface_flush(surface);
    Bitmap bitmap{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // ARGB32 pixels are native-endian 32-bit words with alpha in the top byte, so reading
        // whole words and shifting works on either byte order.
        const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
        const int a = static_cast<int>(v >> 24);
        std::uint8_t* q = &bitmap.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
        for (int c = 0; c < 3; ++c) {
          // The shift runs 16, 8, 0 for red, green and blue. Cairo's colours are premultiplied and
          // Bitmap's are not, so the next line divides by alpha: 64 at alpha 128 becomes 127.
          // Places the page left unpainted have alpha 0 and become transparent black.
          const int premultiplied = static_cast<int>((v >> (16 - 8 * c)) & 0xff);
          q[c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, premultiplied * 255 / a));
        }
        q[3] = static_cast<std::uint8_t>(a);
      }
    cairo_surface_destroy(surface);
    return bitmap;
  }

 private:
  std::string bytes_;
  PopplerDocument* document_ = nullptr;
  PopplerPage* page_ = nullptr;
  double pageWidth_ = 0, pageHeight_ = 0;
};

}  // namespace

std::unique_ptr<ImageSource::Impl> makePDF(std::string bytes) { return std::make_unique<PDFImpl>(std::move(bytes)); }

}  // namespace image
