// GIF frames through giflib: composed frame by frame as the file's disposal
// modes say, and written back as a looping animation.
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/image_codecs.h"

namespace image {

namespace {

struct MemoryReader {
  const std::string* bytes;
  std::size_t offset = 0;
};

int readMemory(GifFileType* gif, GifByteType* into, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(length, reader->bytes->size() - reader->offset);
  std::memcpy(into, reader->bytes->data() + reader->offset, count);
  reader->offset += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const noexcept {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

class GIFImpl final : public ImageSource::Impl {
 public:
  explicit GIFImpl(std::string bytes) : bytes_(std::move(bytes)) {
    type = ImageType::gif;
    count_ = countFrames();
  }

  std::size_t frameCount() const override { return count_; }

  std::optional<double> delay(std::size_t index) const override {
    slurp();
    GraphicsControlBlock control;
    if (DGifSavedExtensionToGCB(gif_.get(), static_cast<int>(index), &control) != GIF_OK) return std::nullopt;
    return control.DelayTime / 100.0;
  }

  Bitmap frame(std::size_t index, int maxPixels) const override {
    slurp();
    composeUpTo(index, maxPixels);
    return composed_[index];
  }

 private:
  std::unique_ptr<GifFileType, GifCloser> open(MemoryReader& reader) const {
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readMemory, &error));
    if (!gif) throw ImageError(ImageError::Kind::undecodable, GifErrorString(error));
    return gif;
  }

  // Walks the file's records without decoding any pixels, so an animation
  // of thousands of frames is counted (and can be refused) cheaply. Also
  // reads the canvas size.
  std::size_t countFrames() {
    MemoryReader reader{&bytes_};
    auto gif = open(reader);
    width = gif->SWidth;
    height = gif->SHeight;
    checkDimensions(width, height);
    std::size_t frames = 0;
    auto broken = [&] { throw ImageError(ImageError::Kind::undecodable, GifErrorString(gif->Error)); };
    for (;;) {
      GifRecordType record;
      if (DGifGetRecordType(gif.get(), &record) != GIF_OK) broken();
      if (record == TERMINATE_RECORD_TYPE) break;
      GifByteType* block = nullptr;
      if (record == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(gif.get()) != GIF_OK) broken();
        ++frames;
        int codeSize = 0;
        if (DGifGetCode(gif.get(), &codeSize, &block) != GIF_OK) broken();
        while (block != nullptr)
          if (DGifGetCodeNext(gif.get(), &block) != GIF_OK) broken();
      } else if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) broken();
        while (block != nullptr)
          if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) broken();
      }
    }
    if (frames == 0) throw ImageError(ImageError::Kind::undecodable, "the GIF has no frame");
    return frames;
  }

  // Reads every frame's pixels; only asked for once the count was accepted.
  void slurp() const {
    if (gif_) return;
    reader_ = MemoryReader{&bytes_};
    auto gif = open(reader_);
    if (DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1)
      throw ImageError(ImageError::Kind::undecodable, GifErrorString(gif->Error));
    gif_ = std::move(gif);
  }

  // Composes frames in order, keeping only their thumbnails and the canvas.
  void composeUpTo(std::size_t index, int maxPixels) const {
    if (maxPixels != composedAt_) {
      composed_.clear();
      canvas_ = Bitmap{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0)};
      composedAt_ = maxPixels;
    }
    while (composed_.size() <= index) {
      const int i = static_cast<int>(composed_.size());
      const SavedImage& image = gif_->SavedImages[i];
      GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
      DGifSavedExtensionToGCB(gif_.get(), i, &control);
      const Bitmap before = control.DisposalMode == DISPOSE_PREVIOUS ? canvas_ : Bitmap{};
      draw(image, control.TransparentColor);
      composed_.push_back(scaledToFit(canvas_, maxPixels));
      dispose(image, control.DisposalMode, before);
    }
  }

  void draw(const SavedImage& image, int transparent) const {
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif_->SColorMap;
    if (map == nullptr || image.RasterBits == nullptr) throw ImageError(ImageError::Kind::undecodable, "a GIF frame has no colours");
    const GifImageDesc& d = image.ImageDesc;
    for (int y = 0; y < d.Height; ++y) {
      const int cy = d.Top + y;
      if (cy < 0 || cy >= height) continue;
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x;
        if (cx < 0 || cx >= width) continue;
        const int index = image.RasterBits[static_cast<std::size_t>(y) * d.Width + x];
        if (index == transparent || index >= map->ColorCount) continue;
        std::uint8_t* p = &canvas_.rgba[(static_cast<std::size_t>(cy) * width + cx) * 4];
        p[0] = map->Colors[index].Red;
        p[1] = map->Colors[index].Green;
        p[2] = map->Colors[index].Blue;
        p[3] = 255;
      }
    }
  }

  void dispose(const SavedImage& image, int mode, const Bitmap& before) const {
    if (mode == DISPOSE_PREVIOUS && !before.rgba.empty()) {
      canvas_ = before;
    } else if (mode == DISPOSE_BACKGROUND) {
      const GifImageDesc& d = image.ImageDesc;
      for (int y = std::max(0, d.Top); y < std::min(height, d.Top + d.Height); ++y)
        for (int x = std::max(0, d.Left); x < std::min(width, d.Left + d.Width); ++x)
          std::memset(&canvas_.rgba[(static_cast<std::size_t>(y) * width + x) * 4], 0, 4);
    }
  }

  std::string bytes_;
  std::size_t count_ = 0;
  mutable MemoryReader reader_{nullptr};
  mutable std::unique_ptr<GifFileType, GifCloser> gif_;
  mutable Bitmap canvas_;
  mutable std::vector<Bitmap> composed_;
  mutable int composedAt_ = -1;
};

