#pragma once
// StyleTTS2MelExtractor: the normalised log-mel spectrogram the reference
// encoder takes. A centred STFT with reflect padding, a periodic Hann
// window zero-padded to the FFT length, power spectra, an HTK triangular
// filter bank without area normalisation, ln(x + logEps), then
// (· − mean) / std.
//
// The filter bank is built for `filterSampleRate` whatever rate the audio
// has: the reference encoder was trained on 24 kHz audio analysed with a
// 16 kHz bank, so the 80 bands span 0 to 12 kHz of it.
//
// Window, bank and DFT set-up are made once and never change; compute()
// works in buffers of its own, so any number of threads may call it.

#include <memory>
#include <vector>

#include "accelerate/dft.h"

namespace aurelo {

class StyleTTS2MelExtractor {
 public:
  // Throws StyleTTS2Error::unsupportedReferenceAudio when winLength exceeds
  // nFFT, a size is not positive, or no DFT set-up can be made for nFFT.
  StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                        float std, float logEpsilon);

  struct Mel {
    std::vector<float> mel;  // band-major: (band b, frame t) at b × frames + t
    int frames = 0;
  };
  Mel compute(const std::vector<float>& audio) const;

  static std::vector<float> hannWindowPadded(int winLength, int nFFT);
  // nMels rows of nFFT/2 + 1 weights.
  static std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax);
  static std::vector<float> reflectPad(const std::vector<float>& x, int pad);

  int nFFT() const { return nFFT_; }
  int nFreqBins() const { return nFreqBins_; }
  const std::vector<float>& window() const { return window_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

 private:
  const int nFFT_;
  const int winLength_;
  const int hopLength_;
  const int nMels_;
  const float mean_;
  const float std_;
  const float logEps_;
  const int nFreqBins_;
  const std::vector<float> window_;
  const std::vector<float> melFilterbankFlat_;
  std::unique_ptr<accelerate::DFTSetup> fftSetup_;
};

}  // namespace aurelo
