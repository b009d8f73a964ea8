/*
 * Checks how overlapping windows of local speaker activity become named speaker turns, using small
 * hand-made segmentations whose votes can be counted on paper. `windows` builds them with frames
 * of one second, so frame numbers and times agree, and `turns` reduces a result to names and
 * times. The tables passed beside the segmentation map each window's three local speakers to
 * clusters, with -2 for a slot that has none; cluster 0 comes out as "S1". Further tests call
 * merging, trimming and the zero-vote helpers directly.
 */
#include "aurelo/diarizer/offline/offline_reconstruction.h"

#include <cmath>

#include <gtest/gtest.h>

#include "log/log_sink.h"

namespace aurelo {
namespace {

using Rows = std::vector<std::vector<double>>;

// A segment without its embedding and quality, so that whole results compare in one EXPECT_EQ. The
// times are compared exactly, not within a tolerance.
struct Turn {
  std::string speaker;
  float start, end;
  friend bool operator==(const Turn&, const Turn&) = default;
};

// Keeps the segments' order, so comparing with a list also checks how the result is sorted.
std::vector<Turn> turns(const std::vector<TimedSpeakerSegment>& segments) {
  std::vector<Turn> out;
  for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Turn& t) { return os << t.speaker << " " << t.start << "-" << t.end; }

// Windows of `frames` frames of one second, starting at the given offsets;
// `active[w]` lists, per window, which local speakers speak in each frame.
SegmentationOutput windows(const std::vector<double>& offsets, int64_t frames,
                           const std::vector<std::vector<std::vector<int>>>& active) {
  // `offsets` and `active` need the same length: numChunks comes from the first, the weight
  // matrices from the second.
  SegmentationOutput out;
  out.numChunks = int64_t(offsets.size());
  out.numFrames = frames;
  out.numSpeakers = 3;
  out.chunkOffsets = offsets;
  out.frameDuration = 1.0;
  for (const auto& window : active) {
    FrameMatrix weights(frames, 3);
    // Values lie frame by frame, three to a frame: local speaker 1 in frame 2 is element 2 * 3 + 1
    // = 7. A window may list fewer than `frames` frames, the rest staying silent, but never more.
    for (size_t f = 0; f < window.size(); ++f)
      for (int s : window[f]) weights.values[f * 3 + size_t(s)] = 1;
    out.speakerWeights.push_back(weights);
  }
  return out;
}

// Switches off the minimum turn length, the closing of gaps and the trimming of overlaps, so that
// a test sees the turns just as the votes give them, down to a single frame.
OfflineDiarizerConfig keepEverything() {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.minSegmentDurationSeconds = 0;
  config.postProcessing.minGapDurationSeconds = 0;
  config.postProcessing.exclusiveSegments = false;
  return config;
}

TEST(OfflineReconstruction, DegenerateSegmentationGivesNothing) {
  const OfflineReconstruction reconstruction(keepEverything());
  auto s = windows({0}, 2, {{{0}, {0}}});
  // Each pass spoils one field of a fresh copy, so an empty result can be put down to that field
  // alone.
  for (int field = 0; field < 3; ++field) {
    auto broken = s;
    if (field == 0) broken.numChunks = 0;
    if (field == 1) broken.numFrames = 0;
    if (field == 2) broken.frameDuration = 0;
    EXPECT_TRUE(reconstruction.buildSegments(broken, {{0, -2, -2}}, {{1.0}}).empty());
  }
}

TEST(OfflineReconstruction, OneWindowTwoSpeakersCarryTheirCentroids) {
  const OfflineReconstruction reconstruction(keepEverything());
  const auto s = windows({0}, 6, {{{0}, {0}, {0}, {}, {1}, {1}}});
  // Local speaker 0 belongs to cluster 1 and local speaker 1 to cluster 0, so the first voice
  // heard is S2. Its frames 0 to 2 make a turn that ends at 3, the end of the last frame.
  const auto segments = reconstruction.buildSegments(s, {{1, 0, -2}}, {{1, 0}, {0, 1}});
  EXPECT_EQ(turns(segments), (std::vector<Turn>{{"S2", 0, 3}, {"S1", 4, 6}}));
  EXPECT_EQ(segments[0].embedding, (std::vector<float>{0, 1}));
  EXPECT_EQ(segments[0].qualityScore, 1.0f);
  const auto database = reconstruction.buildSpeakerDatabase(segments);
  EXPECT_EQ(database.at("S1"), (std::vector<float>{1, 0}));
  EXPECT_EQ(database.at("S2"), (std::vector<float>{0, 1}));
}

TEST(OfflineReconstruction, WithoutCentroidsOneSpeakerHasNoEmbedding) {
  const OfflineReconstruction reconstruction(keepEverything());
  // An empty centroid list must not cost the turn itself: name and times still come from the
  // votes.
  const auto segments = reconstruction.buildSegments(windows({0}, 2, {{{0}, {0}}}), {{0, -2, -2}}, {});
  ASSERT_EQ(turns(segments), (std::vector<Turn>{{"S1", 0, 2}}));
  EXPECT_TRUE(segments[0].embedding.empty());
}

TEST(OfflineReconstruction, CoveringWindowsVoteOnTheSpeakerCount) {
  const OfflineReconstruction reconstruction(keepEverything());
  // Five windows of five frames one second apart all cover second 4: two
  // of them hear the speaker there (2/5 rounds to 0). Second 5 is covered
  // by four windows, three of which hear the speaker (0.75 rounds to 1).
  std::vector<std::vector<std::vector<int>>> active(5, std::vector<std::vector<int>>(5));
  // Frame f of window w is second w + f, so frame 4 of window 0 and frame 3 of window 1 are both
  // second 4. The loop marks second 5 in the same way, as frames 3, 2 and 1 of windows 2, 3 and 4.
  active[0][4] = {0};
  active[1][3] = {0};
  for (int w = 2; w < 5; ++w) active[size_t(w)][size_t(5 - w)] = {0};
  const auto segments = reconstruction.buildSegments(windows({0, 1, 2, 3, 4}, 5, active),
                                                     std::vector<std::vector<int64_t>>(5, {0, -2, -2}), {{1.0}});
  EXPECT_EQ(turns(segments), (std::vector<Turn>{{"S1", 5, 6}}));
}

TEST(OfflineReconstruction, HalfVotesRoundToEven) {
  const OfflineReconstruction reconstruction(keepEverything());
  // Two windows cover seconds 1 and 2. Second 1: one of the two hears a
  // speaker (0.5 rounds to 0). Second 2: the first window hears both its
  // local speakers, the second one (1.5 rounds to 2).
  const auto s = windows({0, 1}, 3, {{{}, {0}, {0, 1}}, {{}, {0}, {}}});
  // In second 2 one window speaks for cluster 0 and two for cluster 1; the count there is 2, so
  // both get a turn. If halves rounded up, second 1 would hold a speaker too and a turn would
  // start at 1.
  const auto segments = reconstruction.buildSegments(s, {{0, 1, -2}, {1, -2, -2}}, {{1.0}, {2.0}});
  EXPECT_EQ(turns(segments), (std::vector<Turn>{{"S1", 2, 3}, {"S2", 2, 3}}));
}

TEST(OfflineReconstruction, TiesAndUnclaimedSpeechGoToTheLowestCluster) {
  const OfflineReconstruction reconstruction(keepEverything());
  // Two windows over one frame vote for clusters 1 and 0 equally, and the
  // frame holds one speaker: the lower cluster takes it.
  const auto tie = reconstruction.buildSegments(windows({0, 0}, 1, {{{0}}, {{0}}}), {{1, -2, -2}, {0, -2, -2}},
                                                {{1.0}, {2.0}});
  EXPECT_EQ(turns(tie), (std::vector<Turn>{{"S1", 0, 1}}));
  // Second 1 holds one speaker whose local slot has no cluster: cluster 0
  // takes it without a vote, so its turn's quality is the share of voted
  // frames, one of two.
  const auto s = windows({0}, 2, {{{0, 1}, {2}}});
  const auto segments = reconstruction.buildSegments(s, {{1, 0, -2}}, {{1.0}, {2.0}});
  // The order is part of the check: of two turns with the same start, the one that ends first is
  // expected first.
  EXPECT_EQ(turns(segments), (std::vector<Turn>{{"S2", 0, 1}, {"S1", 0, 2}}));
  EXPECT_FLOAT_EQ(segments[1].qualityScore, 0.5f);
  EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
}

// The longest gap to close is passed to mergeSegments itself, 0.1 s here. In the last case S2
// stands at the end of the list although it starts before the second S1 turn, so neighbours have
// to be found by time, not by place in the list.
TEST(OfflineReconstruction, MergingJoinsOnlyNeighboursOfOneSpeaker) {
  const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
  auto merged = reconstruction.mergeSegments(
      {TimedSpeakerSegment("S1", {}, 1.0f, 3.0f, 1.0f), TimedSpeakerSegment("S1", {}, 3.05f, 5.0f, 0.5f)}, 0.1);
  ASSERT_EQ(turns(merged), (std::vector<Turn>{{"S1", 1.0f, 5.0f}}));
  // Quality is weighted by duration: 2 s at 1.0 and 1.95 s at 0.5 give 2.975 / 3.95, about 0.753.
  // The gap of 0.05 s carries no weight.
  EXPECT_NEAR(merged[0].qualityScore, (2.0 * 1.0 + 1.95 * 0.5) / 3.95, 1e-6);
  EXPECT_EQ(reconstruction
                .mergeSegments({TimedSpeakerSegment("S1", {}, 1.0f, 3.0f, 1), TimedSpeakerSegment("S1", {}, 3.2f, 5.0f, 1)},
                               0.1)
                .size(),
            2u);
  // Another speaker between them keeps them apart, however small the gap.
  EXPECT_EQ(reconstruction
                .mergeSegments({TimedSpeakerSegment("S1", {}, 1.0f, 3.0f, 1), TimedSpeakerSegment("S1", {}, 3.01f, 5.0f, 1),
                                TimedSpeakerSegment("S2", {}, 3.0f, 3.005f, 1)},
                               0.1)
                .size(),
            3u);
}

TEST(OfflineReconstruction, ShortTurnsAndOverlaps) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_TRUE(OfflineReconstruction(config).sanitize({TimedSpeakerSegment("S1", {}, 0, 0.8f, 1)}).empty());
  config.embedding.minSegmentDurationSeconds = 0;
  EXPECT_EQ(OfflineReconstruction(config).sanitize({TimedSpeakerSegment("S1", {}, 0, 0.8f, 1)}).size(), 1u);

