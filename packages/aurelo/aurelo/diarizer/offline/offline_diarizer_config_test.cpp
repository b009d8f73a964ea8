/*
 * Checks the offline diarizer's configuration: its defaults, its validation, the sample counts
 * derived from it and the ways to build or change it. Validation is driven by tables of small
 * edits, each applied to a fresh default configuration, so a failure can come only from that edit.
 * Failing edits are compared by error case and full text, and edits at the edge of a range must
 * pass. The remaining tests write through one route, such as the flat list or an accessor, and
 * mostly read the nested fields back.
 */
#include "aurelo/diarizer/offline/offline_diarizer_config.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "aurelo/diarizer/offline/offline_diarization_error.h"

namespace aurelo {
namespace {

using Case = OfflineDiarizationError::Case;
// Comparisons with NaN are false, so it would slip past a check written as "reject if below the
// limit".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OfflineDiarizerConfig, DefaultsValidateAndGiveTenSecondWindowsTwoSecondsApart) {
  const auto config = OfflineDiarizerConfig::defaultConfig();
  // The defaults must pass, since the tables below start from them and expect an error only from
  // their own edit.
  EXPECT_NO_THROW(config.validate());
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  // A fifth of the window, 0.2 × 160000, which at 16000 Hz is two seconds.
  EXPECT_EQ(config.samplesPerStep(), 32000);
  EXPECT_EQ(config.clustering.threshold, 0.6);
  EXPECT_EQ(config.embedding.batchSize, 32);
  EXPECT_EQ(config.vbx.maxIterations, 20);
  EXPECT_FALSE(config.zeroVoteReembed.enabled);
  // The duration has a value even while re-embedding is off, and validate() checks it regardless
  // of the switch.
  EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
  EXPECT_FALSE(config.exportSettings.embeddingsPath);
  EXPECT_FALSE(config.exposeChunkEmbeddings);
}

// The full text is compared, so a change of wording, number format or check order in validate()
// shows up here.
TEST(OfflineDiarizerConfig, ValidateReportsTheFirstFailingCheckWithItsText) {
  struct Row {
    const char* name;
    // A std::function lets lambdas of different types share one array; each edits the
    // configuration in place.
    std::function<void(OfflineDiarizerConfig&)> change;
    Case errorCase;
    const char* description;
  };
  // Most rows break one value. The row "threshold before batch size" breaks two and expects the
  // threshold's error, because that check runs first. "Offset above onset" sets 0.6, a valid
  // fraction in itself, against the default onset of 0.5. An infinite window is positive and so
  // passes the first window check; only the final sample count rejects it. The last row gives 1e-5
  // × 16000 = 0.16 samples, a positive duration that still holds no whole sample.
  const Row rows[] = {
      {"threshold 0", [](auto& c) { c.clustering.threshold = 0; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"threshold NaN", [](auto& c) { c.clustering.threshold = kNaN; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
      {"threshold before batch size", [](auto& c) { c.clustering.threshold = 2.0; c.embedding.batchSize = 0; },
       Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 2.0"},
      {"Fb negative", [](auto& c) { c.clustering.warmStartFb = -0.1; }, Case::invalidConfiguration,
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=-0.1)"},
      {"window negative", [](auto& c) { c.segmentation.windowDurationSeconds = -1.5; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.5"},
      {"sample rate", [](auto& c) { c.segmentation.sampleRate = 0; }, Case::invalidConfiguration,
       "Invalid configuration: sampleRate must be positive"},
      {"step 0", [](auto& c) { c.segmentation.stepRatio = 0; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
      {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {"batch negative", [](auto& c) { c.embedding.batchSize = -4; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"iterations", [](auto& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {"tolerance", [](auto& c) { c.vbx.convergenceTolerance = 0; }, Case::invalidConfiguration,
       "Invalid configuration: convergenceTolerance must be positive"},
      {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1; }, Case::invalidConfiguration,
       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {"gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = kNaN; }, Case::invalidConfiguration,
       "Invalid configuration: minGapDuration must be >= 0"},
      {"re-embed", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.25; }, Case::invalidConfiguration,
       "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.25"},
      {"duration on", [](auto& c) { c.segmentation.minDurationOn = -1; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {"duration off", [](auto& c) { c.segmentation.minDurationOff = -1; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {"onset", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Case::invalidConfiguration,
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Case::invalidConfiguration,
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {"infinite window", [](auto& c) { c.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity(); },
       Case::invalidConfiguration,
       "Invalid configuration: segmentation window must hold between 1 and 2^63 - 1 samples, got inf"},
      {"window under one sample", [](auto& c) { c.segmentation.windowDurationSeconds = 1e-5; },
       Case::invalidConfiguration,
       "Invalid configuration: segmentation window must hold between 1 and 2^63 - 1 samples, got 0.16"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure, since all rows share the same assertions.
    SCOPED_TRACE(row.name);
    // Made anew for each row, so that one bad value does not carry over and hide the next row's
    // error.
    auto config = OfflineDiarizerConfig::defaultConfig();
    row.change(config);
    // Caught by hand because both the case and the text are read from the exception.
    try {
      config.validate();
      // Reached only when validate() returns; without it, a row whose check had been lost would
      // pass unnoticed.
      ADD_FAILURE() << "validate() passed";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), row.errorCase);
      EXPECT_EQ(e.description(), row.description);
    }
  }
}

TEST(OfflineDiarizerConfig, BoundaryValuesPass) {
  // These are the values at which a range still holds: threshold at the square root of two, a hop
  // as long as the window, batch sizes at both ends, and offset equal to onset. They fail if an
  // inclusive comparison becomes strict. The last edit sets a minimum of 7 above a maximum of 2,
  // which passes because validate() does not look at speaker counts.
  const std::function<void(OfflineDiarizerConfig&)> changes[] = {
      [](auto& c) { c.clustering.threshold = 1.4142135623730951; },
      [](auto& c) { c.segmentation.stepRatio = 1; },
      [](auto& c) { c.embedding.batchSize = 32; },
      [](auto& c) { c.embedding.batchSize = 1; },
      [](auto& c) { c.segmentation.speechOffsetThreshold = c.segmentation.speechOnsetThreshold; },
      [](auto& c) { c.clustering.minSpeakers = 7; c.clustering.maxSpeakers = 2; },  // settled by the constraints
  };
  for (const auto& change : changes) {
    // A fresh copy tests each edge value on its own.
    auto config = OfflineDiarizerConfig::defaultConfig();
    change(config);
    EXPECT_NO_THROW(config.validate());
  }
}

TEST(OfflineDiarizerConfig, DerivedSampleCounts) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.segmentation.stepRatio = 1e-6;  // 0.16 samples: raised to one
  EXPECT_EQ(config.samplesPerStep(), 1);
  config.segmentation.windowDurationSeconds = 2.5;
  config.segmentation.sampleRate = 8000;
  // 0.3 has no exact double, but its product with 20000 rounds to exactly 6000, so truncation does
  // not lose a sample here.
  config.segmentation.stepRatio = 0.3;
  EXPECT_EQ(config.samplesPerWindow(), 20000);
  EXPECT_EQ(config.samplesPerStep(), 6000);
  // An unchecked configuration still forms its counts without overflow.
  config.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
  // Infinity times 8000 is still infinite and is clamped to the largest count; casting it directly
  // would be undefined.
  EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<int64_t>::max());
}

TEST(OfflineDiarizerConfig, SpeakerCountsReplaceEachOther) {
  // Two arguments set bounds and one sets an exact count, so the number of arguments picks the
  // overload.
  auto config = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
  const auto exact = config.withSpeakers(3);
  // Comparing the optional with a plain number also fails when it is empty, so presence needs no
  // check of its own.
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers);
  EXPECT_FALSE(exact.clustering.maxSpeakers);
  // The way back: starting from an exact count, setting a minimum alone must remove that count and
  // leave the maximum open.
  const auto bounded = exact.withSpeakers(2, std::nullopt);
  EXPECT_EQ(bounded.clustering.minSpeakers, 2);
  EXPECT_FALSE(bounded.clustering.maxSpeakers);
  EXPECT_FALSE(bounded.clustering.numSpeakers);
  // The groups that hold no speaker counts come through both copies unchanged.
  EXPECT_EQ(bounded.segmentation, config.segmentation);
}

TEST(OfflineDiarizerConfig, FlatSettingsLandInTheirGroupsAndReembeddingStaysOff) {
  // Each value differs from its default, so a setting that flat() failed to copy would show as the
  // old default. Designated initialisers must follow the order in which FlatSettings declares its
  // members, so reordering the struct breaks this call.
  const auto config = OfflineDiarizerConfig::flat({.clusteringThreshold = 0.7,
                                                   .Fa = 0.1,
                                                   .Fb = 0.9,
                                                   .windowDuration = 5,
                                                   .sampleRate = 8000,
                                                   .segmentationStepRatio = 0.5,
                                                   .embeddingBatchSize = 8,
                                                   .embeddingExcludeOverlap = false,
                                                   .embeddingSkipStrategy =
                                                       OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f),
                                                   .minSegmentDuration = 0.5,
                                                   .minGapDuration = 0.2,
                                                   .exclusiveSegments = false,
                                                   .speechOnsetThreshold = 0.6f,
                                                   .speechOffsetThreshold = 0.4f,
                                                   .segmentationMinDurationOn = 0.1,
                                                   .segmentationMinDurationOff = 0.05,
                                                   .maxVBxIterations = 5,
                                                   .convergenceTolerance = 0.01,
                                                   .embeddingExportPath = "/tmp/e.json"});
  EXPECT_EQ(config.clustering.threshold, 0.7);
  // Read through an accessor on a const object, which also exercises the const overload, as
  // sampleRate() and minSegmentDuration() do below.
  EXPECT_EQ(config.Fa(), 0.1);
  EXPECT_EQ(config.clustering.warmStartFb, 0.9);
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 5);
  EXPECT_EQ(config.sampleRate(), 8000);
  EXPECT_EQ(config.segmentation.stepRatio, 0.5);
  EXPECT_EQ(config.embedding.batchSize, 8);
  EXPECT_FALSE(config.embedding.excludeOverlap);
  EXPECT_EQ(config.embedding.skipStrategy.kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity);
  EXPECT_EQ(config.minSegmentDuration(), 0.5);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
  EXPECT_FALSE(config.postProcessing.exclusiveSegments);
  // The f suffix matters: 0.6f widened to double is not equal to 0.6, so a double literal would
  // fail.
  EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
  EXPECT_EQ(config.segmentation.minDurationOn, 0.1);
  EXPECT_EQ(config.segmentation.minDurationOff, 0.05);
  EXPECT_EQ(config.vbx.maxIterations, 5);
  EXPECT_EQ(config.vbx.convergenceTolerance, 0.01);
  EXPECT_EQ(config.exportSettings.embeddingsPath, "/tmp/e.json");
  // Comparing the whole group covers both the switch and its duration.
  EXPECT_EQ(config.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
  // Tests presence, not value: a stored count of 0 would still count as set.
  EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers);
  EXPECT_FALSE(config.exposeChunkEmbeddings);
}

TEST(OfflineDiarizerConfig, FlatAccessorsWriteTheNestedFields) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  // On a non-const object the accessor returns a reference, so assigning to the call changes the
  // configuration itself.
  config.clusteringThreshold() = 0.5;
  config.maxVBxIterations() = 3;
  // The reference is to the optional, so assigning a string fills it where it was empty.
  config.embeddingExportPath() = "out.json";
  config.exclusiveSegments() = false;
  // Reads the nested fields directly, since reading back through the same accessor would not
  // reveal one bound to the wrong field.
  EXPECT_EQ(config.clustering.threshold, 0.5);
  EXPECT_EQ(config.vbx.maxIterations, 3);
  EXPECT_EQ(config.exportSettings.embeddingsPath, "out.json");
  EXPECT_FALSE(config.postProcessing.exclusiveSegments);
}

}  // namespace
}  // namespace aurelo
