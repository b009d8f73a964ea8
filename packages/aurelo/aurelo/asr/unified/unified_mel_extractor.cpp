/*
 * Turns a fixed-length audio window into the mel and length arrays of the encoder. The spectrogram
 * comes out frame by frame, is normalised per band in that layout, and is then transposed to band
 * by band for the model.
 */
#include "aurelo/asr/unified/unified_mel_extractor.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "aurelo/asr/asr_error.h"

namespace aurelo {

UnifiedMelExtractor::UnifiedMelExtractor(std::shared_ptr<AudioMelSpectrogram> mel, int nMels, int hopLength,
                                         int windowSamples, int totalFrames)
    : mel_(std::move(mel)),
      nMels_(nMels),
      hopLength_(hopLength),
      windowSamples_(windowSamples),
      totalFrames_(totalFrames) {}

UnifiedMelExtractor UnifiedMelExtractor::make(int nMels, int windowSamples) {
  // 2^-24: the floor keeps the log of silence finite.
  auto spectrogram = std::make_shared<AudioMelSpectrogram>(16000, nMels, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                                           LogFloorMode::additive, false);
  // One frame per hop of 160 plus one for centred padding: 239,360 samples give 1497 frames.
  return UnifiedMelExtractor(std::move(spectrogram), nMels, 160, windowSamples, windowSamples / 160 + 1);
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, int validCount) const {
  if (static_cast<long>(window.size()) != windowSamples_)
    throw ASRError::processingFailed("Unified window of " + std::to_string(window.size()) + " samples, expected " +
                                     std::to_string(windowSamples_));
  std::vector<float> values = mel_->computeFlatTransposed(window, 0, PaddingMode::center, totalFrames_).mel;
  values.resize(static_cast<size_t>(totalFrames_) * static_cast<size_t>(nMels_), 0.0f);
  // Only whole hops count: 1599 samples give 9 frames. A negative count becomes 0, and the cap
  // keeps normalisation inside the array.
  const int validFrames = std::min(totalFrames_, std::max(validCount, 0) / hopLength_);
  normalizePerFeature(values, nMels_, totalFrames_, validFrames);

  auto mel = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, nMels_, totalFrames_},
                                                    coreml::MLMultiArrayDataType::float32);
  auto* out = static_cast<float*>(mel->dataPointer());
  for (int f = 0; f < totalFrames_; ++f)
    for (int m = 0; m < nMels_; ++m)
      out[static_cast<size_t>(m) * static_cast<size_t>(totalFrames_) + static_cast<size_t>(f)] =
          values[static_cast<size_t>(f) * static_cast<size_t>(nMels_) + static_cast<size_t>(m)];
  auto length = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1}, coreml::MLMultiArrayDataType::int32);
  *static_cast<int32_t*>(length->dataPointer()) = validFrames;
  return Features{std::move(mel), std::move(length)};
}

// Needs validFrames no greater than frames, and at least frames * nMels values; the loops do not
// check either.
void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& values, int nMels, int frames, int validFrames) {
  if (validFrames <= 0) {
    std::fill(values.begin(), values.end(), 0.0f);
    return;
  }
  const auto n = static_cast<size_t>(validFrames);
  const auto bands = static_cast<size_t>(nMels);
  for (size_t m = 0; m < bands; ++m) {
    float sum = 0;
    for (size_t f = 0; f < n; ++f) sum += values[f * bands + m];
    const float mean = sum / static_cast<float>(n);
    float squares = 0;
    for (size_t f = 0; f < n; ++f) {
      const float d = values[f * bands + m] - mean;
      squares += d * d;
    }
    // Divides by n - 1, or by 1 for a single frame. Values 1 and 3 have mean 2 and variance 2, and
    // become about -0.707 and 0.707.
    const float variance = squares / static_cast<float>(n > 1 ? n - 1 : 1);
    // The small addend avoids dividing by zero when a band is constant; its valid frames then
    // become zero.
    const float scale = std::sqrt(variance) + 0.00001f;
    for (size_t f = 0; f < static_cast<size_t>(frames); ++f) {
      float& value = values[f * bands + m];
      value = f < n ? (value - mean) / scale : 0.0f;
    }
  }
}

}  // namespace aurelo
