#pragma once
// PCMBuffer: a block of PCM frames in one AudioFormat, with a fixed frame
// capacity and a frame length (the frames that hold audio).
//
// Non-interleaved audio keeps one contiguous plane per channel; interleaved
// audio keeps one plane with the channels side by side, so channel 0's
// pointer reaches every channel with a stride of channelCount. Not
// thread-safe; a buffer moves between threads whole.

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/format.h"

namespace audio {

class PCMBuffer {
 public:
  // A buffer whose samples are not initialised (they are written before
  // they are read: zeroing an hour of audio first would cost a pass over it);
  // absent when the format is invalid or the storage cannot be allocated.
  // Move-only.
  static std::optional<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

  // Distance between a channel's consecutive samples.
  uint32_t stride() const { return format_.interleaved ? format_.channelCount : 1; }
  // The number of separately addressable planes (1 when interleaved).
  uint32_t planeCount() const { return format_.interleaved ? 1 : format_.channelCount; }

  // Plane `plane` of float or 16-bit data; nullptr when the buffer holds the
  // other sample type or the plane does not exist.
  float* floatChannelData(uint32_t plane);
  const float* floatChannelData(uint32_t plane) const;
  int16_t* int16ChannelData(uint32_t plane);
  const int16_t* int16ChannelData(uint32_t plane) const;

  // Sample `frame` of `channel` as a float in [-1, 1] whatever the layout.
  float sampleAt(uint32_t channel, uint32_t frame) const;

 private:
  PCMBuffer(const AudioFormat& format, uint32_t frameCapacity);

  AudioFormat format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  std::unique_ptr<float[]> floats_;
  std::unique_ptr<int16_t[]> int16s_;
};

}  // namespace audio
