/*
 * Audio checks collect every finding and the audio is valid only if there is none, while the
 * embedding check stops at the first reason to refuse.
 */
#include "aurelo/diarizer/online/audio_validation.h"

#include <cmath>

namespace aurelo {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result;
  // 16000 samples give exactly 1 second and pass; 15999 do not.
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
  // Empty input collects three issues: too short, no data and too quiet.
  if (samples.empty()) result.issues.push_back("No audio data");
  double sumOfSquares = 0;
  for (float sample : samples) sumOfSquares += static_cast<double>(sample) * sample;
  // Single precision, as the samples: a level of exactly 0.01f is loud enough.
  const float rms = samples.empty() ? 0 : static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(samples.size())));
  // Written as a negation so that a NaN level, from a NaN sample, is also reported.
  if (!(rms >= 0.01f)) result.issues.push_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(const std::vector<float>& embedding) const {
  if (embedding.empty()) return false;
  float sumOfSquares = 0;
  for (float value : embedding) {
    if (!std::isfinite(value)) return false;
    sumOfSquares += value * value;
  }
  return std::sqrt(sumOfSquares) > 0.1f;
}

}  // namespace aurelo
