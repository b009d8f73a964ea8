#pragma once
// SortformerConfig: the full Sortformer streaming configuration shared by the
// model wrapper, the cache update and the diarizers. Sizes of context, cache
// and FIFO count output frames (80 ms each). The download layer keeps its own
// slim configuration for file names; this one carries everything else.
//
// Plain value; safe to copy and share.

#include <cstdint>
#include <optional>

#include "aurelo/download/family_configs.h"

namespace aurelo::sortformer {

using SortformerVariant = aurelo::SortformerVariant;
using SortformerModelPrecision = aurelo::SortformerModelPrecision;

class SortformerConfig {
 public:
  // Applies the corrections: chunkLen at least 1, spkcacheLen room for the
  // reserved silence frames, update period within [chunkLen, fifoLen + chunkLen].
  SortformerConfig(std::optional<SortformerVariant> modelVariant, SortformerModelPrecision precision = SortformerModelPrecision::fp16,
                   std::int64_t chunkLen = 6, std::int64_t chunkLeftContext = 1, std::int64_t chunkRightContext = 7,
                   std::int64_t fifoLen = 40, std::int64_t spkcacheLen = 188, std::int64_t spkcacheUpdatePeriod = 31,
                   float silenceThreshold = 0.2f, std::int64_t spkcacheSilFramesPerSpk = 3,
                   float predScoreThreshold = 0.25f, float scoresBoostLatest = 0.05f, float strongBoostRate = 0.75f,
                   float weakBoostRate = 1.5f, float minPosScoresRate = 0.5f, bool debugMode = false);

  static constexpr std::int64_t numSpeakers = 4;
  static constexpr std::int64_t preEncoderDims = 512;
  static constexpr std::int64_t subsamplingFactor = 8;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melWindow = 400;
  static constexpr std::int64_t melStride = 160;
  static constexpr std::int64_t melFeatures = 128;
  static constexpr std::int64_t maxIndex = 99999;

  const std::optional<SortformerVariant>& modelVariant() const { return modelVariant_; }

  SortformerModelPrecision precision;
  std::int64_t chunkLen = 6;
  std::int64_t chunkLeftContext = 1;
  std::int64_t chunkRightContext = 7;
  std::int64_t fifoLen = 40;
  std::int64_t spkcacheLen = 188;
  std::int64_t spkcacheUpdatePeriod = 31;
  std::int64_t spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;

  float frameDurationSeconds() const;
  std::int64_t chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
  std::int64_t coreFrames() const { return chunkLen * subsamplingFactor; }
  bool isCompatible(const SortformerConfig& other) const;

  static const SortformerConfig& defaultConfig();  // `default` is a keyword
  static const SortformerConfig& fastV2();
  static const SortformerConfig& fastV2_1();
  static const SortformerConfig& balancedV2();
  static const SortformerConfig& balancedV2_1();
  static const SortformerConfig& highContextV2();
  static const SortformerConfig& highContextV2_1();
  static const SortformerConfig& efficientV2_1();

 private:
  std::optional<SortformerVariant> modelVariant_;
};

}  // namespace aurelo::sortformer
