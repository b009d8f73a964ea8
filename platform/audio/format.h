#pragma once
// The description of PCM audio in memory: rate, channels, sample type and
// layout. A plain value.

#include <cstdint>
#include <string>

namespace audio {

enum class CommonFormat { float32, int16 };

// The sample rates audio is taken at: from the lowest telephone-band rates
// to twice the highest studio rate. Beyond them the resampler's filter
// design runs for minutes or never ends (1e20 Hz), and the ratio to a
// speech model's 16 kHz makes buffers no memory holds.
inline constexpr double kMinSampleRate = 1000.0;
inline constexpr double kMaxSampleRate = 1536000.0;

inline bool sampleRateInRange(double rate) { return rate >= kMinSampleRate && rate <= kMaxSampleRate; }

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
  CommonFormat commonFormat = CommonFormat::float32;
  bool interleaved = false;

  // 32-bit float, one channel, non-interleaved: what the speech engine eats.
  static AudioFormat float32Mono(double sampleRate) { return {sampleRate, 1, CommonFormat::float32, false}; }

  bool valid() const { return sampleRateInRange(sampleRate) && channelCount > 0; }
  uint32_t bytesPerSample() const { return commonFormat == CommonFormat::float32 ? 4 : 2; }
  // "<2 ch, 44100 Hz, Float32, interleaved>"
  std::string description() const;

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace audio
