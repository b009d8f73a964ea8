#pragma once
// SampleBuffer: a captured block of audio as a capture pipeline hands it on,
// with its own stream description (which may be missing) and raw bytes.
//
// Interleaved data is numSamples × bytesPerFrame bytes; non-interleaved data
// is channelsPerFrame planes of numSamples × bytesPerFrame bytes each.
// Immutable after construction; safe to share.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/format.h"
#include "audio/pcm_buffer.h"

namespace audio {

struct StreamDescription {
  double sampleRate = 0;
  bool isFloat = true;
  bool isNonInterleaved = false;
  uint32_t bytesPerFrame = 0;  // of one plane
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
};

// The status a copy reports when the data does not hold the frames asked for
// or does not fit the destination (the platform's paramErr).
inline constexpr int32_t kSampleBufferParamError = -50;

class SampleBuffer {
 public:
  SampleBuffer(std::optional<StreamDescription> description, int64_t numSamples, std::vector<uint8_t> data);

  // Interleaved or planar float samples in `format` (frames × channels).
  static SampleBuffer fromFloats(const AudioFormat& format, const std::vector<float>& samples);

  const std::optional<StreamDescription>& formatDescription() const { return description_; }
  int64_t numSamples() const { return numSamples_; }

  // Copies frames 0 … frames−1 into `into`'s storage (whose format must match
  // the description); 0 on success, kSampleBufferParamError otherwise.
  int32_t copyPCMData(int64_t frames, PCMBuffer& into) const;

 private:
  std::optional<StreamDescription> description_;
  int64_t numSamples_;
  std::vector<uint8_t> data_;
};

// The audio format of a stream description; absent for layouts PCMBuffer
// cannot hold (not 32-bit float or 16-bit integer, no channels, no rate,
// a frame size that does not match).
std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& description);

}  // namespace audio
