// TIFF pictures through libtiff: every page (directory) is a frame, so a
// multi-page file can be stored from its largest page.
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "image/image_codecs.h"

namespace image {

namespace {

// The handle libtiff passes back to the procs below: a read position over a string it does not
// own.
struct MemoryFile {
  const std::string* bytes;
  toff_t offset = 0;
};

tsize_t readProc(thandle_t handle, tdata_t into, tsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  // A seek may leave the offset beyond the end; testing first keeps the unsigned subtraction from
  // wrapping. With 100 bytes, an offset of 90 and a request for 32, 10 are copied and the short
  // count is returned.
  const toff_t left = file->offset < file->bytes->size() ? file->bytes->size() - file->offset : 0;
  const auto count = static_cast<tsize_t>(std::min<toff_t>(static_cast<toff_t>(size), left));
  std::memcpy(into, file->bytes->data() + file->offset, static_cast<std::size_t>(count));
  file->offset += static_cast<toff_t>(count);
  return count;
}
tsize_t writeProc(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  // toff_t is unsigned, so a negative distance arrives wrapped and the addition wraps it back. No
  // bound is applied here; readProc returns 0 bytes past the end.
  const toff_t base = whence == SEEK_CUR ? file->offset : whence == SEEK_END ? file->bytes->size() : 0;
  file->offset = base + offset;
  return file->offset;
}
// Nothing to release: the bytes belong to TIFFImpl.
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes->size(); }
// 0 tells libtiff that no mapping is available, so it reads through readProc.
int mapProc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmapProc(thandle_t, tdata_t, toff_t) {}

struct TIFFCloser {
  void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

// Lists the page sizes once on opening and decodes a page only when frame asks for it, through the
// same open handle.
class TIFFImpl final : public ImageSource::Impl {
 public:
  explicit TIFFImpl(std::string bytes) : bytes_(std::move(bytes)) {
    type = ImageType::tiff;
    // libtiff's messages would go to standard error; its failures are ours to report.
    TIFFSetErrorHandler(nullptr);
    // Both handlers are process-wide, so this silences other users of libtiff as well.
    TIFFSetWarningHandler(nullptr);
    // In the mode, r opens for reading and m turns memory mapping off.
    tiff_.reset(TIFFClientOpen("picture", "rm", &file_, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                               unmapProc));
    if (!tiff_) throw ImageError(ImageError::Kind::undecodable, "the TIFF file is damaged");
    // Opening has already read the first directory, so the body runs before TIFFReadDirectory
    // moves on. A missing size tag leaves 0, which checkDimensions refuses.
    do {
      std::uint32_t w = 0, h = 0;
      TIFFGetField(tiff_.get(), TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(tiff_.get(), TIFFTAG_IMAGELENGTH, &h);
      // Capping at 1 << 30 keeps the int positive yet far above kMaxDimension; 4294967295 would
      // otherwise turn into -1.
      pages_.push_back({static_cast<int>(std::min<std::uint32_t>(w, 1 << 30)),
                        static_cast<int>(std::min<std::uint32_t>(h, 1 << 30))});
    } while (TIFFReadDirectory(tiff_.get()) == 1 && pages_.size() < kMaxPages);
    width = pages_.front().width;
    height = pages_.front().height;
    checkDimensions(width, height);
  }

  std::size_t frameCount() const override { return pages_.size(); }
  PixelSize frameSize(std::size_t index) const override { return pages_.at(index); }

  // The size limit goes unused: the page comes back at full size and thumbnail shrinks it.
  Bitmap frame(std::size_t index, int) const override {
    const PixelSize size = pages_.at(index);
    // The constructor checked only the first page. This bounds the raster below to 8192 × 8192
    // words, 256 MiB.
    checkDimensions(size.width, size.height);
    // Selecting the directory each time lets pages be asked for in any order.
    if (!TIFFSetDirectory(tiff_.get(), static_cast<tdir_t>(index)))
      throw ImageError(ImageError::Kind::undecodable, "a TIFF page is missing");
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(size.width) * size.height);
    // Asks for the top row first, as Bitmap expects; libtiff's plain call puts the bottom row
    // first. The final 0 lets decoding carry on past errors where libtiff can.
    if (!TIFFReadRGBAImageOriented(tiff_.get(), static_cast<std::uint32_t>(size.width),
                                   static_cast<std::uint32_t>(size.height), raster.data(), ORIENTATION_TOPLEFT, 0))
      throw ImageError(ImageError::Kind::undecodable, "a TIFF page could not be decoded");
    Bitmap bitmap{size.width, size.height, std::vector<std::uint8_t>(raster.size() * 4)};
    for (std::size_t i = 0; i < raster.size(); ++i) {
      bitmap.rgba[i * 4] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
      bitmap.rgba[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
      bitmap.rgba[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
      bitmap.rgba[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
    }
    return bitmap;
  }

 private:
  // Later pages are not listed: a file of 1500 reports 1000 frames.
  static constexpr std::size_t kMaxPages = 1000;
  std::string bytes_;
  // Points at bytes_, so bytes_ is declared first and the object must not be copied or moved.
  mutable MemoryFile file_{&bytes_};
  // Declared after file_ and so destroyed before it, while the handle libtiff closes with still
  // exists.
  std::unique_ptr<TIFF, TIFFCloser> tiff_;
  std::vector<PixelSize> pages_;
};

}  // namespace

std::unique_ptr<ImageSource::Impl> makeTIFF(std::string bytes) { return std::make_unique<TIFFImpl>(std::move(bytes)); }

}  // namespace image
