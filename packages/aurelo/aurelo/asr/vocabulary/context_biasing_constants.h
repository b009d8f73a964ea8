#pragma once
// ContextBiasingConstants: the numbers that tune custom-vocabulary boosting,
// plus five environment overrides for experiments. The overrides are read
// from the process environment on every access.

#include <cstdint>
#include <optional>

namespace aurelo {

// Rescorer settings that depend on the vocabulary's size.
struct VocabSizeConfig {
  float minSimilarity = 0;
  float cbw = 0;
  friend bool operator==(const VocabSizeConfig&, const VocabSizeConfig&) = default;
};

struct ContextBiasingConstants {
  ContextBiasingConstants() = delete;

  static constexpr int wildcardTokenId = -1;
  static constexpr int defaultBlankId = 1024;
  static constexpr float defaultMinSpotterScore = -15.0f;
  static constexpr float defaultMinVocabCtcScore = -12.0f;
  static constexpr float ctcTemperature = 1.0f;
  static constexpr float blankBias = 0.0f;
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  static constexpr float lengthRatioThreshold = 0.75f;
  static constexpr float shortWordSimilarity = 0.8f;
  static constexpr float stopwordSpanSimilarity = 0.85f;
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultAlpha = 0.5f;
  static constexpr double defaultMarginSeconds = 0.1;
  static constexpr int largeVocabThreshold = 10;
  static constexpr int extraLargeVocabThreshold = 100;
  static constexpr int baselineTokenCountForThreshold = 3;
  static constexpr float thresholdRelaxationPerToken = 1.0f;
  static constexpr int defaultReferenceTokenCount = 3;
  static constexpr bool defaultUseAdaptiveThresholds = true;
  static constexpr int shortWordMaxLength = 4;
  static constexpr bool useBkTree = false;
  static constexpr int bkTreeMaxDistance = 3;

  // AURELO_CBW_TAPER_PIVOT, else 1.
  static std::int64_t defaultShortTermCbwTaperPivot();
  // AURELO_CBW_TAPER_EXP, else 2.0.
  static float defaultShortTermCbwTaperExponent();
  // AURELO_SPOTTER_MIN_SIM, else 0.0.
  static float defaultSpotterRescueMinSimilarity();
  // AURELO_SPOTTER_MIN_SIM_MULTI, else 0.0.
  static float defaultSpotterRescueMultiWordMinSimilarity();
  // AURELO_SPOTTER_RESCUE, else true.
  static bool defaultSpotterRescueEnabled();

  // minSimilarity 0.50 up to 10 terms, 0.55 up to 100, 0.60 above; cbw 4.5.
  static VocabSizeConfig rescorerConfig(std::int64_t forVocabSize);

  // Environment readers; absent when the variable is unset or does not parse.
  // No range check: callers use what was written.
  static std::optional<std::int64_t> envInt(const char* name);
  static std::optional<float> envFloat(const char* name);
  static std::optional<bool> envBool(const char* name);
};

}  // namespace aurelo
