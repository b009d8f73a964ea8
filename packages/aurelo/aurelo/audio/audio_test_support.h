#pragma once
// Signals and measurements shared by the audio tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace aurelo::testing {

inline std::vector<float> tone(double frequency, double rate, size_t frames, float amplitude = 0.5f) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

// The frequency of a pure tone from its zero crossings.
inline double dominantFrequency(const std::vector<float>& samples, double rate) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return crossings / 2.0 / (static_cast<double>(samples.size()) / rate);
}

inline double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// `channels` copies of `mono`, interleaved, channel c scaled by (c + 1).
inline std::vector<float> interleave(const std::vector<float>& mono, unsigned channels) {
  std::vector<float> out;
  out.reserve(mono.size() * channels);
  for (float x : mono) {
    for (unsigned c = 0; c < channels; ++c) out.push_back(x * static_cast<float>(c + 1) / static_cast<float>(channels));
  }
  return out;
}

}  // namespace aurelo::testing
