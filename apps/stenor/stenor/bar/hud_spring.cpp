/*
 * Evaluates the closed-form step response of an underdamped spring starting at rest, so any moment
 * is computed directly, without stepping through earlier ones.
 */
#include "stenor/bar/hud_spring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace stenor {

double springProgress(double t, double response, double damping) {
  if (t <= 0) return 0;
  const double omega = 2 * std::numbers::pi / std::max(response, 1e-6);
  // Kept below 1 because at 1 `damped` is zero and the division by it fails.
  const double zeta = std::clamp(damping, 0.0, 0.999);
  const double decay = zeta * omega;
  const double damped = omega * std::sqrt(1 - zeta * zeta);
  return 1 - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}

}  // namespace stenor
