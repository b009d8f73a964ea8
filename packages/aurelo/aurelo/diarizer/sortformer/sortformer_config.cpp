/*
 * Turns requested streaming sizes into a consistent configuration and supplies the ready-made
 * ones. The constructor corrects three of the sizes and stores the rest as given; the fields stay
 * public, so a later assignment bypasses those corrections. The presets go through makePreset and
 * the same constructor, and each is built on first use and then shared by reference.
 */
#include "aurelo/diarizer/sortformer/sortformer_config.h"

#include <algorithm>

namespace aurelo::sortformer {

SortformerConfig::SortformerConfig(std::optional<SortformerVariant> modelVariant, SortformerModelPrecision precision,
                                   std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                                   std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                   float silenceThreshold, std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                   float minPosScoresRate, bool debugMode)
    : precision(precision),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate),
      modelVariant_(modelVariant) {
  // Zero and negative lengths become 1. This must come first, because the update period below is
  // bounded by the corrected member, not by the parameter of the same name.
  this->chunkLen = chunkLen >= 2 ? chunkLen : 1;
  // With 3 silence frames per speaker the floor is (3 + 1) * 4 = 16, so a request for 10 becomes
  // 16 and 188 stays.
  this->spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4);
  // The lower bound is applied last and so wins. With fifoLen 40 and chunkLen 6, a request of 100
  // becomes 46 and a request of 2 becomes 6.
  this->spkcacheUpdatePeriod = std::max(this->chunkLen, std::min(fifoLen + this->chunkLen, spkcacheUpdatePeriod));
}

// 8 * 160 / 16000 = 0.08 s. The casts come before the division, which in integers would give 0.
float SortformerConfig::frameDurationSeconds() const {
  return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

// The variant is not compared: fastV2 and fastV2_1 match, while the fast and balanced presets
// share 112 mel frames, (6 + 1 + 7) * 8, but differ in fifoLen, 40 against 188.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

namespace {

// Every preset shares fp16, a left context of 1 and a speaker cache of 188 frames.
SortformerConfig makePreset(SortformerVariant variant, std::int64_t chunkLen, std::int64_t rightContext,
                            std::int64_t fifoLen, std::int64_t updatePeriod) {
  return SortformerConfig(variant, SortformerModelPrecision::fp16, chunkLen, 1, rightContext, fifoLen, 188, updatePeriod);
}

}  // namespace

// A function-local static is initialised once, even with concurrent first calls, so the reference
// can serve as a default argument.
const SortformerConfig& SortformerConfig::defaultConfig() {
  static const SortformerConfig value = makePreset(SortformerVariant::fastV2_1, 6, 7, 40, 31);
  return value;
}
const SortformerConfig& SortformerConfig::fastV2() {
  static const SortformerConfig value = makePreset(SortformerVariant::fastV2, 6, 7, 40, 31);
  return value;
}
const SortformerConfig& SortformerConfig::fastV2_1() {
  static const SortformerConfig value = makePreset(SortformerVariant::fastV2_1, 6, 7, 40, 31);
  return value;
}
const SortformerConfig& SortformerConfig::balancedV2() {
  static const SortformerConfig value = makePreset(SortformerVariant::balancedV2, 6, 7, 188, 144);
  return value;
}
const SortformerConfig& SortformerConfig::balancedV2_1() {
  static const SortformerConfig value = makePreset(SortformerVariant::balancedV2_1, 6, 7, 188, 144);
  return value;
}
const SortformerConfig& SortformerConfig::highContextV2() {
  static const SortformerConfig value = makePreset(SortformerVariant::highContextV2, 340, 40, 40, 340);
  return value;
}
const SortformerConfig& SortformerConfig::highContextV2_1() {
  static const SortformerConfig value = makePreset(SortformerVariant::highContextV2_1, 340, 40, 40, 340);
  return value;
}
const SortformerConfig& SortformerConfig::efficientV2_1() {
  static const SortformerConfig value = makePreset(SortformerVariant::efficientV2_1, 25, 7, 40, 31);
  return value;
}

}  // namespace aurelo::sortformer
