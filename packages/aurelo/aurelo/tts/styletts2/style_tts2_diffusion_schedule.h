#pragma once
// StyleTTS2DiffusionSchedule: the Karras noise levels of the diffusion
// sampler, from sigmaMax down to sigmaMin in numSteps levels spaced evenly
// in sigma^(1/rho), then a final 0. The fused sampler model carries its own
// schedule; this one is for callers that sample step by step. Pure.

#include <vector>

namespace aurelo {

struct StyleTTS2DiffusionSchedule {
  // numSteps + 1 values. Throws StyleTTS2Error::invalidTensorShape for fewer
  // than 2 steps (the spacing divides by numSteps - 1).
  static std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace aurelo
