/*
 * Exercises the timeline through its public operations: feeding predictions, finalizing,
 * resetting, rolling back and changing speakers. Most tests feed small hand-made activity arrays
 * and compare the returned segments with expected spans, then look at the stored frames or the
 * speaker objects. Two helpers carry the common parts, a one-slot configuration and a span
 * comparison. Several tests depend on state carried from one call to the next, so the order of
 * their calls is part of what they check.
 */
#include "aurelo/diarizer/diarizer_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "aurelo/diarizer/diarizer_timeline_error.h"

namespace aurelo {
namespace {

// An expected segment. The end is exclusive, so start 1 and end 3 cover frames 1 and 2, and
// activity is the mean over the frames that counted as speech.
struct Span {
  int64_t speaker, start, end;
  float activity;
};

// Both thresholds stay at 0.5, so a run starts above 0.5 and stops below it; a value of exactly
// 0.5 changes nothing in either state.
DiarizerTimelineConfig oneSlot(int64_t padOn = 0, int64_t padOff = 0, int64_t minOn = 0, int64_t minOff = 0) {
  auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
  config.onsetPadFrames = padOn;
  config.offsetPadFrames = padOff;
  config.minFramesOn = minOn;
  config.minFramesOff = minOff;
  return config;
}

void expectSpans(const std::vector<DiarizerSegment>& actual, const std::vector<Span>& expected, bool finalized) {
  // The sizes must match before the loop indexes both lists. A failed ASSERT leaves only this
  // helper, so the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].speakerIndex, expected[i].speaker);
    EXPECT_EQ(actual[i].startFrame, expected[i].start);
    EXPECT_EQ(actual[i].endFrame, expected[i].end);
    EXPECT_NEAR(actual[i].activity, expected[i].activity, 1e-5f);
    EXPECT_EQ(actual[i].isFinalized, finalized);
  }
}

TEST(DiarizerTimeline, OneChunkBecomesFinalizedAndTentativeSegments) {
  // Each row feeds one chunk to a fresh timeline and lists the spans expected as final and as
  // tentative.
  struct Row {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<float> finalized, tentative;
    std::vector<Span> finalSpans, tentativeSpans;
  };
  // In the bridged row, runs [1, 3) and [5, 7) lie two frames apart and merge into [1, 7); the
  // silent frames do not count, so the mean is (0.6 + 0.6 + 0.8 + 0.8) / 4 = 0.7. In the padding
  // row, speech in [5, 9) becomes [5 - 2, 9 + 1) = [3, 10). The row that continues into tentative
  // frames averages 0.7 and 0.9 across the boundary to get 0.8.
  const std::vector<Row> rows = {
      {"closed run", oneSlot(), {0.2f, 0.7f, 0.8f, 0.3f}, {}, {{0, 1, 3, 0.75f}}, {}},
      {"open run trails", oneSlot(), {0.2f, 0.7f, 0.8f}, {}, {}, {{0, 1, 3, 0.75f}}},
      {"open run continues into tentative frames", oneSlot(), {0.2f, 0.7f}, {0.9f, 0.1f}, {}, {{0, 1, 3, 0.8f}}},
      {"equal to onset does not start", oneSlot(), {0.5f, 0.5f, 0.2f}, {}, {}, {}},
      {"equal to offset keeps going", oneSlot(), {0.6f, 0.5f, 0.2f}, {}, {{0, 0, 2, 0.55f}}, {}},
      {"NaN ends a run and never starts one", oneSlot(), {0.9f, NAN, NAN, 0.2f}, {}, {{0, 0, 1, 0.9f}}, {}},
      {"gap of two bridged", oneSlot(0, 0, 0, 2), {0, .6f, .6f, 0, 0, .8f, .8f, 0, 0, 0}, {}, {{0, 1, 7, 0.7f}}, {}},
      {"gap of two kept with G 1", oneSlot(0, 0, 0, 1), {0, .6f, .6f, 0, 0, .8f, .8f, 0, 0, 0}, {},
       {{0, 1, 3, 0.6f}, {0, 5, 7, 0.8f}}, {}},
      {"pending below horizon waits", oneSlot(0, 0, 0, 1), {0.7f, 0.3f}, {}, {}, {{0, 0, 1, 0.7f}}},
      {"too short is dropped", oneSlot(0, 0, 3, 0), {0, 0.9f, 0.9f, 0, 0, 0}, {}, {}, {}},
      {"padding", oneSlot(2, 1, 0, 0), {0, 0, 0, 0, 0, .9f, .9f, .9f, .9f, 0, 0, 0, 0, 0, 0}, {},
       {{0, 3, 10, 0.9f}}, {}},
      {"padded start may be negative", oneSlot(2, 0, 0, 0), {0.9f, 0, 0, 0, 0}, {}, {{0, -2, 1, 0.9f}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DiarizerTimeline timeline(row.config);
    const auto update = timeline.addPredictions(row.finalized, row.tentative);
    expectSpans(update.finalizedSegments, row.finalSpans, true);
    expectSpans(update.tentativeSegments, row.tentativeSpans, false);
    EXPECT_EQ(timeline.numFinalizedFrames(), static_cast<int64_t>(row.finalized.size()));
    EXPECT_EQ(update.chunkResult.startFrame, 0);
  }
}

TEST(DiarizerTimeline, PendingSegmentBecomesFinalOnceTheHorizonPasses) {
  DiarizerTimeline timeline(oneSlot(0, 0, 0, 1));
  // The run ends at frame 1, but speech starting at frame 2 would leave a gap of only one frame
  // and be bridged. The segment therefore cannot be final yet.
  timeline.addPredictions({0.7f, 0.3f}, {});
  const auto update = timeline.addPredictions({0.2f, 0.2f}, {});
  expectSpans(update.finalizedSegments, {{0, 0, 1, 0.7f}}, true);
  EXPECT_TRUE(update.tentativeSegments.empty());
  // Frame numbers carry on across chunks, so the second one starts after the two frames already
  // finalized.
  EXPECT_EQ(update.chunkResult.startFrame, 2);
  const auto speaker = timeline.speakers().at(0);
  EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
  EXPECT_EQ(speaker->tentativeSegmentCount(), 0);  // the tentative copy was replaced
}

TEST(DiarizerTimeline, ShortRunThatJoinedAPendingSegmentLeavesItPending) {
  DiarizerTimeline timeline(oneSlot(0, 0, 3, 2));
  // A 4-frame run ends at 5 and waits; a 1-frame run at 6 joins it but is too
  // short, so the segment keeps its end and its activity.
  const auto update = timeline.addPredictions({0, 0.9f, 0.9f, 0.9f, 0.9f, 0, 0.6f, 0}, {});
  // Eight frames reach past 5 plus the bridging gap of 2, so the segment becomes final within the
  // same call. Had the 0.6 frame counted, the mean would be (3.6 + 0.6) / 5 = 0.84.
  expectSpans(update.finalizedSegments, {{0, 1, 5, 0.9f}}, true);
  EXPECT_TRUE(update.tentativeSegments.empty());
}

TEST(DiarizerTimeline, TentativeTailIsRecomputedFromTheLastFinalizedState) {
  DiarizerTimeline timeline(oneSlot());
  auto update = timeline.addPredictions({0.2f}, {0.9f, 0.9f, 0.1f});
  expectSpans(update.tentativeSegments, {{0, 1, 3, 0.9f}}, false);
  // Frame 1 was tentative speech and is now finalized as silence. The new tail holds only frame 2,
  // which makes three frames in total, not six.
  update = timeline.addPredictions({0.2f}, {0.1f});  // the tentative speech did not happen
  EXPECT_TRUE(update.tentativeSegments.empty());
  EXPECT_FALSE(timeline.hasSegments());
  EXPECT_EQ(timeline.numFrames(), 3);
}

TEST(DiarizerTimeline, SlotsAreScannedInOrder) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  // The values are three frames of two slots each: slot 0 speaks in frame 0, slot 1 in frame 1,
  // and frame 2 is silent for both.
  const auto update = timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {});
  expectSpans(update.finalizedSegments, {{0, 0, 1, 0.9f}, {1, 1, 2, 0.9f}}, true);
  EXPECT_EQ(timeline.speakers().size(), 2u);
  EXPECT_FLOAT_EQ(timeline.probability(1, 1), 0.9f);
  // Both a slot past the last one and a frame past the stored ones read as NaN.
  EXPECT_TRUE(std::isnan(timeline.probability(2, 1)));
  EXPECT_TRUE(std::isnan(timeline.probability(0, 3)));
}

TEST(DiarizerTimeline, LogitsAverageTheEvaluatedValues) {
  auto config = oneSlot();
  // Only the reported activity changes unit; the thresholds still apply to the raw values. The
  // log-odds of 0.6 are about 0.405, which would not exceed an onset of 0.5.
  config.activityType = DiarizerActivityType::logits;
  DiarizerTimeline timeline(config);
  const auto update = timeline.addPredictions({0.6f, 0.5f, 0.1f}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 1u);
  // The frame at 0.5 adds log-odds of 0 but still counts, hence the division by two.
  EXPECT_NEAR(update.finalizedSegments[0].activity, std::log(0.6f / 0.4f) / 2, 1e-5f);
}

TEST(DiarizerTimeline, StorageLimits) {
  auto config = oneSlot();
  // Of finalized frames 0 to 2, only the last two are kept. Lookups still use absolute frame
  // numbers, so frame 0 reads as NaN, frame 2 is found, and the tentative tail starts at frame 3.
  config.maxStoredFrames = 2;
  DiarizerTimeline limited(config);
  limited.addPredictions({0.1f, 0.2f, 0.3f}, {0.4f});
  EXPECT_EQ(limited.finalizedPredictions(), (std::vector<float>{0.2f, 0.3f}));
  EXPECT_TRUE(std::isnan(limited.probability(0, 0)));
  EXPECT_FLOAT_EQ(limited.probability(0, 2), 0.3f);
  EXPECT_FLOAT_EQ(limited.tentativeProbability(0, 3), 0.4f);
  EXPECT_TRUE(std::isnan(limited.tentativeProbability(0, 4)));

  // With a limit of zero no finalized values are stored, yet frames are still counted and segments
  // still come out.
  config.maxStoredFrames = 0;
  DiarizerTimeline none(config);
  const auto update = none.addPredictions({0.9f, 0.1f}, {});
  EXPECT_TRUE(none.finalizedPredictions().empty());
  EXPECT_EQ(none.numFinalizedFrames(), 2);
  EXPECT_TRUE(std::isnan(none.probability(0, 1)));
  EXPECT_EQ(update.finalizedSegments.size(), 1u);

  // A limit whose count of values overflows keeps every frame.
  auto four = oneSlot();
  four.numSpeakers = 4;
  // 2^62 frames of four values would be 2^64 values, more than a signed 64-bit integer can hold.
  four.maxStoredFrames = int64_t(1) << 62;
  DiarizerTimeline huge(four);
  huge.addPredictions(std::vector<float>(8, 0.2f), {});
  EXPECT_EQ(huge.finalizedPredictions().size(), 8u);

  auto unstored = oneSlot();
  // Segments are still returned in the update, but no speaker objects are created to hold them.
  unstored.storeSegments = false;
  DiarizerTimeline bare(unstored);
  EXPECT_EQ(bare.addPredictions({0.9f, 0.1f}, {0.9f}).tentativeSegments.size(), 1u);
  EXPECT_TRUE(bare.speakers().empty());
  EXPECT_FALSE(bare.hasSegments());
}

TEST(DiarizerTimeline, MisalignedArraysChangeNothing) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
  try {
    // Seven values cannot be split into frames of four.
    timeline.addPredictions(std::vector<float>(7, 0.9f), {});
    FAIL();
  } catch (const DiarizerTimelineError& error) {
    EXPECT_EQ(error.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
    EXPECT_EQ(error.count(), 7);
    EXPECT_EQ(error.speakerCount(), 4);
  }
  // An empty finalized array is aligned, so this call reaches the check of the tentative one.
  EXPECT_THROW(timeline.addPredictions({}, std::vector<float>(3, 0.9f)), DiarizerTimelineError);
  EXPECT_THROW(DiarizerTimeline(std::vector<float>(5, 0.f), DiarizerTimelineConfig::defaultConfig(4, 0.08f), true),
               DiarizerTimelineError);
  // The rejected calls left neither frames nor speaker segments behind.
  EXPECT_EQ(timeline.numFrames(), 0);
  EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimeline, FinalizeMakesTheTentativeViewFinalAsItStands) {
  DiarizerTimeline timeline(oneSlot());
  timeline.addPredictions({0.2f}, {0.9f, 0.9f});
  timeline.finalize();
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_EQ(timeline.numFinalizedFrames(), 3);
  const auto segments = timeline.speakers().at(0)->finalizedSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].startFrame, 1);
  EXPECT_EQ(segments[0].endFrame, 3);
  // Finalizing moves the tentative segment over without running segmentation again, so its flag
  // still says tentative even though the speaker lists it among the finalized ones.
  EXPECT_FALSE(segments[0].isFinalized);
}

