/*
 * Turns mono samples into a log mel spectrogram: each frame is windowed, transformed, squared into
 * a power spectrum, weighted into mel bands and put through a logarithm. The constructor prepares
 * the window, the filterbank, the transform and the scratch buffers. compute() works on the bare
 * signal with local storage and returns nested vectors. computeFlat() and computeFlatTransposed()
 * can add padding and pre-emphasis, then share computeFrames(), which writes into one flat array
 * through strides. These two overwrite member buffers, so one object must not run them from two
 * threads at once.
 */
#include "aurelo/audio/audio_mel_spectrogram.h"

#include <algorithm>
#include <cmath>

#include "accelerate/vector.h"

namespace aurelo {
namespace {

// 32-bit constants of the Slaney mel scale: 200/3, ln(6.4)/27, and 1000
// divided by 200/3 (the float just above 15).
constexpr float kFSp = 66.666664f;
constexpr float kLogStep = 0.068751775f;
constexpr float kMinLogMel = 15.000001f;
// One step below the float nearest 2π, as the recipe has it.
constexpr float kTwoPi = 6.283185f;

}  // namespace

// winLength must not exceed nFFT, because a windowed frame is written into a buffer of nFFT
// values, and hopLength must not be zero, because frame counts divide by it. padTo is raised to at
// least 1 for the same reason.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max(padTo, 1)),
      windowPeriodic_(windowPeriodic) {
  hannWindow_ = createHannWindow(winLength_, windowPeriodic_);
  melFilterbank_ = createMelFilterbank(nFFT_, nMels_, sampleRate_, fMin_, fMax_);
  // The rows are laid end to end, each one bin count long, as the matrix product in
  // computeFrames() reads them; applyMelFilterbank() uses the nested form. Both must hold the same
  // weights.
  for (const auto& row : melFilterbank_) melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
  fftSetup_ = accelerate::DFTSetup::make(nFFT_);
  const auto n = static_cast<size_t>(std::max(nFFT_, 0));
  // A real signal's spectrum is mirrored, so only the first half and the middle bin are kept: 512
  // points give 257 bins.
  const size_t bins = n / 2 + 1;
  realIn_.assign(n, 0);
  imagIn_.assign(n, 0);
  realOut_.assign(n, 0);
  imagOut_.assign(n, 0);
  powerSpec_.assign(bins, 0);
  imagSq_.assign(bins, 0);
  frame_.assign(n, 0);
  melEnergies_.assign(static_cast<size_t>(std::max(nMels_, 0)), 0);
}

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
  if (length <= 0) return {};
  // A symmetric window of one point would divide by zero; one point of a
  // window is its peak.
  if (!periodic && length == 1) return {1.0f};
  // A periodic window leaves out the closing zero, a symmetric one includes it: periodic length 4
  // gives 0, 0.5, 1, 0.5, and symmetric length 5 gives 0, 0.5, 1, 0.5, 0.
  const auto d = static_cast<float>(periodic ? length : length - 1);
  std::vector<float> window(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) window[i] = (1.0f - std::cos((static_cast<float>(i) * kTwoPi) / d)) * 0.5f;
  return window;
}

// Linear below 1,000 Hz and logarithmic from there on: 500 Hz is about 7.5 mel and 6,400 Hz about
// 42. createMelFilterbank() does not call this but repeats the scale in double precision, so a
// change to the scale belongs in both places.
float AudioMelSpectrogram::hzToMel(float hz) {
  if (hz >= 1000.0f) return kMinLogMel + std::log(hz / 1000.0f) / kLogStep;
  return hz / kFSp;
}

// Inverse of hzToMel(), with the branch point at the mel value that 1,000 Hz maps to, so that both
// directions change formula at the same place.
float AudioMelSpectrogram::melToHz(float mel) {
  if (mel >= kMinLogMel) return 1000.0f * std::exp((mel - kMinLogMel) * kLogStep);
  return mel * kFSp;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
  if (nMels <= 0) return {};
  // Edges and weights in double precision: a band edge a few thousandths of
  // a hertz off moves the small weights next to it by percents, which a
  // tone there carries straight into its band's energy.
  const double logStep = std::log(6.4) / 27, linear = 200.0 / 3;
  auto toMel = [&](double hz) { return hz >= 1000 ? 15.0 + std::log(hz / 1000) / logStep : hz / linear; };
  auto toHz = [&](double mel) { return mel >= 15.0 ? 1000 * std::exp((mel - 15.0) * logStep) : mel * linear; };
  const int bins = std::max(nFFT, 0) / 2 + 1;
  const double mMin = toMel(fMin), mMax = toMel(fMax);
  std::vector<double> points(static_cast<size_t>(nMels) + 2);
  // nMels triangles need nMels + 2 edges, since each shares its edges with its neighbours. They
  // are evenly spaced in mel, and the divisor nMels + 1 puts the last one at fMax.
  for (int i = 0; i < nMels + 2; ++i) points[i] = toHz(mMin + (mMax - mMin) * i / (nMels + 1));
  std::vector<std::vector<float>> bank(static_cast<size_t>(nMels), std::vector<float>(static_cast<size_t>(bins), 0));
  for (int i = 0; i < nMels; ++i) {
    const double lower = points[i], centre = points[i + 1], upper = points[i + 2];
    // Dividing by half the width gives each triangle an area of one, so wide high bands do not
    // outweigh narrow low ones. With edges at 0, 100 and 200 Hz the peak weight is 0.01.
    const double scale = 2.0 / (upper - lower);
    for (int k = 0; k < bins; ++k) {
      // Centre frequency of bin k: at 16,000 Hz and 512 points the bins are 31.25 Hz apart. The
      // cast comes first so that the division is not done in integers.
      const double f = static_cast<double>(sampleRate) * k / nFFT;
      // A bin exactly on the centre belongs to the falling side, where the weight is the full
      // peak, so it is counted once.
      if (lower <= f && f < centre) {
        bank[i][k] = static_cast<float>(scale * (f - lower) / (centre - lower));
      } else if (centre <= f && f <= upper) {
        bank[i][k] = static_cast<float>(scale * (upper - f) / (upper - centre));
      }
    }
  }
  return bank;
}

