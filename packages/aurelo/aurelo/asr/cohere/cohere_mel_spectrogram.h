#pragma once
// CohereMelSpectrogram: the Cohere encoder's front end. 16 kHz mono samples
// become pre-emphasised, centred, Hann-windowed frames, a power spectrum per
// frame, Slaney-scaled mel energies, their guarded natural log, and per-band
// mean and variance normalisation over the frames that carry audio; and a
// feature matrix is cut or extended to the encoder's fixed frame count.
//
//   CohereMelSpectrogram mel;                        // the model's figures
//   auto features = mel.compute(samples);            // 128 rows, C/160 + 1 frames
//   auto fixed = CohereMelSpectrogram::padOrTruncate(std::move(features.mel),
//                                                    features.validFrames, 3500);
//
// Immutable after construction; compute() may run on any thread at once.

#include <memory>
#include <span>
#include <vector>

#include "accelerate/dft.h"

namespace aurelo {

class CohereMelSpectrogram {
 public:
  struct Config {
    int sampleRate = 16000;
    int winLength = 400;   // samples; at least 2
    int hopLength = 160;   // samples between frame starts; positive
    int nMels = 128;
    float fMin = 0;        // Hz
    float fMax = 8000;     // Hz
    float preemph = 0.97f;  // 0 switches pre-emphasis off
    float magPower = 2;     // exponent of each spectral magnitude
    float logZeroGuard = 5.9604645e-8f;  // 2^-24, added before the log
    float cmvnEpsilon = 1e-5f;           // added to the standard deviation
  };

  // Row m is mel band m, column f is frame f.
  struct Output {
    std::vector<std::vector<float>> mel;
    int validFrames = 0;
  };
  struct Fixed {
    std::vector<std::vector<float>> mel;
    int featureLength = 0;  // valid frames that survive
  };

  // Throws std::invalid_argument for a window shorter than 2 samples, a
  // hop that is not positive or no mel bands: programming errors.
  explicit CohereMelSpectrogram(Config config);
  CohereMelSpectrogram() : CohereMelSpectrogram(Config{}) {}

  const Config& config() const { return config_; }
  // The smallest power of two of at least the window length (at least 2).
  int nFFT() const { return nFFT_; }

  // C samples give C / hop + 1 frames of which C / hop are valid; the rest
  // are zero.
  Output compute(std::span<const float> audio) const;
  // max(samples, 0) / hop.
  int validFrameCount(long samples) const;

  // Every band cut or extended with zeros to `fixedFrames` (the count taken
  // from the first band); an empty matrix comes back with length 0.
  static Fixed padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int fixedFrames);

  const std::vector<float>& paddedWindow() const { return paddedWindow_; }

 private:
  // One triangular filter: its weights over bins first ... first + size - 1.
  struct Filter {
    int first = 0;
    std::vector<float> weights;
  };
  static std::vector<Filter> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);
  void powerSpectrum(const float* frame, float* spectrum, std::vector<float>& re, std::vector<float>& im) const;
  void normalise(std::vector<std::vector<float>>& mel, int validFrames) const;

  Config config_;
  int nFFT_ = 2;
  std::vector<float> paddedWindow_;
  std::vector<Filter> melFilter_;
  std::shared_ptr<accelerate::DFTSetup> fftSetup_;
};

}  // namespace aurelo