TEST(DiarizerTimeline, RebuildAndCompleteConstruction) {
  // Frame 0 is a closed run and gives the finalized segment. The run opened at frame 2 continues
  // into tentative frame 3 and gives the tentative one.
  DiarizerTimeline timeline({0.9f, 0.1f, 0.9f}, {0.9f}, oneSlot(), false);
  EXPECT_EQ(timeline.numFinalizedFrames(), 3);
  EXPECT_EQ(timeline.numTentativeFrames(), 1);
  auto speaker = timeline.speakers().at(0);
  EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
  EXPECT_EQ(speaker->tentativeSegmentCount(), 1);

  speaker->rename("Ada");
  // Because the data is marked complete, the speaker ends up with the trailing run as finalized,
  // while the returned update still lists it as tentative.
  const auto update = timeline.rebuild({0.9f, 0.9f}, {}, true, true);
  EXPECT_EQ(update.chunkResult.finalizedFrameCount, 2);
  expectSpans(update.tentativeSegments, {{0, 0, 2, 0.9f}}, false);
  // Keeping speakers preserves the object itself, so a pointer obtained before the rebuild stays
  // current.
  EXPECT_EQ(timeline.speakers().at(0), speaker);
  EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
  EXPECT_EQ(speaker->tentativeSegmentCount(), 0);

  DiarizerTimeline complete(std::vector<float>{0.9f, 0.9f}, oneSlot(), true);
  EXPECT_EQ(complete.speakers().at(0)->finalizedSegmentCount(), 1);
}