std::vector<float> AudioMelSpectrogram::computePowerSpectrum(const std::vector<float>& frame) const {
  const size_t bins = static_cast<size_t>(std::max(nFFT_, 0)) / 2 + 1;
  std::vector<float> power(bins, 0.0f);
  // Without a transform the spectrum is all zeros, and each band then ends up at the logarithm of
  // the floor.
  if (!fftSetup_) return power;
  std::vector<float> re(bins), im(bins);
  fftSetup_->forwardRealFresh(frame.data(), re.data(), im.data());
  for (size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
  return power;
}

std::vector<float> AudioMelSpectrogram::applyMelFilterbank(const std::vector<float>& powerSpec) const {
  std::vector<float> energies(melFilterbank_.size(), 0.0f);
  for (size_t j = 0; j < melFilterbank_.size(); ++j) {
    const auto& row = melFilterbank_[j];
    const size_t n = std::min(row.size(), powerSpec.size());
    float sum = 0;
    for (size_t k = 0; k < n; ++k) sum += row[k] * powerSpec[k];
    energies[j] = sum;
  }
  return energies;
}

float AudioMelSpectrogram::logOf(float energy) const {
  // Both modes give log(floor) for zero energy, so the floor must be positive for a finite result.
  // They differ above that: at an energy equal to the floor, the additive mode gives log(2 ×
  // floor) and the other still log(floor).
  return logFloorMode_ == LogFloorMode::additive ? std::log(energy + logFloor_) : std::log(std::max(energy, logFloor_));
}

MelResult AudioMelSpectrogram::compute(const std::vector<float>& audio) const {
  const long n = static_cast<long>(audio.size());
  // Integer division cuts toward zero, so audio shorter than the window by less than one hop still
  // gives one frame: with a window of 400 and a hop of 160, 399 samples give -1 / 160 + 1 = 1.
  const long frames = (n - winLength_) / hopLength_ + 1;
  if (frames <= 0) return MelResult{{}, 0};
  std::vector<std::vector<float>> matrix(static_cast<size_t>(nMels_), std::vector<float>(static_cast<size_t>(frames)));
  for (long i = 0; i < frames; ++i) {
    std::vector<float> frame(static_cast<size_t>(nFFT_), 0.0f);
    for (long j = 0; j < winLength_; ++j) {
      const long index = i * hopLength_ + j;
      // The check keeps that short frame from reading past the end; the rest of it stays zero. The
      // window sits at the start of the transform here, not centred as in computeFrames().
      if (index < n) frame[j] = audio[index] * hannWindow_[j];
    }
    const auto energies = applyMelFilterbank(computePowerSpectrum(frame));
    for (int band = 0; band < nMels_; ++band) matrix[band][i] = logOf(energies[band]);
  }
  return MelResult{{std::move(matrix)}, static_cast<int>(frames)};
}

// Expects the windowed frame in frame_ and leaves its power in powerSpec_. If there is no
// transform, powerSpec_ keeps the zeros the constructor gave it.
void AudioMelSpectrogram::computePowerSpectrumInPlace() {
  if (!fftSetup_) return;
  const size_t bins = powerSpec_.size();
  std::copy(frame_.begin(), frame_.end(), realIn_.begin());
  // Real input: the imaginary half of a complex transform would be zeros.
  fftSetup_->forwardReal(realIn_.data(), realOut_.data(), imagOut_.data());
  accelerate::vsq(realOut_.data(), powerSpec_.data(), bins);
  accelerate::vsq(imagOut_.data(), imagSq_.data(), bins);
  accelerate::vadd(powerSpec_.data(), imagSq_.data(), powerSpec_.data(), bins);
}

// The value of a band in frame i goes to out[i * frameStride + band * bandStride], so the caller
// picks the layout through the strides and must have sized out for it.
void AudioMelSpectrogram::computeFrames(const std::vector<float>& signal, int frames, float* out, size_t frameStride,
                                        size_t bandStride) {
  const long length = static_cast<long>(signal.size());
  // Centres the window in the transform: 512 points and a window of 400 leave 56 zeros on each
  // side.
  const long offset = (nFFT_ - winLength_) / 2;
  const size_t bins = powerSpec_.size();
  for (long i = 0; i < frames; ++i) {
    // Clearing is needed because a frame near the end may fill only part of the buffer, and the
    // previous frame's samples would remain in the rest.
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    const long start = i * hopLength_ + offset;
    const long available = std::min<long>(length - start, winLength_);
    // A frame that starts at or past the end of the signal stays silent and gets the floor value,
    // which lets a caller ask for more frames than the audio fills.
    if (available > 0) {
      accelerate::vmul(signal.data() + start, hannWindow_.data(), frame_.data() + offset,
                       static_cast<size_t>(available));
    }
    computePowerSpectrumInPlace();
    accelerate::matrixVector(melFilterbankFlat_.data(), static_cast<size_t>(nMels_), bins, powerSpec_.data(),
                             melEnergies_.data());
    float* column = out + static_cast<size_t>(i) * frameStride;
    for (int band = 0; band < nMels_; ++band) column[static_cast<size_t>(band) * bandStride] = logOf(melEnergies_[band]);
  }
}

namespace {

// s[p] = a[0] − preemph × last; s[p + k] = a[k − 1] × (−preemph) + a[k].
void preemphasize(std::span<const float> audio, float preemph, float last, float* s) {
  // The audio must not be empty. Passing the previous chunk's final sample as last makes chunks
  // join without a jump: with a factor of 0.97 and a signal constantly at 1, the first output is
  // 0.03, but 1 if last is 0.
  s[0] = audio[0] - preemph * last;
  if (audio.size() > 1) accelerate::vsma(audio.data(), -preemph, audio.data() + 1, s + 1, audio.size() - 1);
}

}  // namespace

FlatMelResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
  const long n = static_cast<long>(audio.size());
  const long pad = nFFT_ / 2;
  const long padded = n + 2 * pad;
  const long frames = (padded - winLength_) / hopLength_ + 1;
  // With nothing to analyse, the result is one column of zeros marked as 0 valid frames, so the
  // array is not empty.
  if (frames <= 0 || n == 0) return FlatMelResult{std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
  // Rounds the frame count up to a multiple of padTo_: 101 frames with padTo_ at 16 are laid out
  // as 112. The extra columns stay at 0, not at the logarithm of the floor.
  const long layout = padTo_ * ((frames - 1) / padTo_ + 1);
  std::vector<float> signal(static_cast<size_t>(padded), 0.0f);
  preemphasize(audio, preemph_, lastAudioSample, signal.data() + pad);
  std::vector<float> mel(static_cast<size_t>(nMels_) * static_cast<size_t>(layout), 0.0f);
  // A frame stride of 1 and a band stride of layout store each band's frames side by side.
  computeFrames(signal, static_cast<int>(frames), mel.data(), 1, static_cast<size_t>(layout));
  return FlatMelResult{std::move(mel), static_cast<int>(frames), static_cast<int>(layout)};
}

FlatMelResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                                         PaddingMode paddingMode,
                                                         std::optional<int> expectedFrameCount) {
  const long n = static_cast<long>(audio.size());
  const long pad = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
  const long natural = paddingMode == PaddingMode::prePadded
                           ? std::max<long>(0, (n - nFFT_) / hopLength_ + 1)
                           : (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
  // A given count replaces the computed one, and frames beyond the audio come out silent.
  const long frames = expectedFrameCount ? *expectedFrameCount : natural;
  if (frames <= 0 || n == 0) return FlatMelResult{std::vector<float>(static_cast<size_t>(nMels_), 0.0f), 0, 1};
  const long layout = padTo_ * ((frames + padTo_ - 1) / padTo_);
  std::vector<float> signal(static_cast<size_t>(n + 2 * pad), 0.0f);
  // Without pre-emphasis the samples are copied as they are and lastAudioSample has no effect.
  if (preemph_ != 0) {
    preemphasize(audio, preemph_, lastAudioSample, signal.data() + pad);
  } else {
    std::copy(audio.begin(), audio.end(), signal.begin() + pad);
  }
  std::vector<float> mel(static_cast<size_t>(layout) * static_cast<size_t>(nMels_), 0.0f);
  // Strides the other way round from computeFlat(): all bands of one frame lie together, and
  // padding frames follow at the end.
  computeFrames(signal, static_cast<int>(frames), mel.data(), static_cast<size_t>(nMels_), 1);
  return FlatMelResult{std::move(mel), static_cast<int>(frames), static_cast<int>(layout)};
}

}  // namespace aurelo
