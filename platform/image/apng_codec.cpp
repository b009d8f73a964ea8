// Animated PNGs on top of libpng, which reads only their default picture:
// each frame (its fcTL rectangle and the data of its fdAT chunks) is given
// to libpng as a PNG of its own, with the file's header and colour chunks,
// and the frames are composed onto the canvas as their dispose and blend
// operations say. Also the plain decoder of one PNG the icon reader uses.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "image/image_codecs.h"

namespace image {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t be16(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void putBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

struct Chunk {
  std::string_view type;
  std::string_view data;
};

// The file's chunks in order; throws undecodable for a cut-off file.
std::vector<Chunk> chunksOf(std::string_view bytes) {
  if (bytes.substr(0, 8) != kSignature) throw ImageError(ImageError::Kind::undecodable, "not a PNG file");
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= bytes.size()) {
    const std::uint32_t length = be32(bytes, at);
    if (length > bytes.size() - at - 12) break;
    chunks.push_back({bytes.substr(at + 4, 4), bytes.substr(at + 8, length)});
    at += 12 + length;
    if (chunks.back().type == "IEND") return chunks;
  }
  throw ImageError(ImageError::Kind::undecodable, "the PNG file is cut off");
}

void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putBE32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

struct FrameControl {
  std::uint32_t width = 0, height = 0, left = 0, top = 0;
  double delay = 0;
  int dispose = 0;  // 0 none, 1 to transparent, 2 to the previous picture
  int blend = 0;    // 0 replace, 1 over
  std::vector<std::string_view> data;  // the zlib stream, in pieces
};

enum : int { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2, kBlendOver = 1 };

FrameControl frameControl(std::string_view data) {
  if (data.size() < 26) throw ImageError(ImageError::Kind::undecodable, "an APNG frame header is damaged");
  FrameControl f;
  f.width = be32(data, 4);
  f.height = be32(data, 8);
  f.left = be32(data, 12);
  f.top = be32(data, 16);
  const std::uint16_t numerator = be16(data, 20), denominator = be16(data, 22);
  f.delay = numerator / static_cast<double>(denominator == 0 ? 100 : denominator);
  f.dispose = static_cast<unsigned char>(data[24]);
  f.blend = static_cast<unsigned char>(data[25]);
  return f;
}

class APNGImpl final : public ImageSource::Impl {
 public:
  explicit APNGImpl(std::string bytes) : bytes_(std::move(bytes)) {
    type = ImageType::png;
    const std::vector<Chunk> chunks = chunksOf(bytes_);
    if (chunks.front().type != "IHDR" || chunks.front().data.size() != 13)
      throw ImageError(ImageError::Kind::undecodable, "the PNG header is damaged");
    header_ = chunks.front().data;
    width = static_cast<int>(be32(header_, 0));
    height = static_cast<int>(be32(header_, 4));
    checkDimensions(width, height);
    readFrames(chunks);
  }

  std::size_t frameCount() const override { return frames_.size(); }
  std::optional<double> delay(std::size_t index) const override {
    if (index >= frames_.size()) return std::nullopt;
    return frames_[index].delay;
  }

  Bitmap frame(std::size_t index, int maxPixels) const override {
    if (maxPixels != composedAt_) {
      composed_.clear();
      canvas_ = Bitmap{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0)};
      composedAt_ = maxPixels;
    }
    while (composed_.size() <= index) composeNext();
    if (!composed_[index]) throw ImageError(ImageError::Kind::undecodable, "an APNG frame is damaged");
    return *composed_[index];
  }

 private:
  void readFrames(const std::vector<Chunk>& chunks) {
    bool seenData = false;
    std::int64_t pixels = 0;
    for (const Chunk& chunk : chunks) {
      if (chunk.type == "fcTL") {
        FrameControl f = frameControl(chunk.data);
        const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
        if (f.width < 1 || f.height < 1 || f.left > w || f.top > h || f.width > w - f.left || f.height > h - f.top)
          throw ImageError(ImageError::Kind::dimensionsTooLarge, "an APNG frame lies outside its canvas");
        pixels += static_cast<std::int64_t>(f.width) * f.height;
        if (pixels > kMaxDecodedPixels) throw ImageError(ImageError::Kind::dimensionsTooLarge, "the picture is too large");
        frames_.push_back(std::move(f));
      } else if (chunk.type == "IDAT") {
        // The default picture is the first frame only when an fcTL came before it.
        if (!frames_.empty()) frames_.back().data.push_back(chunk.data);
        seenData = true;
      } else if (chunk.type == "fdAT") {
        if (frames_.empty() || chunk.data.size() < 4)
          throw ImageError(ImageError::Kind::undecodable, "an APNG frame has no header");
        frames_.back().data.push_back(chunk.data.substr(4));  // after the sequence number
      } else if (!seenData && chunk.type != "IHDR" && chunk.type != "acTL") {
        shared_.push_back(chunk);  // palette, transparency, colour space: every frame's
      }
    }
    frames_.erase(std::remove_if(frames_.begin(), frames_.end(), [](const FrameControl& f) { return f.data.empty(); }),
                  frames_.end());
    if (frames_.empty()) throw ImageError(ImageError::Kind::undecodable, "the APNG file has no frame");
  }

