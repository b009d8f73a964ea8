/*
 * Samples pass through compute() in one direction: zero padding and pre-emphasis, a windowed FFT
 * per frame, the mel filters, a guarded log and then normalise(). The constructor does the set-up
 * once, choosing the FFT size and building the padded window, the filter bank and the FFT setup
 * that every compute() call reuses. Scratch buffers belong to the call, not to the object.
 * padOrTruncate() needs no instance and brings a finished matrix to the width the encoder takes.
 */
#include "aurelo/asr/cohere/cohere_mel_spectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace aurelo {

namespace {

constexpr float kHzPerMel = 66.666664f;         // 200/3 below 1000 Hz
constexpr float kLogStep = 0.068751775f;        // ln(6.4) / 27 above it
// Floor for filter widths in Hz, so that coinciding mel points cannot cause a division by zero.
constexpr float kMinWidth = 1e-10f;

// Linear below 1000 Hz and logarithmic above. The branches meet at 15 mel, since 1000 / 66.67 =
// 15, and melToHz() must switch at that same point to remain the inverse.
float hzToMel(float hz) { return hz < 1000 ? hz / kHzPerMel : 15 + std::log(hz / 1000) / kLogStep; }
float melToHz(float mel) { return mel < 15 ? mel * kHzPerMel : 1000 * std::exp((mel - 15) * kLogStep); }

// Symmetric window: dividing by length - 1 brings the last value back to zero like the first. A
// length of 1 would divide by zero, which the constructor's check rules out.
std::vector<float> hannWindow(int length) {
  std::vector<float> window(static_cast<size_t>(length));
  for (int n = 0; n < length; ++n)
    window[static_cast<size_t>(n)] =
        0.5f * (1 - std::cos(6.2831855f * static_cast<float>(n) / static_cast<float>(length - 1)));
  return window;
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
  if (config_.winLength < 2) throw std::invalid_argument("winLength below 2: " + std::to_string(config_.winLength));
  if (config_.hopLength <= 0) throw std::invalid_argument("hopLength not positive: " + std::to_string(config_.hopLength));
  if (config_.nMels <= 0) throw std::invalid_argument("nMels not positive: " + std::to_string(config_.nMels));
  while (nFFT_ < config_.winLength) nFFT_ *= 2;
  paddedWindow_.assign(static_cast<size_t>(nFFT_), 0.0f);
  const std::vector<float> window = hannWindow(config_.winLength);
  // Centres the window in the FFT frame. A window of 400 in an FFT of 512 starts at (512 - 400) /
  // 2 = 56, with zeros on both sides.
  std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - config_.winLength) / 2);
  melFilter_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
  fftSetup_ = accelerate::DFTSetup::make(nFFT_);
  if (!fftSetup_) throw std::invalid_argument("FFT setup failed for n=" + std::to_string(nFFT_));
}

