#pragma once
// AudioMelSpectrogram: the engine's own log-mel front end, reproducing one
// numerical recipe in 32-bit floats: Hann-windowed power spectrum (unscaled
// forward DFT) through a Slaney-scale, area-normalised triangular mel
// filterbank, then a natural logarithm with a floor.
//
// Three layouts: compute() gives [1][nMels][frames] (the simple reference
// path, fresh arrays only: safe from several threads at once); computeFlat()
// gives mel-major and computeFlatTransposed() frame-major flat arrays, which
// reuse the instance's scratch, so one instance serves one caller at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "accelerate/dft.h"

namespace aurelo {

enum class LogFloorMode { additive, clamped };
enum class PaddingMode { center, prePadded };

struct MelResult {
  std::vector<std::vector<std::vector<float>>> mel;
  int melLength;
};

struct FlatMelResult {
  std::vector<float> mel;
  int melLength;
  int numFrames;
};

class AudioMelSpectrogram {
 public:
  // Never fails; an FFT length that cannot be planned gives all-floor output.
  AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, float preemph, int padTo,
                      float logFloor, LogFloorMode logFloorMode, bool windowPeriodic);

  int nFFT() const { return nFFT_; }
  int nMels() const { return nMels_; }
  int padTo() const { return padTo_; }
  float fMax() const { return fMax_; }

  MelResult compute(const std::vector<float>& audio) const;
  FlatMelResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
  FlatMelResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0,
                                      PaddingMode paddingMode = PaddingMode::center,
                                      std::optional<int> expectedFrameCount = std::nullopt);

  std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
  std::vector<float> getHannWindow() const { return hannWindow_; }

  // The recipe's pieces, public so that each can be checked on its own.
  static std::vector<float> createHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                             float fMax);
  static float hzToMel(float hz);
  static float melToHz(float mel);
  std::vector<float> computePowerSpectrum(const std::vector<float>& frame) const;
  std::vector<float> applyMelFilterbank(const std::vector<float>& powerSpec) const;

 private:
  void computePowerSpectrumInPlace();
  // Frames 0 … frames−1 of `signal` into `out` at frame * frameStride + band * bandStride.
  void computeFrames(const std::vector<float>& signal, int frames, float* out, size_t frameStride, size_t bandStride);
  float logOf(float energy) const;

  int sampleRate_;
  int nFFT_;
  int hopLength_;
  int winLength_;
  float fMin_ = 0;
  float fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  float padValue_ = 0;
  int nMels_;
  int padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // Planned once; the flat paths run it on the scratch below, compute() on
  // fresh arrays of its own (see DFTSetup::forwardRealFresh).
  std::unique_ptr<accelerate::DFTSetup> fftSetup_;
  std::vector<float> realIn_, imagIn_, realOut_, imagOut_;
  std::vector<float> powerSpec_, imagSq_;
  std::vector<float> frame_;
  std::vector<float> melEnergies_;
};

}  // namespace aurelo
