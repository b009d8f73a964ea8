/*
 * Turns audio files, PCM buffers, sample buffers and float arrays into a flat vector of float
 * samples at the target rate, and packs such samples into WAV bytes. The resampling paths meet in
 * convertBuffer, which uses the platform converter for one or two channels and linearResample for
 * more. Files are read in chunks and reduced to mono first, then resampled in one go. Each
 * conversion makes its own Converter, so no resampler state passes from one call to the next.
 * Results hold a single channel, whatever the channel count of the target format.
 */
#include "aurelo/audio/audio_converter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/audio_file.h"
#include "audio/converter.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using audio::AudioFormat;
using audio::Converter;
using audio::PCMBuffer;

// Size, in destination frames, of the buffers with which convertBuffer drains the converter.
constexpr uint32_t kFlushFrames = 4096;

// Hands the whole source buffer on the first call and reports the end of the
// stream on every later one. The platform converter here calls it on the
// caller's own thread, so the flag needs no lock.
Converter::InputBlock oneShotInput(const PCMBuffer& source) {
  // Held by shared_ptr so that copies of the returned block agree on whether the buffer was
  // already handed over; a flag copied by value could deliver the audio twice.
  auto handedOver = std::make_shared<bool>(false);
  // Captures `source` by reference, so the buffer must outlive the block.
  return [&source, handedOver](uint32_t, Converter::InputStatus& status) -> const PCMBuffer* {
    if (*handedOver) {
      status = Converter::InputStatus::endOfStream;
      return nullptr;
    }
    *handedOver = true;
    status = Converter::InputStatus::haveData;
    return &source;
  };
}

// Appends channel 0 only. Samples of one channel lie `stride` apart, so in interleaved stereo
// frame i is at plane[2 * i]. A buffer without float data adds nothing.
void appendFirstChannel(const PCMBuffer& buffer, std::vector<float>& out) {
  const float* plane = buffer.floatChannelData(0);
  if (!plane || buffer.frameLength() == 0) return;
  const uint32_t stride = buffer.stride();
  if (stride == 1) {
    out.insert(out.end(), plane, plane + buffer.frameLength());
  } else {
    for (uint32_t i = 0; i < buffer.frameLength(); ++i) out.push_back(plane[static_cast<size_t>(i) * stride]);
  }
}

PCMBuffer makeBuffer(const AudioFormat& format, uint64_t frames) {
  // Must come before the cast, which would quietly turn 2^32 + 10 frames into 10. It also rejects
  // a negative count that a caller has cast to unsigned, since that becomes a huge number.
  if (frames > std::numeric_limits<uint32_t>::max()) {
    throw AudioConverterError::of(AudioConverterError::Case::failedToCreateBuffer);
  }
  auto buffer = PCMBuffer::make(format, static_cast<uint32_t>(frames));
  if (!buffer) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateBuffer);
  return std::move(*buffer);
}

}  // namespace

std::string AudioConverterError::description() const {
  switch (case_) {
    case Case::conversionFailed:
      return "Audio conversion failed: " + (platformError_ ? *platformError_ : std::string("Unknown error"));
    case Case::sampleBufferCopyFailed:
      return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status_) + ")";
    case Case::failedToCreateConverter: return "Failed to create audio converter";
    case Case::failedToCreateBuffer: return "Failed to create conversion buffer";
    case Case::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
    case Case::failedToCreateSourceFormat:
      return "Failed to create a source audio format description for CMSampleBuffer.";
  }
  return "";
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(AudioFormat::float32Mono(16000))), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_(AudioFormat::float32Mono(sampleRate)), debug_(debug) {}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
  audio::AudioFile file(url);
  return resampleAudioFile(file);
}

