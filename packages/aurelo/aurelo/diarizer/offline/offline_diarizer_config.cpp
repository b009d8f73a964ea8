/*
 * Builds, checks and measures the offline diarizer's settings. A configuration starts from the
 * defaults or from a flat list, may be copied with new speaker counts, and is then checked by
 * validate(), which throws at the first bad value. The window and hop lengths in samples are
 * computed on demand from the segmentation group. The last check and the window length use the
 * same product, so the value checked is the one later truncated.
 */
#include "aurelo/diarizer/offline/offline_diarizer_config.h"

#include <cmath>
#include <limits>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

using foundation::formatDouble;
using foundation::formatFloat;

// The largest threshold: the cosine cut may reach orthogonal unit vectors.
constexpr double kSqrtTwo = 1.4142135623730951;

// Because it never returns, each check in validate() may rely on the earlier ones having passed.
[[noreturn]] void invalid(const std::string& message) { throw OfflineDiarizationError::invalidConfiguration(message); }

// Formed in double, so a huge duration gives a large or infinite value instead of overflowing an
// integer.
double windowProduct(const OfflineDiarizerConfig::Segmentation& s) {
  return s.windowDurationSeconds * static_cast<double>(s.sampleRate);
}

// Truncation toward zero, clamped into the 64-bit range (NaN gives 0), so
// that an unchecked configuration never converts out of range.
int64_t truncated(double value) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // The literal has no exact double and rounds to 2^63, so >= catches the first value that no
  // longer fits.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

OfflineDiarizerConfig OfflineDiarizerConfig::flat(const FlatSettings& s) {
  // Starting from the defaults matters: settings that the flat list lacks, such as re-embedding
  // and speaker counts, keep their default values.
  OfflineDiarizerConfig c;
  c.clustering.threshold = s.clusteringThreshold;
  c.clustering.warmStartFa = s.Fa;
  c.clustering.warmStartFb = s.Fb;
  c.segmentation.windowDurationSeconds = s.windowDuration;
  c.segmentation.sampleRate = s.sampleRate;
  c.segmentation.stepRatio = s.segmentationStepRatio;
  c.embedding.batchSize = s.embeddingBatchSize;
  c.embedding.excludeOverlap = s.embeddingExcludeOverlap;
  c.embedding.skipStrategy = s.embeddingSkipStrategy;
  c.embedding.minSegmentDurationSeconds = s.minSegmentDuration;
  c.postProcessing.minGapDurationSeconds = s.minGapDuration;
  c.postProcessing.exclusiveSegments = s.exclusiveSegments;
  c.segmentation.speechOnsetThreshold = s.speechOnsetThreshold;
  c.segmentation.speechOffsetThreshold = s.speechOffsetThreshold;
  c.segmentation.minDurationOn = s.segmentationMinDurationOn;
  c.segmentation.minDurationOff = s.segmentationMinDurationOff;
  c.vbx.maxIterations = s.maxVBxIterations;
  c.vbx.convergenceTolerance = s.convergenceTolerance;
  c.exportSettings.embeddingsPath = s.embeddingExportPath;
  return c;
}

void OfflineDiarizerConfig::validate() const {
  // Every range check is written so that NaN fails it.
  const double threshold = clustering.threshold;
  if (!(threshold > 0 && threshold <= kSqrtTwo))
    invalid("clustering.threshold must be within (0, sqrt(2)], got " + formatDouble(threshold));
  // One check covers two values, so the message prints both to show which is wrong.
  if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
    invalid("clustering warm-start Fa/Fb must be positive (Fa=" + formatDouble(clustering.warmStartFa) +
            ", Fb=" + formatDouble(clustering.warmStartFb) + ")");
  if (!(segmentation.windowDurationSeconds > 0))
    invalid("segmentation.windowDurationSeconds must be positive, got " +
            formatDouble(segmentation.windowDurationSeconds));
  if (!(segmentation.sampleRate >= 1)) invalid("sampleRate must be positive");
  if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
    invalid("segmentation.stepRatio must be within (0, 1], got " + formatDouble(segmentation.stepRatio));
  // Batch size has its own error case, so these two checks bypass invalid().
  if (!(embedding.batchSize >= 1))
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  if (!(embedding.batchSize <= 32))
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  if (!(vbx.maxIterations >= 1)) invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  if (!(vbx.convergenceTolerance > 0)) invalid("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0)) invalid("embedding.minSegmentDuration must be >= 0");
  if (!(postProcessing.minGapDurationSeconds >= 0)) invalid("minGapDuration must be >= 0");
  if (!(zeroVoteReembed.minDurationSeconds >= 0))
    invalid("zeroVoteReembed.minDurationSeconds must be >= 0, got " + formatDouble(zeroVoteReembed.minDurationSeconds));
  if (!(segmentation.minDurationOn >= 0)) invalid("segmentation.minDurationOn must be >= 0");
  if (!(segmentation.minDurationOff >= 0)) invalid("segmentation.minDurationOff must be >= 0");
  const float onset = segmentation.speechOnsetThreshold;
  if (!(onset >= 0 && onset <= 1)) invalid("speechOnsetThreshold must be within [0, 1], got " + formatFloat(onset));
  const float offset = segmentation.speechOffsetThreshold;
  // The onset is already known to lie in [0, 1], so it can serve as the upper bound here. With the
  // default onset of 0.5, an offset of 0.6 fails.
  if (!(offset >= 0 && offset <= onset))
    invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + formatFloat(offset));
  // An infinite window passes the checks above, yet no window of it can be
  // cut: the window must hold at least one sample and a 64-bit count.
  const double window = windowProduct(segmentation);
  // The upper literal rounds to 2^63 as a double, so whatever passes can be truncated to int64_t
  // without clamping. At the lower end, 1e-5 s at 16000 Hz gives 0.16 samples and fails.
  if (!(window >= 1 && window < 9223372036854775807.0))
    invalid("segmentation window must hold between 1 and 2^63 - 1 samples, got " + formatDouble(window));
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min,
                                                          std::optional<int64_t> max) const {
  OfflineDiarizerConfig copy = *this;
  // An absent argument clears the bound set before; it does not keep it.
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  // Dropped so that an exact count set earlier cannot compete with the new bounds.
  copy.clustering.numSpeakers.reset();
  return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  // Both bounds go for the same reason: a copy made here carries either a count or bounds, not
  // both.
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const { return truncated(windowProduct(segmentation)); }

int64_t OfflineDiarizerConfig::samplesPerStep() const {
  // The ratio applies to the window after truncation, so the hop is a fraction of the whole
  // samples in it: 0.2 × 160000 = 32000.
  const int64_t step = truncated(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
  // A hop of 0 would leave the next window at the same place. A ratio of 1e-6 gives 0.16,
  // truncated to 0 and raised to 1.
  return step < 1 ? 1 : step;
}

}  // namespace aurelo
