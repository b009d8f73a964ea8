// GIF frames through giflib: decoded and composed one frame at a time as
// the file's disposal modes say, under a budget of pixels, and written back
// as a looping animation.
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/image_codecs.h"

namespace image {

namespace {

// The read position giflib gets back through UserData. It borrows the string, so both must outlive
// the decoder that uses them.
struct MemoryReader {
  const std::string* bytes;
  std::size_t offset = 0;
};

int readMemory(GifFileType* gif, GifByteType* into, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  // The offset never passes the end, so the subtraction cannot wrap. At the end of the data the
  // count falls short of length, which giflib takes as a read error.
  const std::size_t count = std::min<std::size_t>(length, reader->bytes->size() - reader->offset);
  std::memcpy(into, reader->bytes->data() + reader->offset, count);
  reader->offset += count;
  return static_cast<int>(count);
}

// Lets unique_ptr close the decoder on every path, including a throw; an error from closing is
// dropped.
struct GifCloser {
  void operator()(GifFileType* gif) const noexcept {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

[[noreturn]] void tooLarge() { throw ImageError(ImageError::Kind::dimensionsTooLarge, "the picture is too large"); }

// What the first walk learns about a frame. The defaults serve a frame without a control block: no
// disposal, and a transparent index that equals no pixel value.
struct FrameRecord {
  int left = 0, top = 0, width = 0, height = 0;
  GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
  bool stated = false;  // the frame has a graphics control block
};

// Works in two passes: the constructor walks the file to fill frames_, then frame() composes on
// demand with a second decoder that stays open between calls. The mutable members hold that
// progress, so even the const frame() changes state and calls to it must not overlap.
class GIFImpl final : public ImageSource::Impl {
 public:
  explicit GIFImpl(std::string bytes) : bytes_(std::move(bytes)) {
    type = ImageType::gif;
    readRecords();
  }

  std::size_t frameCount() const override { return frames_.size(); }

  // GIF delays count hundredths of a second, so a DelayTime of 7 gives 0.07.
  std::optional<double> delay(std::size_t index) const override {
    if (index >= frames_.size() || !frames_[index].stated) return std::nullopt;
    return frames_[index].control.DelayTime / 100.0;
  }

  // index must be below frameCount(), because composeUpTo() uses it to index frames_. Asking again
  // for a composed frame at the same size only copies the kept thumbnail.
  Bitmap frame(std::size_t index, int maxPixels) const override {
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

  [[noreturn]] static void broken(const GifFileType* gif) {
    throw ImageError(ImageError::Kind::undecodable, GifErrorString(gif->Error));
  }

  // Walks the file's records without decoding any pixels: the canvas, each
  // frame's rectangle and control block. So an animation of thousands of
  // frames is counted cheaply, and one whose frames would not fit the
  // canvas or the pixel budget is refused before anything is decoded.
  void readRecords() {
    MemoryReader reader{&bytes_};
    auto gif = open(reader);
    width = gif->SWidth;
    height = gif->SHeight;
    checkDimensions(width, height);
    std::int64_t pixels = 0;
    // A control block applies to the next image only: it waits here until an image takes it and is
    // then reset, so that it does not carry over to later frames.
    std::optional<GraphicsControlBlock> control;
    for (;;) {
      GifRecordType record;
      if (DGifGetRecordType(gif.get(), &record) != GIF_OK) broken(gif.get());
      if (record == TERMINATE_RECORD_TYPE) break;
      GifByteType* block = nullptr;
      if (record == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(gif.get()) != GIF_OK) broken(gif.get());
        const GifImageDesc& d = gif->Image;
        // Only the size is checked here. A frame whose offset pushes it over the edge is accepted,
        // and drawRow() and dispose() clip it.
        if (d.Width > width || d.Height > height) tooLarge();
        // The budget covers the sum of all frames. It is 64-bit because one 65535 x 65535 frame
        // already exceeds an int.
        pixels += static_cast<std::int64_t>(d.Width) * d.Height;
        if (pixels > kMaxDecodedPixels) tooLarge();
        FrameRecord frame{d.Left, d.Top, d.Width, d.Height};
        if (control) frame.control = *control;
        frame.stated = control.has_value();
        frames_.push_back(frame);
        control.reset();
        int codeSize = 0;
        // The compressed blocks are stepped over, not decompressed, until giflib reports the end
        // with a null block; only then can the next record be read.
        if (DGifGetCode(gif.get(), &codeSize, &block) != GIF_OK) broken(gif.get());
        while (block != nullptr)
          if (DGifGetCodeNext(gif.get(), &block) != GIF_OK) broken(gif.get());
      } else if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) broken(gif.get());
        GraphicsControlBlock read;
        // block[0] is the length byte and the data follows it. An empty extension has a null
        // block.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && DGifExtensionToGCB(block[0], block + 1, &read) == GIF_OK)
          control = read;
        while (block != nullptr)
          if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) broken(gif.get());
      }
    }
    if (frames_.empty()) throw ImageError(ImageError::Kind::undecodable, "the GIF has no frame");
  }

