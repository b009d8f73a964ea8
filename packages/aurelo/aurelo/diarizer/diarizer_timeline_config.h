#pragma once
// DiarizerTimelineConfig: how a DiarizerTimeline turns per-frame speaker
// activities into segments (slots, frame length, hysteresis thresholds,
// padding, minimum lengths, storage policy), and DiarizerActivityType, the
// unit of a segment's activity value. Plain values; safe to copy and share.

#include <cstdint>
#include <functional>
#include <optional>

namespace aurelo {

enum class DiarizerActivityType { sigmoids, logits };

// Identity for sigmoids; for logits the log-odds of the value clamped to
// [0.000001, 0.999999].
float evaluateActivity(DiarizerActivityType type, float value);
std::function<float(float)> evaluationFunction(DiarizerActivityType type);

// Seconds to whole frames: the 32-bit quotient rounded half away from zero.
// A quotient that is not a number gives 0; one beyond the 64-bit range
// saturates at its end, so a zero frame length cannot crash a caller.
int64_t roundedFrames(float seconds, float frameDurationSeconds);

struct DiarizerTimelineConfig {
  int64_t numSpeakers = 1;
  float frameDurationSeconds = 0.08f;
  float onsetThreshold = 0.5f;   // a silent slot starts above this
  float offsetThreshold = 0.5f;  // a speaking slot stops below this
  int64_t onsetPadFrames = 0;
  int64_t offsetPadFrames = 0;
  int64_t minFramesOn = 0;   // shorter runs are dropped
  int64_t minFramesOff = 0;  // gaps of at most this many frames are bridged
  std::optional<int64_t> maxStoredFrames;  // none keeps every finalized frame
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
  bool storeSegments = true;

  DiarizerTimelineConfig() = default;
  DiarizerTimelineConfig(std::optional<int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                         float onsetThreshold, float offsetThreshold, int64_t onsetPadFrames,
                         int64_t offsetPadFrames, int64_t minFramesOn, int64_t minFramesOff,
                         DiarizerActivityType activityType, std::optional<int64_t> maxStoredFrames,
                         bool storeSegments);
  // The same with the four durations in seconds, converted in the order
  // onset pad, offset pad, minimum on, minimum off.
  static DiarizerTimelineConfig fromSeconds(std::optional<int64_t> numSpeakers,
                                            std::optional<float> frameDurationSeconds, float onsetThreshold,
                                            float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                            float minDurationOn, float minDurationOff,
                                            DiarizerActivityType activityType,
                                            std::optional<int64_t> maxStoredFrames, bool storeSegments);

  static DiarizerTimelineConfig defaultConfig(int64_t numSpeakers, float frameDurationSeconds);
  static const DiarizerTimelineConfig sortformerDefault;

  float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
  float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
  float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
  float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
  void setOnsetPadSeconds(float value) { onsetPadFrames = roundedFrames(value, frameDurationSeconds); }
  void setOffsetPadSeconds(float value) { offsetPadFrames = roundedFrames(value, frameDurationSeconds); }
  void setMinDurationOn(float value) { minFramesOn = roundedFrames(value, frameDurationSeconds); }
  void setMinDurationOff(float value) { minFramesOff = roundedFrames(value, frameDurationSeconds); }
};

}  // namespace aurelo