TEST(DiarizerTimeline, ResetPolicies) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
  timeline.upsertSpeaker(std::optional<std::string>("Ada"), 0);
  // These are two frames of three slots. All three slots speak in frame 0, so each gets a speaker,
  // but only slot 0 has a name.
  timeline.addPredictions({0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f}, {});
  const auto kept = timeline.speakers().at(0);
  timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& speaker) { return speaker.name.has_value(); });
  EXPECT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(0), kept);
  // A kept speaker keeps its identity and name but loses its segments.
  EXPECT_FALSE(kept->hasSegments());
  EXPECT_EQ(timeline.numFinalizedFrames(), 0);
  timeline.reset(true);
  EXPECT_EQ(timeline.speakers().size(), 1u);
  timeline.reset(false);
  EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, RollbackRestoresStateAndOptionallySpeakers) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  const auto ada = timeline.upsertSpeaker(std::optional<std::string>("Ada"), 0);
  timeline.addPredictions({0.9f, 0.1f}, {});
  // At this point slot 0 has an open run from frame 0, which the last step relies on.
  const auto snapshot = timeline.takeSnapshot();

  ada->rename("Grace");
  // Slot 1 speaks in frame 1 and so gains a speaker that the snapshot does not contain.
  timeline.addPredictions({0.1f, 0.9f, 0.1f, 0.1f}, {});
  // Keeping speakers rewinds the frames but leaves the present speakers and their names alone.
  timeline.rollback(snapshot, true);
  EXPECT_EQ(timeline.speakers().size(), 2u);  // the later speaker stays
  EXPECT_EQ(ada->name, "Grace");
  EXPECT_EQ(timeline.numFinalizedFrames(), 1);

  // The same snapshot can be applied again. This time the later speaker goes and the old name
  // returns, written into the existing object.
  timeline.rollback(snapshot, false);
  EXPECT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(0), ada);  // identity kept
  EXPECT_EQ(ada->name, "Ada");
  // The slot states came back too: the run left open at frame 0 closes now.
  const auto update = timeline.addPredictions({0.1f, 0.1f}, {});
  expectSpans(update.finalizedSegments, {{0, 0, 1, 0.9f}}, true);

  auto unstored = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
  unstored.storeSegments = false;
  // The configuration passed in governs the copy, so the snapshot's speakers are left out when
  // segments are not stored.
  const DiarizerTimeline copy(snapshot, unstored);
  EXPECT_EQ(copy.numFinalizedFrames(), 1);
  EXPECT_EQ(copy.finalizedPredictions(), (std::vector<float>{0.9f, 0.1f}));
  EXPECT_TRUE(copy.speakers().empty());
  const DiarizerTimeline stored(DiarizerTimeline::ConfiguredSnapshot{DiarizerTimelineConfig::defaultConfig(2, 0.08f),
                                                                     snapshot});
  ASSERT_EQ(stored.speakers().size(), 1u);
  // Building a new timeline from a snapshot creates separate speaker objects with ids of their
  // own.
  EXPECT_NE(stored.speakers().at(0)->id(), ada->id());
}