// Starts at the file's current position, not necessarily at its beginning. Resampling waits until
// the chunks are joined, because converting them one by one would restart the filter at each seam.
std::vector<float> AudioConverter::resampleAudioFile(audio::AudioFile& file) const {
  const AudioFormat format = file.processingFormat();
  const double rate = format.sampleRate;
  // About one second of audio per read, but no less than 4096 frames: 48000 frames at 48 kHz, 4096
  // at 2 kHz.
  const auto chunk = std::max<int64_t>(static_cast<int64_t>(rate), 4096);
  std::vector<float> mono;
  // A header may promise more than the bytes hold: reserve no more than a
  // few hours of audio up front.
  mono.reserve(static_cast<size_t>(std::min<int64_t>(file.length(), int64_t{1} << 28)));
  while (file.framePosition() < file.length()) {
    PCMBuffer buffer = makeBuffer(format, static_cast<uint64_t>(std::min(file.length() - file.framePosition(), chunk)));
    file.read(buffer, buffer.frameCapacity());
    // A file can hold less than its length claims; without this exit the position would stop
    // advancing and the loop would never end.
    if (buffer.frameLength() == 0) break;
    if (format.channelCount == 1) {
      appendFirstChannel(buffer, mono);  // what extractMonoFloat32 gives, without the extra array
    } else {
      const std::vector<float> part = extractMonoFloat32(buffer);
      mono.insert(mono.end(), part.begin(), part.end());
    }
  }
  if (mono.empty()) return {};
  if (rate != targetFormat_.sampleRate) return resampleWithAVAudio(mono, rate, targetFormat_.sampleRate);
  return mono;
}

std::vector<float> AudioConverter::resampleAudioFileAtPath(const std::string& path) const {
  return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resampleBuffer(const PCMBuffer& buffer) const {
  // Audio already in the target format skips the converter and is copied as it is, which avoids
  // needless filtering.
  if (isTargetFormat(buffer.format())) return extractFloatArray(buffer);
  return convertBuffer(buffer, targetFormat_);
}

// Treats `samples` as mono. Empty input returns before the rate is looked at, so an invalid rate
// raises no error in that case.
std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sourceSampleRate) const {
  if (samples.empty()) return {};
  if (sourceSampleRate == targetFormat_.sampleRate) return samples;
  return resampleWithAVAudio(samples, sourceSampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const audio::SampleBuffer& sampleBuffer) const {
  return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

// Each step needs the one before: the description gives the format, the format shapes the buffer,
// and the buffer receives the samples. A missing description and an unusable one raise different
// errors.
PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const audio::SampleBuffer& sampleBuffer) const {
  const auto& description = sampleBuffer.formatDescription();
  if (!description) throw AudioConverterError::of(AudioConverterError::Case::sampleBufferFormatMissing);
  const auto format = audio::formatFromStreamDescription(*description);
  if (!format) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateSourceFormat);
  const int64_t n = sampleBuffer.numSamples();
  // A negative count becomes an enormous unsigned value here, and makeBuffer refuses it.
  PCMBuffer buffer = makeBuffer(*format, static_cast<uint64_t>(n));
  // The length is set before the copy, so the buffer already spans n frames when it is filled.
  buffer.setFrameLength(static_cast<uint32_t>(n));
  if (n > 0) {
    const int32_t status = sampleBuffer.copyPCMData(n, buffer);
    if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return buffer;
}

// Wraps the array in a mono buffer so that it can take the same path as other audio. An invalid
// destination rate raises the same error case as an invalid source rate.
std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double from,
                                                       double to) const {
  const AudioFormat source = AudioFormat::float32Mono(from);
  if (!source.valid()) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateSourceFormat);
  PCMBuffer buffer = makeBuffer(source, samples.size());
  buffer.setFrameLength(static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  const AudioFormat destination = AudioFormat::float32Mono(to);
  if (!destination.valid()) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateSourceFormat);
  return convertBuffer(buffer, destination);
}

