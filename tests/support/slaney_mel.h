#pragma once
// The Slaney mel scale (linear to 1 kHz, logarithmic above), written out for
// the test models and sounds so they do not lean on the front ends they check.

#include <cmath>

namespace support {

inline constexpr double kSlaneyHzPerMel = 200.0 / 3.0;
inline constexpr double kSlaneyBreakMel = 15.0;

inline double slaneyLogStep() { return std::log(6.4) / 27.0; }

inline double slaneyHzToMel(double hz) {
  return hz < 1000 ? hz / kSlaneyHzPerMel : kSlaneyBreakMel + std::log(hz / 1000) / slaneyLogStep();
}

inline double slaneyMelToHz(double mel) {
  return mel < kSlaneyBreakMel ? mel * kSlaneyHzPerMel : 1000 * std::exp((mel - kSlaneyBreakMel) * slaneyLogStep());
}

// The centre of band `band` of `bands` triangular bands spread evenly in mel
// between 0 Hz and `topHz`.
inline double slaneyBandCentreHz(int band, int bands, double topHz) {
  return slaneyMelToHz(slaneyHzToMel(topHz) * (band + 1) / (bands + 1));
}

}  // namespace support
