/*
 * Builds the log-mel front end from fixed settings; std::ldexp(1.0f, -24) gives exactly 2^-24,
 * about 5.96e-8.
 */
#include "aurelo/diarizer/sortformer/sortformer_mel_spectrogram.h"

#include <cmath>

namespace aurelo::sortformer {

AudioMelSpectrogram sortformerMelSpectrogram() {
  return AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24), LogFloorMode::additive, false);
}

}  // namespace aurelo::sortformer