  // One frame as a PNG file of its own.
  std::string framePNG(const FrameControl& f) const {
    std::string out(kSignature);
    std::string ihdr;
    putBE32(ihdr, f.width);
    putBE32(ihdr, f.height);
    ihdr += header_.substr(8);  // depth, colour type, compression, filter, interlace
    appendChunk(out, "IHDR", ihdr);
    for (const Chunk& chunk : shared_) appendChunk(out, chunk.type, chunk.data);
    for (std::string_view piece : f.data) appendChunk(out, "IDAT", piece);
    appendChunk(out, "IEND", "");
    return out;
  }

  void composeNext() const {
    const std::size_t index = composed_.size();
    const FrameControl& f = frames_[index];
    Bitmap pixels;
    try {
      pixels = decodePNG(framePNG(f));
    } catch (const ImageError&) {
      // A damaged frame leaves the canvas as it was; the frames after it
      // still compose.
      composed_.emplace_back();
      return;
    }
    if (pixels.width != static_cast<int>(f.width) || pixels.height != static_cast<int>(f.height)) {
      composed_.emplace_back();
      return;
    }
    // The first frame's "previous" is the cleared canvas.
    const int dispose = index == 0 && f.dispose == kDisposePrevious ? kDisposeBackground : f.dispose;
    const Bitmap before = dispose == kDisposePrevious ? canvas_ : Bitmap{};
    for (std::uint32_t y = 0; y < f.height; ++y)
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const std::uint8_t* s = &pixels.rgba[(static_cast<std::size_t>(y) * f.width + x) * 4];
        std::uint8_t* d = &canvas_.rgba[(static_cast<std::size_t>(f.top + y) * width + f.left + x) * 4];
        if (f.blend == kBlendOver) {
          blendOver(d, s);
        } else {
          std::memcpy(d, s, 4);
        }
      }
    composed_.push_back(scaledToFit(canvas_, composedAt_));
    if (dispose == kDisposePrevious) {
      canvas_ = before;
    } else if (dispose == kDisposeBackground) {
      for (std::uint32_t y = 0; y < f.height; ++y)
        std::memset(&canvas_.rgba[(static_cast<std::size_t>(f.top + y) * width + f.left) * 4], 0, f.width * 4);
    }
  }

  // Straight (not premultiplied) source over destination.
  static void blendOver(std::uint8_t* d, const std::uint8_t* s) {
    const int sa = s[3], da = d[3];
    const int outA = sa + da * (255 - sa) / 255;
    if (outA == 0) {
      std::memset(d, 0, 4);
      return;
    }
    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * sa + d[c] * da * (255 - sa) / 255) / outA);
    d[3] = static_cast<std::uint8_t>(outA);
  }

  std::string bytes_;
  std::string_view header_;
  std::vector<Chunk> shared_;
  std::vector<FrameControl> frames_;
  mutable Bitmap canvas_;
  mutable std::vector<std::optional<Bitmap>> composed_;  // absent: the frame did not decode
  mutable int composedAt_ = -1;
};

}  // namespace

bool isAnimatedPNG(std::string_view bytes) {
  // acTL must come before the first IDAT; a look at the chunk list is cheap.
  std::size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t length = be32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || length > bytes.size()) return false;
    at += 12 + static_cast<std::size_t>(length);
  }
  return false;
}

std::unique_ptr<ImageSource::Impl> makeAPNG(std::string bytes) { return std::make_unique<APNGImpl>(std::move(bytes)); }

Bitmap decodePNG(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw ImageError(ImageError::Kind::undecodable, image.message);
  checkDimensions(static_cast<int>(image.width), static_cast<int>(image.height));
  image.format = PNG_FORMAT_RGBA;
  Bitmap bitmap{static_cast<int>(image.width), static_cast<int>(image.height),
                std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, bitmap.rgba.data(), 0, nullptr)) {
    const std::string reason = image.message;
    png_image_free(&image);
    throw ImageError(ImageError::Kind::undecodable, reason);
  }
  return bitmap;
}

}  // namespace image
