#pragma once
// StyleTTS2NoiseSource: the seeded standard-normal noise of the diffusion
// sampler, SplitMix64 feeding the cosine branch of Box-Muller. Equal seeds
// give bit-identical draws on every machine; seed 0 stands for a fixed
// fallback seed. A value advanced by each draw: one per synthesis call,
// not shared between threads.

#include <cstdint>
#include <vector>

namespace aurelo {

class StyleTTS2NoiseSource {
 public:
  static constexpr uint64_t fallbackSeed = 0xDEADBEEFCAFEBABEull;

  explicit StyleTTS2NoiseSource(uint64_t seed) : state_(seed == 0 ? fallbackSeed : seed) {}

  // One draw; takes two SplitMix64 steps.
  float nextGaussian();
  std::vector<float> nextGaussianArray(int count);

  uint64_t state() const { return state_; }

 private:
  uint64_t nextUInt64();
  double nextUniform();

  uint64_t state_;
};

}  // namespace aurelo
