#pragma once
// OfflineSortformerConfig: the offline Sortformer model's fixed geometry
// (384 output frames of 80 ms per 30.72 s window, 4 speakers, 128 mel bands
// at 16 kHz) and the two settable choices, the weight format and how many
// output frames consecutive windows share. Plain value.

#include <cstdint>

#include "aurelo/download/family_configs.h"

namespace aurelo::sortformer {

class OfflineSortformerConfig {
 public:
  OfflineSortformerConfig(SortformerModelPrecision precision, std::int64_t overlapOutputFrames)
      : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

  // fp16 weights, 100 output frames (8 s) shared by consecutive windows.
  static OfflineSortformerConfig offlineV2_1() { return {SortformerModelPrecision::fp16, 100}; }

  SortformerModelPrecision precision;
  std::int64_t overlapOutputFrames;

  static constexpr std::int64_t windowOutputFrames = 384;
  static constexpr std::int64_t subsamplingFactor = 8;
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr std::int64_t melFeatures = 128;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melWindow = 400;
  static constexpr std::int64_t melStride = 160;

  static float frameDurationSeconds() {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  static constexpr std::int64_t windowMelFrames() { return windowOutputFrames * subsamplingFactor; }
};

}  // namespace aurelo::sortformer
