/*
 * Converts scores and durations into the units a timeline works in, and builds its configurations.
 * Activity evaluation maps a value to itself or to log-odds, depending on the configured type. The
 * seconds-based builder first creates a configuration with zero frame counts, then passes each
 * duration through the setters, which use the same rounding function and the frame length already
 * stored. The default builder uses equal thresholds of 0.5 with no padding or minimum lengths.
 */
#include "aurelo/diarizer/diarizer_timeline_config.h"

#include <cmath>
#include <limits>

namespace aurelo {

float evaluateActivity(DiarizerActivityType type, float value) {
  if (type == DiarizerActivityType::sigmoids) return value;
  constexpr float kLow = 0.000001f;
  constexpr float kHigh = 0.999999f;
  float p = value;
  // Clamping keeps both p and 1 - p above zero, so inputs of 0 and 1 give finite log-odds. For
  // example, 0.5 gives 0 and 0.6 gives log(1.5), about 0.405. NaN fails both comparisons and stays
  // NaN.
  if (p <= kLow) p = kLow;
  if (p > kHigh) p = kHigh;
  return std::log(p / (1.0f - p));
}

std::function<float(float)> evaluationFunction(DiarizerActivityType type) {
  return [type](float value) { return evaluateActivity(type, value); };
}

int64_t roundedFrames(float seconds, float frameDurationSeconds) {
  const float quotient = std::round(seconds / frameDurationSeconds);
  // A zero duration over a zero frame length ends here as NaN, while a positive duration over zero
  // is infinite and saturates below. An ordinary case is 0.25 s at 0.08 s per frame: 3.125 rounds
  // to 3.
  if (std::isnan(quotient)) return 0;
  // 2^63 is exactly representable as a float; anything at or past it saturates.
  constexpr float kLimit = 9223372036854775808.0f;
  if (quotient >= kLimit) return std::numeric_limits<int64_t>::max();
  // This test is strict because -2^63 itself fits in int64_t, whereas +2^63 does not. Casting a
  // float outside the range would be undefined behaviour.
  if (quotient < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(quotient);
}

DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<int64_t> numSpeakers_,
                                               std::optional<float> frameDurationSeconds_,
                                               float onsetThreshold_, float offsetThreshold_,
                                               int64_t onsetPadFrames_, int64_t offsetPadFrames_,
                                               int64_t minFramesOn_, int64_t minFramesOff_,
                                               DiarizerActivityType activityType_,
                                               std::optional<int64_t> maxStoredFrames_, bool storeSegments_)
    : numSpeakers(numSpeakers_.value_or(1)),
      frameDurationSeconds(frameDurationSeconds_.value_or(0.08f)),
      onsetThreshold(onsetThreshold_),
      offsetThreshold(offsetThreshold_),
      onsetPadFrames(onsetPadFrames_),
      offsetPadFrames(offsetPadFrames_),
      minFramesOn(minFramesOn_),
      minFramesOff(minFramesOff_),
      maxStoredFrames(maxStoredFrames_),
      activityType(activityType_),
      storeSegments(storeSegments_) {}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn,
    float minDurationOff, DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames,
    bool storeSegments) {
  // The frame length must be settled before the setters run, since each divides by it; an absent
  // one has become 0.08 by then.
  DiarizerTimelineConfig config(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0,
                                activityType, maxStoredFrames, storeSegments);
  config.setOnsetPadSeconds(onsetPadSeconds);
  config.setOffsetPadSeconds(offsetPadSeconds);
  config.setMinDurationOn(minDurationOn);
  config.setMinDurationOff(minDurationOff);
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int64_t numSpeakers, float frameDurationSeconds) {
  return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0,
                                DiarizerActivityType::sigmoids, std::nullopt, true);
}

const DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault = DiarizerTimelineConfig::defaultConfig(4, 0.08f);

}  // namespace aurelo
