/*
 * Pairs raw audio bytes with a stream description and copies frames out of them into a PCMBuffer.
 * fromFloats builds both halves together, while the constructor takes any pair and checks neither
 * against the other. That check falls to copyPCMData, which derives an AudioFormat through
 * formatFromStreamDescription and refuses a mismatch or too little data before it writes anything.
 */
#include "audio/sample_buffer.h"

#include <cstring>

namespace audio {

SampleBuffer::SampleBuffer(std::optional<StreamDescription> description, int64_t numSamples,
                           std::vector<uint8_t> data)
    : description_(description), numSamples_(numSamples < 0 ? 0 : numSamples), data_(std::move(data)) {}

SampleBuffer SampleBuffer::fromFloats(const AudioFormat& format, const std::vector<float>& samples) {
  StreamDescription d;
  d.sampleRate = format.sampleRate;
  d.isFloat = true;
  d.isNonInterleaved = !format.interleaved && format.channelCount > 1;
  d.channelsPerFrame = format.channelCount;
  d.bitsPerChannel = 32;
  d.bytesPerFrame = d.isNonInterleaved ? 4 : 4 * format.channelCount;
  std::vector<uint8_t> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  // The division leaves a trailing partial frame out of the count, though its bytes stay in the
  // buffer: 7 stereo samples give 3 frames.
  const int64_t frames = format.channelCount ? static_cast<int64_t>(samples.size() / format.channelCount) : 0;
  return SampleBuffer(d, frames, std::move(bytes));
}

int32_t SampleBuffer::copyPCMData(int64_t frames, PCMBuffer& into) const {
  if (!description_ || frames < 0 || frames > numSamples_ || frames > into.frameCapacity()) {
    return kSampleBufferParamError;
  }
  auto format = formatFromStreamDescription(*description_);
  if (!format || !(*format == into.format())) return kSampleBufferParamError;
  const size_t planeBytes = static_cast<size_t>(frames) * description_->bytesPerFrame;
  // Planes lie numSamples_ frames apart however few are copied. With 4 planar stereo float frames
  // the stride is 16, so copying 3 takes 12 bytes from offset 0 and 12 from offset 16.
  const size_t planeStride = static_cast<size_t>(numSamples_) * description_->bytesPerFrame;
  const uint32_t planes = into.planeCount();
  // Several planes must all be present in full; a single plane need only hold the frames asked
  // for.
  if (planes > 1 && data_.size() < planeStride * planes) return kSampleBufferParamError;
  if (data_.size() < planeBytes) return kSampleBufferParamError;
  for (uint32_t p = 0; p < planes; ++p) {
    void* destination = format->commonFormat == CommonFormat::float32
                            ? static_cast<void*>(into.floatChannelData(p))
                            : static_cast<void*>(into.int16ChannelData(p));
    if (planeBytes) std::memcpy(destination, data_.data() + p * planeStride, planeBytes);
  }
  return 0;
}

std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& d) {
  // The negated comparison also refuses a NaN rate.
  if (!(d.sampleRate > 0) || d.channelsPerFrame == 0) return std::nullopt;
  AudioFormat format;
  format.sampleRate = d.sampleRate;
  format.channelCount = d.channelsPerFrame;
  if (d.isFloat && d.bitsPerChannel == 32) {
    format.commonFormat = CommonFormat::float32;
  } else if (!d.isFloat && d.bitsPerChannel == 16) {
    format.commonFormat = CommonFormat::int16;
  } else {
    return std::nullopt;
  }
  format.interleaved = !d.isNonInterleaved && d.channelsPerFrame > 1;
  // Stereo 16-bit frames take 4 bytes interleaved but 2 per plane when planar; padded samples fail
  // this test.
  const uint32_t expected = format.bytesPerSample() * (format.interleaved ? d.channelsPerFrame : 1);
  if (d.bytesPerFrame != expected) return std::nullopt;
  return format;
}

}  // namespace audio