std::vector<CohereMelSpectrogram::Filter> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels,
                                                                                float fMin, float fMax) {
  const int bins = nFFT / 2 + 1;
  const float lowMel = hzToMel(fMin);
  // The nMels triangles share nMels + 2 edge points, evenly spaced in mel, so there are nMels + 1
  // steps. Filter m uses points m, m + 1 and m + 2, and neighbouring filters overlap.
  const float step = (hzToMel(fMax) - lowMel) / static_cast<float>(nMels + 1);
  std::vector<float> points(static_cast<size_t>(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) points[static_cast<size_t>(i)] = melToHz(lowMel + static_cast<float>(i) * step);

  std::vector<Filter> filters(static_cast<size_t>(nMels));
  for (int m = 0; m < nMels; ++m) {
    const float lower = points[static_cast<size_t>(m)], centre = points[static_cast<size_t>(m + 1)],
                upper = points[static_cast<size_t>(m + 2)];
    // Scales each triangle to unit area in Hz, so wide high bands do not outweigh narrow low ones.
    // The fallback 2e10 equals 2 / kMinWidth.
    const float area = upper - lower > kMinWidth ? 2 / (upper - lower) : 2e10f;
    std::vector<float> weights(static_cast<size_t>(bins), 0.0f);
    int first = bins, last = -1;
    for (int k = 0; k < bins; ++k) {
      const float f = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
      if (f < lower || f > upper) continue;
      const float weight = f <= centre ? (f - lower) / std::max(centre - lower, kMinWidth)
                                       : (upper - f) / std::max(upper - centre, kMinWidth);
      weights[static_cast<size_t>(k)] = weight * area;
      first = std::min(first, k);
      last = k;
    }
    Filter& filter = filters[static_cast<size_t>(m)];
    // A band narrower than the bin spacing may contain no bin at all. Its filter keeps empty
    // weights, so compute() gets energy 0 and the log of the guard alone.
    if (last < first) continue;
    filter.first = first;
    filter.weights.assign(weights.begin() + first, weights.begin() + last + 1);
  }
  return filters;
}

int CohereMelSpectrogram::validFrameCount(long samples) const {
  return static_cast<int>(std::max(samples, 0L) / config_.hopLength);
}

void CohereMelSpectrogram::powerSpectrum(const float* frame, float* spectrum, std::vector<float>& re,
                                         std::vector<float>& im) const {
  fftSetup_->forwardRealFresh(frame, re.data(), im.data());
  const size_t bins = static_cast<size_t>(nFFT_ / 2 + 1);
  for (size_t k = 0; k < bins; ++k) {
    const float squared = re[k] * re[k] + im[k] * im[k];
    // The two common exponents avoid std::pow, and an exponent of 2 also avoids the square root.
    if (config_.magPower == 2) spectrum[k] = squared;
    else if (config_.magPower == 1) spectrum[k] = std::sqrt(squared);
    else spectrum[k] = std::pow(std::sqrt(squared), config_.magPower);
  }
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const size_t count = audio.size(), half = static_cast<size_t>(nFFT_ / 2), n = static_cast<size_t>(nFFT_);
  // Half an FFT of zeros on each side centres frame f on sample f * hop.
  std::vector<float> padded(count + 2 * half, 0.0f);
  std::copy(audio.begin(), audio.end(), padded.begin() + static_cast<long>(half));
  // Reads from audio rather than padded, so each difference uses the unaltered previous sample.
  // The first sample has no predecessor and stays as copied.
  if (config_.preemph != 0 && count >= 2)
    for (size_t i = 1; i < count; ++i) padded[half + i] = audio[i] - config_.preemph * audio[i - 1];

  const size_t hop = static_cast<size_t>(config_.hopLength);
  // nFFT is a power of two of at least 2, so the padding adds exactly n samples and the
  // subtraction cannot wrap. The result is count / hop + 1, which is one frame even for empty
  // audio.
  const size_t frames = (padded.size() - n) / hop + 1;
  std::vector<std::vector<float>> mel(static_cast<size_t>(config_.nMels), std::vector<float>(frames, 0.0f));
  std::vector<float> windowed(n), re(half + 1), im(half + 1), spectrum(half + 1);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t i = 0; i < n; ++i) windowed[i] = padded[f * hop + i] * paddedWindow_[i];
    powerSpectrum(windowed.data(), spectrum.data(), re, im);
    for (size_t m = 0; m < melFilter_.size(); ++m) {
      const Filter& filter = melFilter_[m];
      float energy = 0;
      for (size_t k = 0; k < filter.weights.size(); ++k)
        energy += filter.weights[k] * spectrum[static_cast<size_t>(filter.first) + k];
      mel[m][f] = std::log(energy + config_.logZeroGuard);
    }
  }
  const int valid = validFrameCount(static_cast<long>(count));
  normalise(mel, valid);
  return Output{std::move(mel), valid};
}

void CohereMelSpectrogram::normalise(std::vector<std::vector<float>>& mel, int validFrames) const {
  const size_t valid = static_cast<size_t>(validFrames);
  for (std::vector<float>& band : mel) {
    // The variance divides by valid - 1, so a single valid frame has none and keeps its raw log
    // value.
    if (valid > 1) {
      // Sums in double: a 35 s window has 3500 values per band.
      double sum = 0;
      for (size_t f = 0; f < valid; ++f) sum += band[f];
      const double mean = sum / static_cast<double>(valid);
      double squares = 0;
      for (size_t f = 0; f < valid; ++f) squares += (band[f] - mean) * (band[f] - mean);
      double sigma = std::sqrt(squares / static_cast<double>(valid - 1));
      if (!std::isfinite(sigma)) sigma = 0;
      const double scale = sigma + static_cast<double>(config_.cmvnEpsilon);
      for (size_t f = 0; f < valid; ++f) band[f] = static_cast<float>((band[f] - mean) / scale);
    }
    // Runs for every band, normalised or not, so the columns past the audio are zero rather than
    // the log of padding.
    std::fill(band.begin() + static_cast<long>(std::min(valid, band.size())), band.end(), 0.0f);
  }
}

CohereMelSpectrogram::Fixed CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                                                 int fixedFrames) {
  if (mel.empty()) return Fixed{std::move(mel), 0};
  const int featureLength = std::min(validFrames, fixedFrames);
  const size_t target = static_cast<size_t>(std::max(fixedFrames, 0)), current = mel.front().size();
  if (current > target) {
    for (std::vector<float>& band : mel)
      if (band.size() > target) band.resize(target);
  } else if (current < target) {
    // The shortfall is measured on the first band and added to each one, so all bands must have
    // the same length on entry.
    for (std::vector<float>& band : mel) band.insert(band.end(), target - current, 0.0f);
  }
  return Fixed{std::move(mel), featureLength};
}

}  // namespace aurelo