// All four properties must agree. Against the default target, 16 kHz mono in 16-bit integers does
// not match, and rightly so: extractFloatArray reads float data only.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
         format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::convertBuffer(const PCMBuffer& buffer, const AudioFormat& destination) const {
  if (buffer.format().channelCount > 2) return linearResample(buffer, destination);
  auto converter = Converter::make(buffer.format(), destination, audio::ResamplerQuality::veryHigh);
  if (!converter) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateConverter);

  // Expected output length, rounded up: 1000 frames from 44.1 kHz to 16 kHz give 362.8, so 363.
  const double first = std::ceil(destination.sampleRate / buffer.format().sampleRate * buffer.frameLength());
  // Written as a negation so that NaN fails too, for example from a zero source rate with zero
  // frames. Converting NaN or a too large value to an integer would be undefined.
  if (!(first >= 0) || first > std::numeric_limits<uint32_t>::max()) {
    throw AudioConverterError::of(AudioConverterError::Case::failedToCreateBuffer);
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(first));
  const auto input = oneShotInput(buffer);
  std::string errorText;

  PCMBuffer output = makeBuffer(destination, static_cast<uint64_t>(first));
  if (converter->convert(output, input, errorText) == Converter::OutputStatus::error) {
    throw AudioConverterError::conversionFailed(errorText);
  }
  appendFirstChannel(output, out);
  // A resampler holds back samples until it learns that the input has ended. These calls reuse the
  // same input block, which now reports the end of the stream, so the converter releases the rest,
  // including whatever the estimate above left no room for.
  for (;;) {
    PCMBuffer tail = makeBuffer(destination, kFlushFrames);
    const auto status = converter->convert(tail, input, errorText);
    if (status == Converter::OutputStatus::error) throw AudioConverterError::conversionFailed(errorText);
    // Appended before the status is tested, because the call that reports the end may also deliver
    // the last samples.
    appendFirstChannel(tail, out);
    if (status == Converter::OutputStatus::endOfStream) break;
  }
  if (debug_) {
    const double ratio = static_cast<double>(out.size()) / static_cast<double>(buffer.frameLength());
    logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                  std::to_string(out.size()) + " samples, ratio: " + foundation::formatDouble(ratio));
  }
  return out;
}

// Averages the channels into mono, then interpolates between neighbouring samples. The channel
// count of `destination` is not consulted: the result is mono.
std::vector<float> AudioConverter::linearResample(const PCMBuffer& buffer, const AudioFormat& destination) const {
  const float* base = buffer.floatChannelData(0);
  if (!base) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateBuffer);
  const uint32_t n = buffer.frameLength();
  const uint32_t c = buffer.format().channelCount;
  // An interleaved source is split by its stride; a planar one plane by plane.
  const uint32_t stride = buffer.stride();
  // Equal weights keep the mix within the range of its inputs: with 4 channels each counts 0.25.
  const float scale = 1.0f / static_cast<float>(c);
  std::vector<float> mono(n);
  for (uint32_t i = 0; i < n; ++i) {
    float sum = 0;
    for (uint32_t ch = 0; ch < c; ++ch) {
      const float* plane = stride == 1 ? buffer.floatChannelData(ch) : base + ch;
      sum += plane[static_cast<size_t>(i) * stride];
    }
    mono[i] = scale * sum;
  }
  const double sourceRate = buffer.format().sampleRate;
  const double destinationRate = destination.sampleRate;
  if (sourceRate == destinationRate) return mono;

  const double ratio = sourceRate / destinationRate;
  const double count = static_cast<double>(n) / ratio;
  if (!(count >= 0) || count > std::numeric_limits<uint32_t>::max()) {
    throw AudioConverterError::of(AudioConverterError::Case::failedToCreateBuffer);
  }
  const auto m = static_cast<size_t>(count);
  std::vector<float> out(m, 0.0f);
  for (size_t i = 0; i < m; ++i) {
    // Position of output sample i in the source. From 44.1 kHz to 16 kHz the ratio is 2.75625, so
    // i = 1 falls between samples 2 and 3 and gives 0.24375 × mono[2] + 0.75625 × mono[3].
    const double p = ratio * static_cast<double>(i);
    const auto k = static_cast<size_t>(p);
    const auto f = static_cast<float>(p - static_cast<double>(k));
    // The last source sample has no right neighbour and is repeated instead. Doubling the rate of
    // 4 samples gives 8, and the last lies at 3.5, so it takes mono[3].
    if (k + 1 < n) {
      out[i] = (1 - f) * mono[k] + f * mono[k + 1];
    } else if (k < n) {
      out[i] = mono[k];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(c) + " channels → mono, " +
                  foundation::formatDouble(sourceRate) + "Hz → " + foundation::formatDouble(destinationRate) + "Hz");
  }
  return out;
}

