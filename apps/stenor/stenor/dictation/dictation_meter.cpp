/*
 * Turns a buffer's amplitude into a level that rises at once and falls exponentially.
 */
#include "stenor/dictation/dictation_meter.h"

#include <algorithm>
#include <cmath>

namespace stenor {

float DictationMeter::update(float rms, double durationSeconds) {
  // Silence and nonsense read as below the scale.
  float x = -1;
  // For example 0.028184 is -31 dBFS, which gives (-31 + 48) / 34 = 0.5 and a value of 0.354.
  if (rms > 0.000001f && std::isfinite(rms)) x = (20.0f * std::log10(rms) + 48.0f) / 34.0f;
  x = std::min(x, 1.0f);
  if (x < 0) x = 0;
  const float value = std::pow(x, 1.5f);
  const float held =
      durationSeconds < 0 ? level : level * static_cast<float>(std::exp(-durationSeconds / 0.07));
  float next = std::max(value, held);
  if (next < 0.008f) next = 0;
  level = next;
  return next;
}

}  // namespace stenor
