/*
 * Runs speech samples through up to three recursive filters, each overwriting the buffer that the
 * next one reads. Filter state lives in local variables, so each call starts afresh and a signal
 * split over several calls would restart at each split.
 */
#include "aurelo/tts/shared/audio_post_processor.h"

#include <cmath>

namespace aurelo {
namespace {

constexpr float kTwoPi = 6.283185f;

}  // namespace

void AudioPostProcessor::applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  // Not-a-number compares false and skips the shelf like zero does.
  if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void AudioPostProcessor::removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float rc = 1.0f / (kTwoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  // At 24000 Hz and 80 Hz this is about 0.9795; the closer to 1, the slower the output decays.
  const float alpha = rc / (rc + dt);
  float y = 0.0f;
  float previous = samples[0];
  for (size_t i = 1; i < samples.size(); ++i) {
    const float x = samples[i];
    y = alpha * (y + x - previous);
    // The input is kept here because the next line overwrites it with the output.
    previous = x;
    samples[i] = y;
  }
}

void AudioPostProcessor::deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
  if (samples.size() < 3) return;
  // The shelf's gain is a squared, hence 40 and not 20: -6 dB gives a of about 0.708 and a gain of
  // about 0.501.
  const float a = std::pow(10.0f, reductionDb / 40.0f);
  const float w0 = kTwoPi * cutoffHz / sampleRate;
  const float c = std::cos(w0);
  const float s = std::sin(w0);
  const float alpha = s / 1.414f;
  const float k = 2.0f * std::sqrt(a) * alpha;
  float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + k);
  float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
  float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - k);
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + k;
  float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
  float a2 = (a + 1.0f) - (a - 1.0f) * c - k;
  // Dividing by a0 lets the loop leave out the a0 term.
  b0 /= a0;
  b1 /= a0;
  b2 /= a0;
  a1 /= a0;
  a2 /= a0;
  // Transposed direct form II.
  float z1 = 0.0f;
  float z2 = 0.0f;
  for (float& sample : samples) {
    const float x = sample;
    const float y = b0 * x + z1;
    // z1 needs the old z2, so it must be updated first.
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    sample = y;
  }
}

void AudioPostProcessor::smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2) return;
  const float dt = 1.0f / sampleRate;
  const float rc = 1.0f / (kTwoPi * cutoffHz);
  // About 0.724 at 24000 Hz and 10000 Hz.
  const float alpha = dt / (dt + rc);
  float y = samples[0];
  for (size_t i = 1; i < samples.size(); ++i) {
    y = (1.0f - alpha) * y + alpha * samples[i];
    samples[i] = y;
  }
}

}  // namespace aurelo