TEST(DiarizerTimeline, UpsertAndRemoveSpeakers) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(3, 0.08f));
  timeline.upsertSpeaker(std::nullopt, 0);
  timeline.upsertSpeaker(std::nullopt, 2);
  // Slots 0 and 2 are taken, so the lowest free one is 1. After that the table is full and a call
  // without an index returns null.
  EXPECT_EQ(timeline.upsertSpeaker(std::optional<std::string>("Bo"))->index, 1);
  EXPECT_EQ(timeline.upsertSpeaker(std::optional<std::string>("Cy")), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker(std::optional<std::string>("Cy"), 3), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker(std::optional<std::string>("Cy"), -1), nullptr);
  // An explicit index may name an occupied slot; only an index outside 0 to 2 is refused.
  EXPECT_EQ(timeline.upsertSpeaker(std::optional<std::string>("Cy"), 1)->name, "Cy");

  EXPECT_EQ(timeline.removeSpeaker(5, true), nullptr);
  EXPECT_EQ(timeline.removeSpeaker(2, false)->index, 2);
  // Removing from a slot that is already empty returns null, just as an index out of range does.
  EXPECT_EQ(timeline.removeSpeaker(2, false), nullptr);
}

TEST(DiarizerTimeline, ReplacingASpeakerCanTakeItsCurrentSegment) {
  DiarizerTimeline timeline(oneSlot());
  timeline.addPredictions({0.1f, 0.9f}, {0.9f});  // open run from frame 1, trailing tentative [1, 3)
  const auto original = timeline.speakers().at(0);
  // The speaker is created with index 7 to show that the slot it is placed in overrides its own
  // index.
  auto replacement = std::make_shared<DiarizerSpeaker>("new", 7, std::optional<std::string>("Ada"));
  EXPECT_EQ(timeline.upsertSpeaker(replacement, 0, true), replacement);
  EXPECT_EQ(replacement->index, 0);
  EXPECT_EQ(replacement->tentativeSegmentCount(), 1);
  EXPECT_FALSE(original->hasSegments());

  // Without the transfer the open run is forgotten.
  auto other = std::make_shared<DiarizerSpeaker>("other", 0);
  timeline.upsertSpeaker(other, 0, false);
  // Silence at frame 2 would have closed the run and returned [1, 2) if the slot's state had
  // survived the replacement.
  EXPECT_TRUE(timeline.addPredictions({0.1f}, {}).finalizedSegments.empty());
  EXPECT_FALSE(other->hasSegments());
}

TEST(DiarizerTimeline, ReadersMayPollWhileAFeederWrites) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  std::thread reader([&timeline] {
    for (int i = 0; i < 200; ++i) {
      // The table is a copy but its speaker objects are shared, so this reads speakers while the
      // other thread updates them. The frame asked for below may be -1 before the first chunk,
      // which reads as NaN.
      for (const auto& entry : timeline.speakers()) (void)entry.second->speechDuration();
      (void)timeline.hasSegments();
      (void)timeline.probability(0, timeline.numFinalizedFrames() - 1);
    }
  });
  for (int i = 0; i < 200; ++i) timeline.addPredictions({0.9f, 0.1f, 0.1f, 0.9f}, {0.9f, 0.9f});
  // The reader holds a reference to the timeline, so it must finish before the timeline is
  // destroyed. The 200 chunks of two finalized frames add up to 400.
  reader.join();
  EXPECT_EQ(timeline.numFinalizedFrames(), 400);
}

}  // namespace
}  // namespace aurelo