  const OfflineReconstruction exclusive(OfflineDiarizerConfig::defaultConfig());
  // S2 is listed first, but S1 starts earlier and keeps its whole span, so S2 gives up seconds 8
  // to 10.
  const auto trimmed =
      exclusive.sanitize({TimedSpeakerSegment("S2", {}, 8, 12, 1), TimedSpeakerSegment("S1", {}, 0, 10, 1)});
  EXPECT_EQ(turns(trimmed), (std::vector<Turn>{{"S1", 0, 10}, {"S2", 10, 12}}));
  // Of S2's 4 s, 2 s remain, and its quality shrinks by the same share.
  EXPECT_FLOAT_EQ(trimmed[1].qualityScore, 0.5f);
  // 0.5 s left after trimming is under the shortest turn.
  EXPECT_EQ(turns(exclusive.sanitize({TimedSpeakerSegment("S1", {}, 0, 10, 1), TimedSpeakerSegment("S2", {}, 8, 10.5f, 1)})),
            (std::vector<Turn>{{"S1", 0, 10}}));
}

TEST(OfflineReconstruction, ZeroVoteRunsAreReembeddedOrKeptWithAWarning) {
  auto sink = std::make_shared<oslog::CaptureSink>();
  const oslog::ScopedSink scoped(sink);
  auto config = keepEverything();
  config.zeroVoteReembed.enabled = true;
  config.zeroVoteReembed.minDurationSeconds = 1.5;
  const OfflineReconstruction reconstruction(config);
  // Frames 0-1 voted for cluster 0; frames 2-4 speech of an unclustered slot.
  const auto s = windows({0}, 5, {{{0}, {0}, {1}, {1}, {1}}});
  const Rows centroids{{1, 0}, {0, 1}};
  std::vector<std::pair<double, double>> asked;
  const auto reassigned = reconstruction.buildSegments(s, {{0, -2, -2}}, centroids, [&](double a, double b) {
    asked.emplace_back(a, b);
    // The cosines with the two centroids are 0.1 / 0.906 = 0.110 and 0.9 / 0.906 = 0.994, so the
    // run goes to cluster 1, S2.
    return std::optional<std::vector<float>>({0.1f, 0.9f});
  });
  EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{2, 5}}));
  EXPECT_EQ(turns(reassigned), (std::vector<Turn>{{"S1", 0, 2}, {"S2", 2, 5}}));
  // No embedding comes back this time, so the run stays with the lowest cluster and joins the two
  // voted frames before it in one turn.
  const auto kept = reconstruction.buildSegments(s, {{0, -2, -2}}, centroids,
                                                 [](double, double) { return std::optional<std::vector<float>>(); });
  EXPECT_EQ(turns(kept), (std::vector<Turn>{{"S1", 0, 5}}));
  std::vector<std::string> lines;
  for (const auto& e : sink->entries())
    if (e.category == "OfflineReconstruction" && e.type != oslog::LogType::debug) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Zero-vote re-embed [2.00s–5.00s]: assigned S2 (cosines [0.110, 0.994])",
                       "Zero-vote re-embed [2.00s–5.00s]: embedding failed; keeping tie-break assignment"}));
}

