/*
 * Allocates one sample array per buffer, of the type the format names, and works out where a plane
 * or sample lies in it. Invalid formats and failed allocations become an empty optional in make,
 * so the private constructor is free to throw.
 */
#include "audio/pcm_buffer.h"

#include <new>
#include <stdexcept>

namespace audio {

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (!format.valid()) return std::nullopt;
  try {
    return PCMBuffer(format, frameCapacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  // Widened before multiplying: with a 64-bit size_t, 3000000000 frames of 2 channels give
  // 6000000000 samples instead of wrapping at 32 bits.
  const size_t count = static_cast<size_t>(frameCapacity) * format.channelCount;
  if (format.commonFormat == CommonFormat::float32) {
    floats_ = std::make_unique_for_overwrite<float[]>(count);
  } else {
    int16s_ = std::make_unique_for_overwrite<int16_t[]>(count);
  }
}

float* PCMBuffer::floatChannelData(uint32_t plane) {
  if (format_.commonFormat != CommonFormat::float32 || plane >= planeCount()) return nullptr;
  // Planes are spaced by capacity, not by frame length: with a capacity of 1024, plane 1 starts at
  // sample 1024 however few frames are set.
  return floats_.get() + static_cast<size_t>(plane) * (format_.interleaved ? 0 : frameCapacity_);
}

const float* PCMBuffer::floatChannelData(uint32_t plane) const {
  return const_cast<PCMBuffer*>(this)->floatChannelData(plane);
}

int16_t* PCMBuffer::int16ChannelData(uint32_t plane) {
  if (format_.commonFormat != CommonFormat::int16 || plane >= planeCount()) return nullptr;
  return int16s_.get() + static_cast<size_t>(plane) * (format_.interleaved ? 0 : frameCapacity_);
}

const int16_t* PCMBuffer::int16ChannelData(uint32_t plane) const {
  return const_cast<PCMBuffer*>(this)->int16ChannelData(plane);
}

float PCMBuffer::sampleAt(uint32_t channel, uint32_t frame) const {
  // Frame 10 of channel 1 in stereo is index 21 when interleaved, and 1034 in planes of capacity
  // 1024.
  const size_t index = format_.interleaved
                           ? static_cast<size_t>(frame) * format_.channelCount + channel
                           : static_cast<size_t>(channel) * frameCapacity_ + frame;
  if (format_.commonFormat == CommonFormat::float32) return floats_[index];
  // -32768 maps to exactly -1, 32767 to just under 1.
  return static_cast<float>(int16s_[index]) / 32768.0f;
}

}  // namespace audio
