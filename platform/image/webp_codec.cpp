// WebP pictures and animations through libwebp's demuxer.
#include <webp/decode.h>
#include <webp/demux.h>

#include "image/image_codecs.h"

namespace image {

namespace {

// Opening reads only the headers. Pixels and delays come from decode, which makes one pass over
// the whole animation, since a canvas can build on the one before, and keeps the results at the
// last size decoded.
class WebPImpl final : public ImageSource::Impl {
 public:
  explicit WebPImpl(std::string bytes) : bytes_(std::move(bytes)) {
    type = ImageType::webp;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(), &features) != VP8_STATUS_OK)
      throw ImageError(ImageError::Kind::undecodable, "the WebP header is damaged");
    // The container's canvas is checked before anything is allocated for it.
    WebPData data{reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    if (demux == nullptr) throw ImageError(ImageError::Kind::undecodable, "the WebP file is damaged");
    width = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
    height = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
    count_ = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
    WebPDemuxDelete(demux);
    checkDimensions(width, height);
    if (count_ < 1) throw ImageError(ImageError::Kind::undecodable, "the WebP file has no frame");
  }

  std::size_t frameCount() const override { return count_; }

  std::optional<double> delay(std::size_t index) const override {
    // Delays do not depend on size, so frames decoded at any size will do. Asking for frames first
    // saves work: a delay asked for first decodes at full size, and a smaller thumbnail then needs
    // a second pass.
    decode(kFull);
    return index < delays_.size() ? std::optional<double>(delays_[index]) : std::nullopt;
  }

  Bitmap frame(std::size_t index, int maxPixels) const override {
    decode(maxPixels);
    if (index >= frames_.size()) throw ImageError(ImageError::Kind::undecodable, "the WebP frame is missing");
    return frames_[index];
  }

 private:
  // Stands for the canvas's own size; it lies far above kMaxDimension, so no checked canvas
  // reaches it.
  static constexpr int kFull = 1 << 20;

  // Fills frames_ and delays_ together, one entry per frame, so an index means the same in both.
  void decode(int maxPixels) const {
    // After a pass at 256, another request for 256 or for delays returns at once, while 128
    // decodes everything again.
    if (decodedAt_ == maxPixels || (decodedAt_ >= 0 && maxPixels == kFull)) return;
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    WebPData data{reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (decoder == nullptr) throw ImageError(ImageError::Kind::undecodable, "the WebP file is damaged");
    frames_.clear();
    delays_.clear();
    int previous = 0;
    // With the longer side as the limit, scaledToFit leaves the canvas unscaled.
    const int scaleTo = maxPixels == kFull ? std::max(width, height) : maxPixels;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
      uint8_t* pixels = nullptr;
      int timestamp = 0;
      if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) {
        WebPAnimDecoderDelete(decoder);
        throw ImageError(ImageError::Kind::undecodable, "a WebP frame is damaged");
      }
      // The pixels belong to the decoder and are overwritten by its next frame, so they are
      // copied. Each one is the full composed canvas, whatever part the frame itself covers.
      Bitmap canvas{width, height, std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)};
      frames_.push_back(scaledToFit(canvas, scaleTo));
      // A timestamp is the moment a frame ends, in milliseconds from the start, so the delay is
      // the difference: 100 then 250 give 0.1 and 0.15 seconds.
      delays_.push_back((timestamp - previous) / 1000.0);
      previous = timestamp;
    }
    WebPAnimDecoderDelete(decoder);
    // The demuxer's count is what frameCount promised; fewer decoded frames would leave indexes
    // without a picture.
    if (frames_.size() != count_) throw ImageError(ImageError::Kind::undecodable, "the WebP file is truncated");
    // Stores the real size in place of kFull: after a full pass over a 400 × 300 canvas, a request
    // for 400 is served from the kept frames.
    decodedAt_ = maxPixels == kFull ? scaleTo : maxPixels;
  }

  std::string bytes_;
  std::size_t count_ = 0;
  // Mutable because const calls fill these caches, so even reading methods must stay on one
  // thread.
  mutable std::vector<Bitmap> frames_;
  mutable std::vector<double> delays_;
  mutable int decodedAt_ = -1;
};

}  // namespace

std::unique_ptr<ImageSource::Impl> makeWebP(std::string bytes) { return std::make_unique<WebPImpl>(std::move(bytes)); }

}  // namespace image