int writeMemory(GifFileType* gif, const GifByteType* from, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(from), length);
  return length;
}

[[noreturn]] void gifFailed(const char* what) { throw ImageError(ImageError::Kind::undecodable, what); }

}  // namespace

std::unique_ptr<ImageSource::Impl> makeGIF(std::string bytes) { return std::make_unique<GIFImpl>(std::move(bytes)); }

std::string encodeGIF(const std::vector<GIFFrame>& frames) {
  if (frames.empty()) gifFailed("an animation needs a frame");
  const int width = frames.front().bitmap.width, height = frames.front().bitmap.height;
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, writeMemory, &error);
  if (gif == nullptr) gifFailed(GifErrorString(error));
  EGifSetGifVersion(gif, true);
  auto fail = [&](const char* what) {
    EGifCloseFile(gif, &error);
    gifFailed(what);
  };
  if (EGifPutScreenDesc(gif, width, height, 8, 0, nullptr) != GIF_OK) fail("could not start the GIF");
  // Loop for ever: the NETSCAPE2.0 application block with a count of 0.
  const GifByteType loop[] = {1, 0, 0};
  if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
      EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_OK || EGifPutExtensionBlock(gif, 3, loop) != GIF_OK ||
      EGifPutExtensionTrailer(gif) != GIF_OK)
    fail("could not write the loop count");
  constexpr int kTransparent = 255;
  for (const GIFFrame& frame : frames) {
    const int w = std::min(frame.bitmap.width, width), h = std::min(frame.bitmap.height, height);
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<GifByteType> red(count, 0), green(count, 0), blue(count, 0);
    std::vector<bool> clear(count, true);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = &frame.bitmap.rgba[(static_cast<std::size_t>(y) * frame.bitmap.width + x) * 4];
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        red[i] = p[0];
        green[i] = p[1];
        blue[i] = p[2];
        clear[i] = p[3] < 128;
      }
    // 255 colours from the picture, the last index kept for transparency.
    int colours = 255;
    std::vector<GifColorType> palette(256);
    std::vector<GifByteType> indices(count);
    if (GifQuantizeBuffer(width, height, &colours, red.data(), green.data(), blue.data(), indices.data(),
                          palette.data()) != GIF_OK)
      fail("could not reduce the frame's colours");
    for (std::size_t i = 0; i < count; ++i)
      if (clear[i]) indices[i] = kTransparent;
    ColorMapObject* map = GifMakeMapObject(256, palette.data());
    GraphicsControlBlock control{DISPOSE_BACKGROUND, false, static_cast<int>(std::lround(frame.delay * 100)), kTransparent};
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    const bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) == GIF_OK &&
                    EGifPutImageDesc(gif, 0, 0, width, height, false, map) == GIF_OK;
    GifFreeMapObject(map);
    if (!ok) fail("could not write a frame");
    for (int y = 0; y < height; ++y)
      if (EGifPutLine(gif, &indices[static_cast<std::size_t>(y) * width], width) != GIF_OK) fail("could not write a frame");
  }
  if (EGifCloseFile(gif, &error) != GIF_OK) gifFailed(GifErrorString(error));
  return out;
}

}  // namespace image
