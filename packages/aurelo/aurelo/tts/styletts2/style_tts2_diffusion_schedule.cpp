/*
 * Computes Karras noise levels by stepping evenly between the rho-th roots of the two limits and
 * raising each step back to the power rho.
 */
#include "aurelo/tts/styletts2/style_tts2_diffusion_schedule.h"

#include <cmath>
#include <string>

#include "aurelo/tts/styletts2/style_tts2_error.h"

namespace aurelo {

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
  if (numSteps < 2)
    throw StyleTTS2Error::invalidTensorShape("diffusion_schedule", "at least 2 steps", std::to_string(numSteps));
  const double top = std::pow(sigmaMax, 1.0 / rho);
  const double bottom = std::pow(sigmaMin, 1.0 / rho);
  std::vector<double> sigmas;
  sigmas.reserve(size_t(numSteps) + 1);
  // Steps 5, limits 3.0 and 1e-4, rho 9 give about 3, 0.558, 0.0704, 0.00476, 0.0001.
  for (int i = 0; i < numSteps; ++i)
    sigmas.push_back(std::pow(top + double(i) / double(numSteps - 1) * (bottom - top), rho));
  sigmas.push_back(0);
  return sigmas;
}

}  // namespace aurelo