  // Composes frames in order, one decoded at a time straight onto the
  // canvas, keeping only their thumbnails and the canvas.
  void composeUpTo(std::size_t index, int maxPixels) const {
    // The decoder only moves forward and the canvas holds only the latest state, so another size
    // means starting again from the first frame. Switching back and forth between sizes repeats
    // the decoding each time.
    if (maxPixels != composedAt_) {
      composed_.clear();
      decoder_.reset();
      reader_ = MemoryReader{&bytes_};
      decoder_ = open(reader_);
      canvas_ = Bitmap{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0)};
      composedAt_ = maxPixels;
    }
    // With two frames composed, a request for index 4 composes frames 2, 3 and 4; a later request
    // for index 1 skips the loop.
    while (composed_.size() <= index) {
      const FrameRecord& record = frames_[composed_.size()];
      // The canvas is copied only for a frame that must be undone afterwards, and before drawing
      // changes it.
      const Bitmap before = record.control.DisposalMode == DISPOSE_PREVIOUS ? canvas_ : Bitmap{};
      drawNext(record.control.TransparentColor);
      // The thumbnail must be taken between drawing and disposal, since disposal already prepares
      // the canvas for the next frame.
      composed_.push_back(scaledToFit(canvas_, maxPixels));
      dispose(record, before);
    }
  }

  // Reads up to the next frame and draws its rows onto the canvas.
  void drawNext(int transparent) const {
    GifFileType* gif = decoder_.get();
    for (;;) {
      GifRecordType record;
      if (DGifGetRecordType(gif, &record) != GIF_OK) broken(gif);
      if (record == TERMINATE_RECORD_TYPE) throw ImageError(ImageError::Kind::undecodable, "a GIF frame is missing");
      if (record == IMAGE_DESC_RECORD_TYPE) break;
      // Extensions are skipped here because readRecords() has already stored the control blocks;
      // this pass must still read through them to reach the image.
      if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) != GIF_OK) broken(gif);
        while (block != nullptr)
          if (DGifGetExtensionNext(gif, &block) != GIF_OK) broken(gif);
      }
    }
    if (DGifGetImageDesc(gif) != GIF_OK) broken(gif);
    const GifImageDesc& d = gif->Image;
    // A frame's own colour map takes precedence over the file's shared one.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) throw ImageError(ImageError::Kind::undecodable, "a GIF frame has no colours");
    std::vector<GifPixelType> row(static_cast<std::size_t>(std::max(d.Width, 1)));
    // Interlaced rows come in four passes: every 8th from 0, every 8th from
    // 4, every 4th from 2, every 2nd from 1.
    const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    // For a height of 10 the interlaced passes visit rows 0 and 8, then 4, then 2 and 6, then 1,
    // 3, 5, 7 and 9. Rows must be read in this order because the data is one continuous stream.
    for (int pass = 0; pass < passes; ++pass) {
      const int first = d.Interlace ? starts[pass] : 0, step = d.Interlace ? steps[pass] : 1;
      for (int y = first; y < d.Height; y += step) {
        if (DGifGetLine(gif, row.data(), d.Width) != GIF_OK) broken(gif);
        drawRow(d.Left, d.Top + y, row, d.Width, *map, transparent);
      }
    }
  }

  void drawRow(int left, int cy, const std::vector<GifPixelType>& row, int count, const ColorMapObject& map,
               int transparent) const {
    if (cy < 0 || cy >= height) return;
    for (int x = 0; x < count; ++x) {
      const int cx = left + x;
      if (cx < 0 || cx >= width) continue;
      const int index = row[static_cast<std::size_t>(x)];
      // A transparent pixel leaves what earlier frames drew, and so does an index beyond the
      // colour map, which has no colour to look up.
      if (index == transparent || index >= map.ColorCount) continue;
      std::uint8_t* p = &canvas_.rgba[(static_cast<std::size_t>(cy) * width + cx) * 4];
      p[0] = map.Colors[index].Red;
      p[1] = map.Colors[index].Green;
      p[2] = map.Colors[index].Blue;
      p[3] = 255;
    }
  }

  // Prepares the canvas for the next frame. Background disposal clears the frame's rectangle to
  // transparent rather than to the file's background colour; the modes not named here leave the
  // picture in place.
  void dispose(const FrameRecord& frame, const Bitmap& before) const {
    if (frame.control.DisposalMode == DISPOSE_PREVIOUS && !before.rgba.empty()) {
      canvas_ = before;
    } else if (frame.control.DisposalMode == DISPOSE_BACKGROUND) {
      for (int y = std::max(0, frame.top); y < std::min(height, frame.top + frame.height); ++y)
        for (int x = std::max(0, frame.left); x < std::min(width, frame.left + frame.width); ++x)
          std::memset(&canvas_.rgba[(static_cast<std::size_t>(y) * width + x) * 4], 0, 4);
    }
  }

  std::string bytes_;
  std::vector<FrameRecord> frames_;
  // Declared before decoder_, so the decoder, which points to this reader, is destroyed first.
  mutable MemoryReader reader_{nullptr};
  mutable std::unique_ptr<GifFileType, GifCloser> decoder_;
  mutable Bitmap canvas_;
  mutable std::vector<Bitmap> composed_;
  mutable int composedAt_ = -1;
};

