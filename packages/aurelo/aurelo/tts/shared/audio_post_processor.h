#pragma once
// AudioPostProcessor: an in-place filter chain for synthesised mono speech:
// an 80 Hz first-order high-pass against rumble, an optional high-shelf cut
// against sibilants and an optional first-order low-pass at 10 kHz. All
// arithmetic is single precision. Pure operations on the caller's buffer:
// do not touch the same buffer from another thread during a call.

#include <vector>

namespace aurelo {

struct AudioPostProcessor {
  // The high-pass; then, when deEssAmount < 0 (in decibels), the 6 kHz shelf
  // with that gain; then, with smoothing, the low-pass.
  static void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount,
                                     bool smoothing);

  // First-order high-pass; the first sample is left as it is.
  static void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
  // Second-order high shelf (Audio EQ Cookbook, Q 0.707) of `reductionDb`.
  static void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
  // First-order low-pass; the first sample is left as it is.
  static void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
};

}  // namespace aurelo