// Changes the channel count and sample type but keeps the rate, so one convert call into a buffer
// of the source's capacity is enough and no draining loop follows. Mono planar float needs no
// converter at all.
std::vector<float> AudioConverter::extractMonoFloat32(const PCMBuffer& buffer) const {
  if (buffer.frameLength() == 0) return {};
  const AudioFormat& format = buffer.format();
  if (format.channelCount == 1 && format.commonFormat == audio::CommonFormat::float32 && !format.interleaved) {
    return extractFloatArray(buffer);
  }
  const AudioFormat mono = AudioFormat::float32Mono(format.sampleRate);
  if (!mono.valid()) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateSourceFormat);
  auto converter = Converter::make(format, mono);
  if (!converter) throw AudioConverterError::of(AudioConverterError::Case::failedToCreateConverter);
  PCMBuffer output = makeBuffer(mono, buffer.frameCapacity());
  std::string errorText;
  if (converter->convert(output, oneShotInput(buffer), errorText) == Converter::OutputStatus::error) {
    throw AudioConverterError::conversionFailed(errorText);
  }
  return extractFloatArray(output);
}

std::vector<float> AudioConverter::extractFloatArray(const PCMBuffer& buffer) {
  std::vector<float> out;
  appendFirstChannel(buffer, out);
  return out;
}

// Writes a 44-byte header followed by mono 16-bit PCM. With `normalize` the loudest sample is
// scaled to full range: 0.25 and -0.5 become 0.5 and -1.
std::vector<uint8_t> AudioWAV::data(const std::vector<float>& samples, double sampleRate, bool normalize) {
  float peak = 0;
  for (float x : samples) {
    if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
  }
  // Silence has a peak of 0 and must not be divided by it.
  const bool divide = normalize && peak > 0;
  const uint64_t dataBytes = 2 * static_cast<uint64_t>(samples.size());
  std::vector<uint8_t> out(44 + dataBytes);
  size_t at = 0;
  // WAV numbers are little-endian, so the low byte goes first on any host: 0x1234 is written as 34
  // 12.
  auto put = [&out, &at](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at++] = static_cast<uint8_t>(value >> (8 * i));
  };
  auto text = [&out, &at](const char* four) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(four[i]);
  };
  // Limits the value before the cast, since converting an out-of-range double to an integer is
  // undefined. NaN, zero and negative rates are written as 0.
  auto field = [](double value) -> uint32_t {
    if (!(value > 0)) return 0;
    return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  };
  text("RIFF");
  // The RIFF size leaves out the first 8 bytes, the tag and the size itself: 44 - 8 = 36 plus the
  // data.
  put(36 + dataBytes, 4);
  text("WAVE");
  text("fmt ");
  // The format block is 16 bytes long: PCM, one channel, sample rate, bytes per second, bytes per
  // frame and bits per sample, in this fixed order.
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(field(sampleRate), 4);
  put(field(2 * sampleRate), 4);
  put(2, 2);
  put(16, 2);
  text("data");
  put(dataBytes, 4);
  for (float x : samples) {
    // NaN is silence: written as full scale it would be a loud click.
    if (std::isnan(x)) x = 0;
    if (divide) x /= peak;
    // Clamps to -1..1 before scaling, as a larger value would not fit in 16 bits. The scale is
    // symmetric, -32767 to 32767, and the cast drops the fraction: 0.5 gives 16383.
    const float v = x < 1 ? std::max(x, -1.0f) * 32767.0f : 32767.0f;
    put(static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
  }
  return out;
}

}  // namespace aurelo
