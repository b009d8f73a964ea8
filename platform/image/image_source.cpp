/*
 * Recognises a picture by its leading bytes and forwards calls to the decoder made for that type.
 * The constructor runs sniff, then makeImpl; afterwards impl_ answers each query. thumbnail adds a
 * last scaling step, because a decoder may return more pixels than it was asked for.
 */
#include "image/image_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "image/image_codecs.h"

namespace image {

namespace {

// substr clamps to the length, so input shorter than the prefix compares unequal and does not
// throw.
bool startsWith(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// Skips a UTF-8 byte order mark and white space, requires '<' next, then looks for the svg tag
// within the first 4096 bytes, which leaves room for an XML declaration or comments before it.
bool looksLikeSVG(std::string_view bytes) {
  std::string_view head = bytes.substr(0, 4096);
  if (startsWith(head, "\xEF\xBB\xBF")) head.remove_prefix(3);
  const auto first = head.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || head[first] != '<') return false;
  return head.find("<svg") != std::string_view::npos;
}

bool isHEIFBrand(std::string_view brand) {
  for (std::string_view known : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif"})
    if (brand == known) return true;
  return false;
}

}  // namespace

std::optional<ImageType> ImageSource::sniff(std::string_view bytes) {
  if (startsWith(bytes, "\x89PNG\r\n\x1a\n")) return ImageType::png;
  if (startsWith(bytes, "\xFF\xD8\xFF")) return ImageType::jpeg;
  if (startsWith(bytes, "GIF87a") || startsWith(bytes, "GIF89a")) return ImageType::gif;
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr(8,
  // 4) throws when fewer than 8 bytes exist.
  if (bytes.size() >= 12 && startsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ImageType::webp;
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp" && isHEIFBrand(bytes.substr(8, 4))) return ImageType::heif;
  // The explicit length keeps the NUL inside the signature; built from the bare literal, the view
  // would end at it.
  if (startsWith(bytes, std::string_view("II*\0", 4)) || startsWith(bytes, std::string_view("MM\0*", 4)))
    return ImageType::tiff;
  if (startsWith(bytes, "BM")) return ImageType::bmp;
  if (startsWith(bytes, std::string_view("\0\0\1\0", 4))) return ImageType::ico;
  if (startsWith(bytes, "icns")) return ImageType::icns;
  if (startsWith(bytes, "%PDF-")) return ImageType::pdf;
  // The loosest test, a text search, runs after the fixed signatures.
  if (looksLikeSVG(bytes)) return ImageType::svg;
  return std::nullopt;
}

ImageSource::ImageSource(std::string bytes) {
  const auto type = sniff(bytes);
  if (!type) throw ImageError(ImageError::Kind::unsupported, "not a picture of a known type");
  // sniff has finished with bytes by now; they are moved, not copied, into the decoder.
  impl_ = makeImpl(*type, std::move(bytes));
}

// Defaulted here because unique_ptr needs the complete Impl to delete it, and the public header
// only declares it. A moved-from source has a null impl_ and may only be destroyed or assigned to.
ImageSource::~ImageSource() = default;
ImageSource::ImageSource(ImageSource&&) noexcept = default;
ImageSource& ImageSource::operator=(ImageSource&&) noexcept = default;

ImageType ImageSource::type() const { return impl_->type; }
bool ImageSource::isVector() const { return impl_->type == ImageType::pdf || impl_->type == ImageType::svg; }
std::size_t ImageSource::frameCount() const { return impl_->frameCount(); }
int ImageSource::width() const { return impl_->width; }
int ImageSource::height() const { return impl_->height; }
PixelSize ImageSource::frameSize(std::size_t frame) const { return impl_->frameSize(frame); }
std::optional<double> ImageSource::delay(std::size_t frame) const { return impl_->delay(frame); }
Bitmap ImageSource::thumbnail(std::size_t frame, int maxPixels) const {
  return scaledToFit(impl_->frame(frame, maxPixels), maxPixels);
}
Bitmap ImageSource::rasterize(int longerSide) const { return impl_->rasterize(longerSide); }

}  // namespace image
