/*
 * Checks the small value types a diarizer timeline is built from: the config, activity scoring,
 * segments, speakers, chunk results and errors. No model or audio is involved, so each expected
 * number can be worked out by hand from the inputs beside it. Several tests push a table of rows
 * through the same checks, with SCOPED_TRACE adding a row's input to the failure message. Most
 * cases use 0.08 s frames, which turns times such as 0.12 s and 0.2 s into half frames and exposes
 * the rounding rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "aurelo/diarizer/diarizer_chunk_result.h"
#include "aurelo/diarizer/diarizer_segment.h"
#include "aurelo/diarizer/diarizer_speaker.h"
#include "aurelo/diarizer/diarizer_timeline_config.h"
#include "aurelo/diarizer/diarizer_timeline_error.h"

namespace aurelo {
namespace {

TEST(DiarizerTimelineConfig, SecondsRoundToFramesHalfAwayFromZero) {
  struct Row {
    float seconds;
    int64_t frames;
  };
  // At 0.08 s per frame, 0.04 is 0.5 frames and 0.2 is 2.5, giving 1 and 3 where rounding halves
  // to even would give 0 and 2. The row of -0.2 gives -3, where rounding halves upward would give
  // -2.
  const Row rows[] = {{0.12f, 2}, {0.04f, 1}, {0.2f, 3}, {-0.2f, -3}, {0.0f, 0}, {0.03f, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
    config.setOnsetPadSeconds(row.seconds);
    config.setOffsetPadSeconds(row.seconds);
    config.setMinDurationOn(row.seconds);
    config.setMinDurationOff(row.seconds);
    EXPECT_EQ(config.onsetPadFrames, row.frames);
    EXPECT_EQ(config.offsetPadFrames, row.frames);
    EXPECT_EQ(config.minFramesOn, row.frames);
    EXPECT_EQ(config.minFramesOff, row.frames);
    // Only the frame count is kept, so a duration reads back rounded: 0.12 s goes in and 2 * 0.08
    // = 0.16 s comes out.
    EXPECT_FLOAT_EQ(config.minDurationOn(), 0.08f * static_cast<float>(row.frames));
  }
}

TEST(DiarizerTimelineConfig, MissingSpeakersAndFrameDurationTakeDefaults) {
  const auto config = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.6f, 0.4f, 0.12f, 0.04f,
                                                          0.2f, 0.0f, DiarizerActivityType::logits, 5, false);
  EXPECT_EQ(config.numSpeakers, 1);
  EXPECT_FLOAT_EQ(config.frameDurationSeconds, 0.08f);
  EXPECT_EQ(config.onsetPadFrames, 2);
  EXPECT_EQ(config.offsetPadFrames, 1);
  EXPECT_EQ(config.minFramesOn, 3);
  EXPECT_EQ(config.minFramesOff, 0);
  EXPECT_EQ(config.maxStoredFrames, 5);
  EXPECT_FALSE(config.storeSegments);

  const auto& sortformer = DiarizerTimelineConfig::sortformerDefault;
  EXPECT_EQ(sortformer.numSpeakers, 4);
  EXPECT_FLOAT_EQ(sortformer.frameDurationSeconds, 0.08f);
  EXPECT_FALSE(sortformer.maxStoredFrames.has_value());
  EXPECT_TRUE(sortformer.storeSegments);
}

TEST(DiarizerTimelineConfig, ZeroFrameDurationDoesNotOverflow) {
  auto config = DiarizerTimelineConfig::defaultConfig(1, 0.0f);
  // 1 / 0 is infinity in float, and converting that to int64_t is undefined in C++, so the setter
  // has to saturate. The NaN from 0 / 0 below has no sign to saturate towards and becomes 0.
  config.setOnsetPadSeconds(1.0f);
  EXPECT_EQ(config.onsetPadFrames, std::numeric_limits<int64_t>::max());
  config.setOnsetPadSeconds(0.0f);  // 0 / 0
  EXPECT_EQ(config.onsetPadFrames, 0);
}

TEST(DiarizerActivityType, LogitsClampBeforeTheLogOdds) {
  struct Row {
    float value;
    float expected;
  };
  // The log odds ln(p / (1 - p)) are infinite at 0 and 1, so inputs are held just inside: -13.816
  // is ln of about 1e-6. The upper limit is 13.802, not 13.816, because 1 - 1e-6 as a float leaves
  // a gap of about 1.013e-6 below 1. The 0.001 tolerance is tight enough to tell the two apart.
  const Row rows[] = {{0.5f, 0.0f}, {1.0f, 13.802f}, {2.0f, 13.802f}, {0.0f, -13.816f}, {-1.0f, -13.816f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_NEAR(evaluateActivity(DiarizerActivityType::logits, row.value), row.expected, 0.001f);
    // Sigmoid values pass through unclamped, even 2.0 and -1.0, so exact equality is right here.
    EXPECT_EQ(evaluationFunction(DiarizerActivityType::sigmoids)(row.value), row.value);
  }
}

TEST(DiarizerSegment, DerivedValuesAndTimeConstruction) {
  const auto segment = DiarizerSegment::fromTimes(2, 0.4f, 0.84f, true, 0.08f, 0.5f);
  EXPECT_EQ(segment.startFrame, 5);
  EXPECT_EQ(segment.endFrame, 11);  // 10.5 rounds up
  EXPECT_EQ(segment.length(), 6);
  EXPECT_FLOAT_EQ(segment.duration(), 0.48f);
  // Times are rebuilt from the rounded frames: 11 * 0.08 = 0.88, not the 0.84 passed in.
  EXPECT_FLOAT_EQ(segment.endTime(), 0.88f);
  EXPECT_EQ(segment.speakerLabel(), "Speaker 2");
  EXPECT_NE(segment.id(), DiarizerSegment(2, 5, 11, true, 0.08f).id());
}

TEST(DiarizerSegment, EqualityAndOrderIgnoreIdAndActivity) {
  const DiarizerSegment a(0, 0, 5, true, 0.08f, 0.1f);
  const DiarizerSegment b(0, 0, 5, false, 0.08f, 0.9f);
  // The finalized flag differs as well as the activity, so neither may take part in equality.
  EXPECT_EQ(a, b);
  struct Row {
    DiarizerSegment left, right;
    bool less;
  };
  // The first row shows that the start frame decides before the end frame: 1 < 2 wins although 5 >
  // 3. The others show that the end frame and the speaker index break ties.
  const Row rows[] = {
      {{0, 1, 5, true, 0.08f}, {0, 2, 3, true, 0.08f}, true},
      {{0, 1, 5, true, 0.08f}, {0, 1, 6, true, 0.08f}, true},
      {{1, 1, 5, true, 0.08f}, {2, 1, 5, true, 0.08f}, true},
      {{2, 1, 5, true, 0.08f}, {1, 1, 5, true, 0.08f}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.left.startFrame);
    EXPECT_EQ(row.left < row.right, row.less);
    EXPECT_EQ(row.right > row.left, row.less);
    EXPECT_EQ(row.left >= row.right, !row.less);
  }
}

TEST(DiarizerSegment, OverlapAndAbsorb) {
  const DiarizerSegment first(0, 0, 5, true, 0.08f, 1.0f);
  // Ends are exclusive, yet segments that merely touch at frame 5 count as overlapping; a gap of
  // one frame doesn't.
  EXPECT_TRUE(first.overlaps(DiarizerSegment(0, 5, 9, true, 0.08f)));
  EXPECT_FALSE(first.overlaps(DiarizerSegment(0, 6, 9, true, 0.08f)));

  DiarizerSegment merged = first;
  merged.absorb(DiarizerSegment(0, 8, 11, true, 0.08f, 0.2f));
  EXPECT_EQ(merged.startFrame, 0);
  EXPECT_EQ(merged.endFrame, 11);
  // Activity is averaged by each segment's own length: (5 + 0.6) / 8 = 0.7. The gap from frame 5
  // to 8 joins the merged span but adds no weight.
  EXPECT_FLOAT_EQ(merged.activity, (1.0f * 5 + 0.2f * 3) / 8);

  DiarizerSegment empty(0, 3, 3, true, 0.08f, 0.7f);
  empty.absorb(DiarizerSegment(0, 4, 4, true, 0.08f, 0.9f));
  // Both lengths are 0, so the weighted mean would be 0 / 0; the result must be 0, not NaN.
  EXPECT_EQ(empty.activity, 0.0f);
  EXPECT_EQ(empty.endFrame, 4);

  // Extending never shrinks: the end stays 11 when given 4. The start may move below zero.
  merged.extendEnd(4);
  merged.extendStart(-2);
  EXPECT_EQ(merged.startFrame, -2);
  EXPECT_EQ(merged.endFrame, 11);
}

TEST(DiarizerSpeaker, ListsCountsAndPops) {
  DiarizerSpeaker speaker("id", 1);
  EXPECT_EQ(speaker.description(), "Speaker 1");
  EXPECT_FALSE(speaker.lastSegment().has_value());
  speaker.append(DiarizerSegment(1, 0, 4, true, 0.08f));
  speaker.append(DiarizerSegment(1, 6, 8, true, 0.08f));
  EXPECT_EQ(speaker.popLast()->startFrame, 6);  // finalized only: pops from there
  // The segment's own flag picks the list, so this one becomes tentative. The totals below span
  // both lists: 4 + 2 = 6 speech frames, of which 2 * 0.08 = 0.16 s is tentative.
  speaker.append(DiarizerSegment(1, 6, 8, false, 0.08f));
  EXPECT_EQ(speaker.segmentCount(), 2);
  EXPECT_EQ(speaker.numSpeechFrames(), 6);
  EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 0.16f);
  EXPECT_EQ(speaker.lastSegment()->startFrame, 6);

  EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }).has_value());
  EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
  // The predicate must run before anything is removed, so that a throw leaves both segments in
  // place.
  EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(speaker.segmentCount(), 2);

  speaker.finalize();
  const auto finalized = speaker.finalizedSegments();
  ASSERT_EQ(finalized.size(), 2u);
  EXPECT_FALSE(finalized[1].isFinalized);  // flags are kept as they were
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
  EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 6; })->endFrame, 8);
  EXPECT_EQ(speaker.finalizedSegmentCount(), 1);
}

TEST(DiarizerSpeaker, SnapshotRollbackAndCopy) {
  DiarizerSpeaker speaker("id", 0, "Ada");
  // appendTentative ignores the segment's finalized flag: it is true here, yet the segment counts
  // as tentative.
  speaker.appendTentative(DiarizerSegment(0, 1, 2, true, 0.08f));
  const auto snapshot = speaker.takeSnapshot();
  speaker.rename("Grace");
  speaker.reassign(3);
  speaker.reset();
  // With true the current name survives while index and segments return to the snapshot; with
  // false the name goes back as well.
  speaker.rollback(snapshot, true);
  EXPECT_EQ(speaker.name, "Grace");
  EXPECT_EQ(speaker.index, 0);
  EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
  speaker.rollback(snapshot, false);
  EXPECT_EQ(speaker.description(), "Ada");

  const DiarizerSpeaker copy(snapshot);
  EXPECT_NE(copy.id(), speaker.id());
  EXPECT_EQ(copy.tentativeSegmentCount(), 1);
  speaker.clearTentative(false);
  EXPECT_FALSE(speaker.hasSegments());
}

TEST(DiarizerChunkResult, ProbabilitiesOutsideTheChunkAreZero) {
  const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
  EXPECT_EQ(chunk.tentativeStartFrame(), 12);
  struct Row {
    int64_t speaker, frame;
    float finalized, tentative;
  };
  // Values are laid out frame by frame, at frame * speakers + speaker: speaker 1 of frame 1 is 1 *
  // 2 + 1 = 3, hence 0.4. Frames count from the start of each block, so tentative frame 0 is
  // timeline frame 12.
  const Row rows[] = {{1, 1, 0.4f, 0.0f}, {0, 0, 0.1f, 0.5f}, {1, 0, 0.2f, 0.6f}, {5, 0, 0.0f, 0.0f},
                      {0, 2, 0.0f, 0.0f}, {-1, 0, 0.0f, 0.0f}, {0, -1, 0.0f, 0.0f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.speaker << "," << row.frame);
    EXPECT_EQ(chunk.probability(row.speaker, row.frame, 2), row.finalized);
    EXPECT_EQ(chunk.tentativeProbability(row.speaker, row.frame, 2), row.tentative);
  }
  EXPECT_EQ(chunk.probability(5, 0, 4), 0.0f);
}

TEST(DiarizerTimelineError, DescriptionsNameCountAndSpeakers) {
  // Seven values can't be split into whole frames of four speakers; the message must carry both
  // numbers.
  EXPECT_EQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).description(),
            "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
  EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).description(),
            "The number of tentative predictions (3) isn't a multiple of the speaker count (2).");
  EXPECT_EQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).code(), 0);
  EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).code(), 1);
  EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).domain(), "Aurelo.DiarizerTimelineError");
  EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).count(), 3);
}

}  // namespace
}  // namespace aurelo
