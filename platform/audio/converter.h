#pragma once
// Converter: changes PCM audio from one format to another (sample type,
// layout, channel count, rate), pulling its input through a callback as it
// needs it, like the platform's audio converter.
//
// Channel reduction to mono averages all input channels with equal weight
// (stereo gives (L + R) / 2); other channel counts pass through unchanged.
// The rate change is libsoxr, streaming: the end of the input flushes the
// filter. One caller at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/format.h"
#include "audio/pcm_buffer.h"
#include "audio/resampler.h"

namespace audio {

class Converter {
 public:
  enum class InputStatus { haveData, noDataNow, endOfStream };
  enum class OutputStatus { haveData, inputRanDry, endOfStream, error };

  // Asked for about `framesWanted` frames: sets `status` and returns a buffer
  // in the input format when it reports haveData. The buffer must stay valid
  // until the next call.
  using InputBlock = std::function<const PCMBuffer*(uint32_t framesWanted, InputStatus& status)>;

  // Absent when the formats are invalid, the output is not 32-bit float, or
  // the output channel count is neither 1 nor the input's.
  static std::unique_ptr<Converter> make(const AudioFormat& from, const AudioFormat& to,
                                         ResamplerQuality quality = ResamplerQuality::high);

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // Fills `output` (in the output format) up to its capacity. Returns
  // haveData when it is full, endOfStream once the input has ended and
  // everything is out, inputRanDry when the input has nothing now, and error
  // (with `errorText`) for an input buffer in another format.
  OutputStatus convert(PCMBuffer& output, const InputBlock& input, std::string& errorText);

 private:
  Converter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<Resampler> resampler);
  void take(const PCMBuffer& input);

  AudioFormat from_;
  AudioFormat to_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> mixed_;    // interleaved, output channels, input rate
  std::vector<float> pending_;  // interleaved, output channels, output rate
  size_t pendingOffset_ = 0;    // in frames
  bool ended_ = false;
};

}  // namespace audio
