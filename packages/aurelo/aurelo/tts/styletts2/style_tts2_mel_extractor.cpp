/*
 * Turns mono samples into the normalised log-mel frames that describe a reference voice. The
 * constructor checks the sizes and prepares the window, the filter bank and the DFT set-up.
 * compute() then pads the audio, and for each hop windows a frame, takes its power spectrum,
 * weighs it with each band's row of the bank and normalises the logarithm. The static helpers keep
 * no state, so they can be checked on their own.
 */
#include "aurelo/tts/styletts2/style_tts2_mel_extractor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "accelerate/vector.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"

namespace aurelo {
namespace {

// The HTK mel scale and its inverse: 1000 Hz is about 1000 mel, 8000 Hz about 2840.
float hzToMel(float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); }
float melToHz(float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); }

// A window longer than the transform would make the padding offset negative (1200 in 1024 gives
// -88), and a hop of zero would divide by zero in the frame count.
void requireSizes(int nFFT, int winLength, int hopLength, int nMels) {
  if (nFFT <= 0 || winLength <= 0 || hopLength <= 0 || nMels <= 0 || winLength > nFFT)
    throw StyleTTS2Error::unsupportedReferenceAudio(
        "mel sizes nFFT " + std::to_string(nFFT) + ", window " + std::to_string(winLength) + ", hop " +
        std::to_string(hopLength) + ", bands " + std::to_string(nMels) + " do not fit");
}

}  // namespace

// The check sits in the first member's initialiser, so it runs before the window, bank and DFT
// set-up are built from the sizes. nFFT_ must stay the first member declared.
StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels,
                                             int filterSampleRate, float mean, float std, float logEpsilon)
    : nFFT_((requireSizes(nFFT, winLength, hopLength, nMels), nFFT)),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1),
      window_(hannWindowPadded(winLength, nFFT)),
      melFilterbankFlat_(htkMelFilterbank(nMels, nFFT, filterSampleRate, 0, float(filterSampleRate) * 0.5f)),
      fftSetup_(accelerate::DFTSetup::make(nFFT)) {
  if (!fftSetup_)
    throw StyleTTS2Error::unsupportedReferenceAudio("no DFT set-up of length " + std::to_string(nFFT));
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
  std::vector<float> window(size_t(std::max(nFFT, 0)), 0.0f);
  // Centres the window: 1200 in 2048 starts at 424 and peaks at 424 + 600 = 1024. Dividing by
  // winLength, not winLength - 1, makes it periodic.
  const int offset = (nFFT - winLength) / 2;
  for (int i = 0; i < winLength && offset + i < nFFT; ++i)
    window[size_t(offset + i)] =
        0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * float(i) / float(winLength)));
  return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin,
                                                           float fMax) {
  const int bins = nFFT / 2 + 1;
  const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
  // Band i rises from point i to i + 1 and falls to i + 2, so neighbours overlap and 80 bands need
  // 82 points, evenly spaced in mel.
  std::vector<float> points(size_t(nMels) + 2);
  for (int j = 0; j < nMels + 2; ++j)
    points[size_t(j)] = melToHz(melMin + (melMax - melMin) * float(j) / float(nMels + 1));
  std::vector<float> bank(size_t(nMels) * size_t(bins), 0.0f);
  for (int i = 0; i < nMels; ++i) {
    const float lower = points[size_t(i)], centre = points[size_t(i) + 1], upper = points[size_t(i) + 2];
    for (int k = 0; k < bins; ++k) {
      // At 16 kHz and 2048 points, a bin is 7.8125 Hz wide.
      const float f = float(k) * float(sampleRate) / float(nFFT);
      float weight = 0;
      if (f < lower || f > upper) {
        weight = 0;
      } else if (f <= centre) {
        // Coinciding points give weight 0 instead of a division by zero.
        weight = centre > lower ? (f - lower) / (centre - lower) : 0;
      } else {
        weight = upper > centre ? (upper - f) / (upper - centre) : 0;
      }
      bank[size_t(i) * size_t(bins) + size_t(k)] = std::max(weight, 0.0f);
    }
  }
  return bank;
}

// Mirrors around the edge samples without repeating them. Input too short to mirror is clamped to
// its far end: {1, 2} padded by 3 gives 2 2 2 1 2 1 1 1.
std::vector<float> StyleTTS2MelExtractor::reflectPad(const std::vector<float>& x, int pad) {
  if (pad <= 0) return x;
  const int n = int(x.size());
  // Empty audio becomes silence of the padding's length.
  if (n == 0) return std::vector<float>(size_t(2 * pad), 0.0f);
  std::vector<float> out;
  out.reserve(size_t(n + 2 * pad));
  for (int k = 0; k < pad; ++k) out.push_back(x[size_t(std::min(n - 1, pad - k))]);
  out.insert(out.end(), x.begin(), x.end());
  for (int l = 0; l < pad; ++l) out.push_back(x[size_t(std::max(0, n - 2 - l))]);
  return out;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::compute(const std::vector<float>& audio) const {
  const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
  // Reached by empty audio with an odd nFFT: for 5, the padding is 2 + 2 = 4 samples, one short of
  // a frame.
  if (padded.size() < size_t(nFFT_)) return {};
  const int frames = int((padded.size() - size_t(nFFT_)) / size_t(hopLength_)) + 1;
  Mel out{std::vector<float>(size_t(nMels_) * size_t(frames)), frames};
  const size_t bins = size_t(nFreqBins_);
  std::vector<float> frame(static_cast<size_t>(nFFT_)), real(bins), imag(bins), power(bins);
  for (int t = 0; t < frames; ++t) {
    accelerate::vmul(padded.data() + size_t(t) * size_t(hopLength_), window_.data(), frame.data(), frame.size());
    fftSetup_->forwardRealFresh(frame.data(), real.data(), imag.data());
    accelerate::vsq(real.data(), power.data(), power.size());
    // Squared in place; imag is only scratch for this frame.
    accelerate::vsq(imag.data(), imag.data(), imag.size());
    accelerate::vadd(power.data(), imag.data(), power.data(), power.size());
    for (int b = 0; b < nMels_; ++b) {
      const float energy =
          accelerate::dotpr(melFilterbankFlat_.data() + size_t(b) * size_t(nFreqBins_), power.data(), power.size());
      // logEps_ keeps the logarithm finite when a band has no energy.
      out.mel[size_t(b) * size_t(frames) + size_t(t)] = (std::log(energy + logEps_) - mean_) / std_;
    }
  }
  return out;
}

}  // namespace aurelo
