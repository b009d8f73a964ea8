#pragma once
// NemotronMelExtractor: the log-mel front end of the Nemotron streaming
// recognisers (the English and the multilingual one). Turns one chunk of
// 16 kHz samples into the encoder's mel input, [1, nMels, T] 32-bit float,
// band-major, with T = ⌊(N + 112) / 160⌋ + 1:
//
//   pre-emphasis 0.97 (the sample before the chunk counts as 0), 256 zeros
//   of padding on each side, a 400-sample symmetric Hann window centred in
//   a 512-point DFT every 160 samples, the power spectrum through a
//   Slaney-scale area-normalised filterbank over 0-8000 Hz, ln(e + 2^-24);
//   no normalisation. No samples give one column of zeros.
//
// Every call starts afresh: nothing is carried from one chunk to the next.
// Copies share one front end; calls from any threads are safe (they take
// turns on its scratch).

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "aurelo/audio/audio_mel_spectrogram.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

class NemotronMelExtractor {
 public:
  static constexpr std::int64_t hopLength = 160;

  explicit NemotronMelExtractor(std::int64_t nMels = 128);

  std::int64_t nMels() const { return nMels_; }

  // Throws the array layer's error when the result cannot be made.
  std::shared_ptr<coreml::MLMultiArray> melSpectrogram(std::span<const float> samples) const;

 private:
  struct Shared {
    explicit Shared(std::int64_t nMels);
    std::mutex mutex;
    AudioMelSpectrogram mel;
  };

  std::int64_t nMels_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace aurelo
