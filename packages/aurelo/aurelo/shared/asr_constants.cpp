/*
 * Converts between durations, samples and encoder frames.
 */
#include "aurelo/shared/asr_constants.h"

#include <cmath>

namespace aurelo {

// Dividing as double keeps the fraction for ceil: 1281 samples give 2 frames.
int ASRConstants::calculateEncoderFrames(int samples) {
  return static_cast<int>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

int ASRConstants::minimumRequiredSamples(int sampleRate) {
  return static_cast<int>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

}  // namespace aurelo
