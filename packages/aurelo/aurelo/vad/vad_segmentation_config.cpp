/*
 * Refuses out-of-range segmentation fields at construction and derives the two thresholds that
 * separate speech from silence. Without an explicit negative threshold the silence threshold is
 * taken down from the speech one; with it, the speech threshold is built up from the negative one
 * instead. The streaming code asks for the speech threshold first and passes it on as the base of
 * the silence threshold.
 */
#include "aurelo/vad/vad_segmentation_config.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "foundation/numbers.h"

namespace aurelo {
namespace {

// NaN fails every one of these comparisons, so it is refused too.
void require(bool holds, const char* field, double value, const char* range) {
  if (!holds)
    throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " must be " + range +
                                ", not " + foundation::formatDouble(value));
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(const Fields& fields) : fields_(fields) {
  require(fields.silenceThresholdForSplit >= 0 && fields.silenceThresholdForSplit <= 1,
          "silenceThresholdForSplit", fields.silenceThresholdForSplit, "in [0, 1]");
  require(fields.minSpeechDuration >= 0, "minSpeechDuration", fields.minSpeechDuration, "at least 0");
  require(fields.minSilenceDuration >= 0, "minSilenceDuration", fields.minSilenceDuration, "at least 0");
  require(fields.speechPadding >= 0, "speechPadding", fields.speechPadding, "at least 0");
  require(fields.negativeThresholdOffset >= 0, "negativeThresholdOffset", fields.negativeThresholdOffset,
          "at least 0");
  require(fields.minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech", fields.minSilenceAtMaxSpeech,
          "at least 0");
  // Zero is refused here, unlike for the other durations, while infinity passes and means no
  // limit.
  require(fields.maxSpeechDuration > 0, "maxSpeechDuration", fields.maxSpeechDuration, "greater than 0");
  if (fields.negativeThreshold)
    require(*fields.negativeThreshold >= 0 && *fields.negativeThreshold <= 1, "negativeThreshold",
            *fields.negativeThreshold, "absent or in [0, 1]");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (fields_.negativeThreshold) return *fields_.negativeThreshold;
  // The floor keeps silence detectable: base 0.1 less offset 0.15 is -0.05, and no probability
  // lies below that.
  return std::max(baseThreshold - fields_.negativeThresholdOffset, 0.01f);
}

float VadSegmentationConfig::speechThreshold(float defaultThreshold) const {
  if (!fields_.negativeThreshold) return defaultThreshold;
  // With 0.4 and the default offset speech starts at 0.55; the cap keeps the threshold reachable
  // by a probability of 1.
  return std::min(*fields_.negativeThreshold + fields_.negativeThresholdOffset, 1.0f);
}

}  // namespace aurelo