TEST(ZeroVoteReembedder, RunsAndAssignments) {
  EXPECT_TRUE(ZeroVoteReembedder::detectRuns({1, 1}, {0, 0}, 1, 0, 0).empty());
  // Twenty frames of 0.017 s last 0.34 s, under the minimum of 0.4 s.
  EXPECT_TRUE(ZeroVoteReembedder::detectRuns(std::vector<int64_t>(20, 1), std::vector<double>(20, 0), 1, 0.017, 0.4).empty());
  // Frame 1 has a vote, frame 2 two speakers, frame 6 none.
  EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 2, 1, 1, 1, 0, 1}, {0, 0, 0, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                           2, 1.0, 1.0),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {3, 6}, {7, 8}}));
  // One centroid of another length refuses the whole assignment, even though the first centroid
  // fits perfectly.
  EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 0}, {1, 0, 0}}));
  EXPECT_FALSE(ZeroVoteReembedder::assignment({0, 0}, {{1, 0}}));
  EXPECT_FALSE(ZeroVoteReembedder::assignment({NAN, 0}, {{1, 0}}));
  // Only direction counts: {2, 2} wins with a cosine of 1, while the other two reach sqrt(0.5),
  // about 0.707.
  const auto best = ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 1}, {2, 2}});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->clusterIndex, 2);
  EXPECT_NEAR(best->cosines[0], std::sqrt(0.5), 1e-12);
}

}  // namespace
}  // namespace aurelo
