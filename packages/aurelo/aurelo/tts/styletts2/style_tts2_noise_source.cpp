/*
 * Turns a 64-bit counter state into Gaussian draws, each method building on the one before.
 */
#include "aurelo/tts/styletts2/style_tts2_noise_source.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace aurelo {

uint64_t StyleTTS2NoiseSource::nextUInt64() {
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

double StyleTTS2NoiseSource::nextUniform() {
  // The top 53 bits, scaled by 2^-53, fit a double exactly and lie in [0, 1).
  const double u = double(nextUInt64() >> 11) * 0x1.0p-53;
  // A zero would send the logarithm to infinity.
  return u == 0 ? std::numeric_limits<double>::min() : u;
}

float StyleTTS2NoiseSource::nextGaussian() {
  // Separate statements fix the order of the two draws; swapping them changes the noise for a
  // seed.
  const double u1 = nextUniform();
  const double u2 = nextUniform();
  return float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int count) {
  std::vector<float> values;
  // A negative count would become a huge size_t.
  values.reserve(size_t(std::max(count, 0)));
  for (int i = 0; i < count; ++i) values.push_back(nextGaussian());
  return values;
}

}  // namespace aurelo
