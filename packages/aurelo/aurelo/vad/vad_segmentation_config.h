#pragma once
// VadSegmentationConfig: how per-chunk speech probabilities become speech
// segments (and streaming speech events): hysteresis thresholds, minimum
// speech and silence, the longest speech before a split, and padding.
//
// A configuration is checked when it is made and an out-of-range one is
// refused there (std::invalid_argument naming the field), so every
// configuration that exists can be trusted. Immutable value; safe to share.
//
//   VadSegmentationConfig config({.minSilenceDuration = 0.5, .speechPadding = 0.2});
//
// VadSegment: one speech range of the audio in seconds.

#include <cstdint>
#include <limits>
#include <optional>

namespace aurelo {

class VadSegmentationConfig {
 public:
  struct Fields {
    double minSpeechDuration = 0.15;   // seconds; shortest speech kept
    double minSilenceDuration = 0.75;  // seconds; silence needed to close speech
    // Seconds; longest speech before it is split (infinity: no limit).
    double maxSpeechDuration = 14.0;
    double speechPadding = 0.1;  // seconds added before and after each segment
    // A silence is a preferred split point when its lowest probability is at most this.
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;  // explicit silence threshold
    // Distance of the derived silence threshold below the speech threshold.
    float negativeThresholdOffset = 0.15f;
    // Seconds; a silence inside speech is a split candidate only when longer.
    double minSilenceAtMaxSpeech = 0.098;
    // With no qualifying candidate: split at the longest (true) or the last (false).
    bool useMaxPossibleSilenceAtMaxSpeech = true;
  };

  // The defaults.
  VadSegmentationConfig() = default;
  // Throws std::invalid_argument naming the first field out of range.
  explicit VadSegmentationConfig(const Fields& fields);

  static VadSegmentationConfig defaultConfig() { return {}; }

  double minSpeechDuration() const { return fields_.minSpeechDuration; }
  double minSilenceDuration() const { return fields_.minSilenceDuration; }
  double maxSpeechDuration() const { return fields_.maxSpeechDuration; }
  double speechPadding() const { return fields_.speechPadding; }
  float silenceThresholdForSplit() const { return fields_.silenceThresholdForSplit; }
  const std::optional<float>& negativeThreshold() const { return fields_.negativeThreshold; }
  float negativeThresholdOffset() const { return fields_.negativeThresholdOffset; }
  double minSilenceAtMaxSpeech() const { return fields_.minSilenceAtMaxSpeech; }
  bool useMaxPossibleSilenceAtMaxSpeech() const { return fields_.useMaxPossibleSilenceAtMaxSpeech; }
  const Fields& fields() const { return fields_; }

  // The explicit negative threshold, else baseThreshold minus the offset,
  // never below 0.01.
  float effectiveNegativeThreshold(float baseThreshold) const;
  // The speech threshold: `defaultThreshold` without an explicit negative
  // threshold, else that threshold plus the offset, at most 1.
  float speechThreshold(float defaultThreshold) const;

 private:
  Fields fields_;
};

struct VadSegment {
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  // The time times the rate, truncated.
  int64_t startSample(int sampleRate) const { return static_cast<int64_t>(startTime * sampleRate); }
  int64_t endSample(int sampleRate) const { return static_cast<int64_t>(endTime * sampleRate); }
  int64_t sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

  bool operator==(const VadSegment&) const = default;
};

}  // namespace aurelo