// Returning the full length tells giflib that the write succeeded.
int writeMemory(GifFileType* gif, const GifByteType* from, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(from), length);
  return length;
}

[[noreturn]] void gifFailed(const char* what) { throw ImageError(ImageError::Kind::undecodable, what); }

}  // namespace

std::unique_ptr<ImageSource::Impl> makeGIF(std::string bytes) { return std::make_unique<GIFImpl>(std::move(bytes)); }

// The first frame sets the canvas size: larger frames are cropped at the right and bottom, smaller
// ones are padded with transparent pixels.
std::string encodeGIF(const std::vector<GIFFrame>& frames) {
  if (frames.empty()) gifFailed("an animation needs a frame");
  const int width = frames.front().bitmap.width, height = frames.front().bitmap.height;
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, writeMemory, &error);
  if (gif == nullptr) gifFailed(GifErrorString(error));
  // Selects GIF89a, which the loop, delay and transparency extensions require.
  EGifSetGifVersion(gif, true);
  // gif is a raw handle, so it has to be closed before the exception leaves the function.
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
    // Starts out all true, so that canvas pixels the frame does not cover stay transparent.
    std::vector<bool> clear(count, true);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = &frame.bitmap.rgba[(static_cast<std::size_t>(y) * frame.bitmap.width + x) * 4];
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        red[i] = p[0];
        green[i] = p[1];
        blue[i] = p[2];
        // GIF has no partial opacity: alpha 127 becomes transparent, 128 opaque.
        clear[i] = p[3] < 128;
      }
    // 255 colours from the picture, the last index kept for transparency.
    int colours = 255;
    std::vector<GifColorType> palette(256);
    std::vector<GifByteType> indices(count);
    if (GifQuantizeBuffer(width, height, &colours, red.data(), green.data(), blue.data(), indices.data(),
                          palette.data()) != GIF_OK)
      fail("could not reduce the frame's colours");
    // Done after quantizing, which assigns a colour index to every pixel, clear ones included.
    for (std::size_t i = 0; i < count; ++i)
      if (clear[i]) indices[i] = kTransparent;
    // giflib accepts only map sizes that are powers of two, hence 256 entries although 255 are
    // asked of the quantizer.
    ColorMapObject* map = GifMakeMapObject(256, palette.data());
    // Clearing after each frame keeps the previous picture from showing through transparent
    // pixels. A delay of 0.04 seconds is stored as 4.
    GraphicsControlBlock control{DISPOSE_BACKGROUND, false, static_cast<int>(std::lround(frame.delay * 100)), kTransparent};
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    const bool ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) == GIF_OK &&
                    EGifPutImageDesc(gif, 0, 0, width, height, false, map) == GIF_OK;
    // The image descriptor keeps its own copy of the map, so this one is freed whether or not the
    // writes succeeded.
    GifFreeMapObject(map);
    if (!ok) fail("could not write a frame");
    for (int y = 0; y < height; ++y)
      if (EGifPutLine(gif, &indices[static_cast<std::size_t>(y) * width], width) != GIF_OK) fail("could not write a frame");
  }
  // Closing writes the final terminator, so out is complete only after this call.
  if (EGifCloseFile(gif, &error) != GIF_OK) gifFailed(GifErrorString(error));
  return out;
}

}  // namespace image
