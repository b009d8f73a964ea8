#pragma once
// UnifiedMelExtractor: one fixed-length window of 16 kHz audio made into the
// Parakeet Unified encoder's input. The log-mel spectrogram of the window is
// normalised band by band over the frames that hold audio only; frames past
// the audio are exactly zero, so zero padding never skews a band's
// statistics.
//
//   auto extractor = UnifiedMelExtractor::make(128, 240000);   // 15 s window
//   auto [mel, length] = extractor.features(window, validCount);
//
// The caller copies its audio to the front of a window of windowSamples()
// samples and leaves zeros behind it. Copies share one spectrogram object
// and its scratch: one features() call at a time per object (each
// recogniser owns its own). Throws the array layer's MLModelError, and
// ASRError::processingFailed for a window of the wrong length.

#include <memory>
#include <span>
#include <vector>

#include "aurelo/audio/audio_mel_spectrogram.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

class UnifiedMelExtractor {
 public:
  struct Features {
    std::shared_ptr<coreml::MLMultiArray> mel;     // [1, nMels, totalFrames] float32
    std::shared_ptr<coreml::MLMultiArray> length;  // [1] int32: valid frames
  };

  UnifiedMelExtractor(std::shared_ptr<AudioMelSpectrogram> mel, int nMels, int hopLength, int windowSamples,
                      int totalFrames);

  // The model's own front end (16 kHz, FFT 512, hop 160, 400-sample
  // symmetric Hann, 0-8000 Hz, pre-emphasis 0.97, additive floor 2^-24)
  // over windows of `windowSamples`, windowSamples / 160 + 1 frames.
  static UnifiedMelExtractor make(int nMels, int windowSamples);

  int nMels() const { return nMels_; }
  int hopLength() const { return hopLength_; }
  int windowSamples() const { return windowSamples_; }
  int totalFrames() const { return totalFrames_; }

  Features features(std::span<const float> window, int validCount) const;

  // Normalises a frame-major array of `frames` × `nMels` values in place:
  // every band to zero mean and unit deviation over frames 0 ..< validFrames,
  // frames from validFrames on set to zero; everything zero when no frame
  // is valid.
  static void normalizePerFeature(std::vector<float>& values, int nMels, int frames, int validFrames);

 private:
  std::shared_ptr<AudioMelSpectrogram> mel_;
  int nMels_;
  int hopLength_;
  int windowSamples_;
  int totalFrames_;
};

}  // namespace aurelo
