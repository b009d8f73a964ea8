// Speech segmentation: configuration checks and the range rules with exact
// sample boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "aurelo/vad/vad_manager.h"
#include "aurelo/vad/vad_test_model.h"

namespace aurelo {
namespace {

using Fields = VadSegmentationConfig::Fields;
using Ranges = std::vector<std::pair<int64_t, int64_t>>;
using testing::ScriptedVadModel;
using testing::scriptedAudio;

// Parentheses select the count-and-value constructor; braces would be read as a list of two
// elements.
std::vector<float> repeat(float p, size_t count) { return std::vector<float>(count, p); }

// Appends the parts in argument order, so a chunk's index is the summed length of the parts before
// it: after repeat(S, 54) the next value is chunk 54, which begins at sample 221184.
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Sets only the probability and leaves the other members at their defaults, so the segmentation
// rows are driven by probabilities alone.
std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
  std::vector<VadResult> results;
  for (float p : probabilities) results.push_back({.probability = p});
  return results;
}

// Each row breaks one field and leaves the rest at their valid defaults, so the name found in the
// message must come from that field's own check. The NaN row holds because the constructor tests
// for what is allowed, and NaN fails that comparison.
TEST(VadSegmentationConfig, RefusesOutOfRangeFields) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<const char*, Fields>> refused{
      {"silenceThresholdForSplit", {.silenceThresholdForSplit = 1.5f}},
      {"silenceThresholdForSplit", {.silenceThresholdForSplit = -0.1f}},
      {"minSpeechDuration", {.minSpeechDuration = -1}},
      {"minSilenceDuration", {.minSilenceDuration = -0.1}},
      {"speechPadding", {.speechPadding = -0.1}},
      {"negativeThresholdOffset", {.negativeThresholdOffset = -0.1f}},
      {"minSilenceAtMaxSpeech", {.minSilenceAtMaxSpeech = -0.1}},
      {"maxSpeechDuration", {.maxSpeechDuration = 0}},
      {"maxSpeechDuration", {.maxSpeechDuration = std::nan("")}},
      {"negativeThreshold", {.negativeThreshold = 1.2f}},
  };
  for (const auto& [field, fields] : refused) {
    SCOPED_TRACE(field);
    try {
      VadSegmentationConfig config(fields);
      // Reached only when the constructor did not throw; the failure is recorded and the loop goes
      // on to the remaining rows.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
  // Edge values that must stay legal: infinity as the longest speech, and 0 as the inclusive lower
  // end of the negative threshold.
  EXPECT_NO_THROW(VadSegmentationConfig({.maxSpeechDuration = inf, .negativeThreshold = 0.0f}));
  const VadSegmentationConfig defaults;
  EXPECT_EQ(defaults.minSpeechDuration(), 0.15);
  EXPECT_EQ(defaults.maxSpeechDuration(), 14.0);
  EXPECT_FALSE(defaults.negativeThreshold().has_value());
}

TEST(VadSegmentationConfig, DerivesTheSilenceThreshold) {
  struct Row {
    std::optional<float> negative;
    float base;
    float expected;
  };
  // The first expectation repeats the float subtraction of the code, because exact equality could
  // fail against a literal 0.7f. The second row falls to the 0.01 floor, and in the third the
  // explicit 0.4 wins whatever the base.
  const std::vector<Row> rows{{std::nullopt, 0.85f, 0.85f - 0.15f}, {std::nullopt, 0.1f, 0.01f}, {0.4f, 0.85f, 0.4f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    EXPECT_EQ(VadSegmentationConfig({.negativeThreshold = row.negative}).effectiveNegativeThreshold(row.base),
              row.expected);
  }
}

TEST(VadSegment, SamplesAreTruncatedTimes) {
  const VadSegment segment{0.156, 0.5};
  EXPECT_EQ(segment.startSample(16000), 2496);
  EXPECT_EQ(segment.endSample(16000), 8000);
  // The count is the difference of the two truncated positions, 8000 - 2496, not the duration
  // times the rate.
  EXPECT_EQ(segment.sampleCount(16000), 5504);
  EXPECT_DOUBLE_EQ(segment.duration(), 0.344);
}

TEST(VadSegmentation, SegmentsFollowTheRangeRules) {
  // With a speech threshold of 0.85 and the default offset of 0.15, silence lies below 0.70, so
  // 0.8 neither starts speech nor counts towards closing it.
  const float S = 0.9f, Q = 0.1f, M = 0.8f;  // speech, quiet, in between
  struct Row {
    const char* name;
    std::vector<float> probabilities;
    // Audio length in samples, which may disagree with the number of chunks. At 10000 the third
    // chunk holds only 1808 samples (0.113 s), less than the 0.15 s minimum, so its speech is
    // dropped.
    int64_t total;
    // Durations become samples at 16000 per second: the default 0.75 s of silence is 12000. Three
    // chunk lengths (12288) reach that and two (8192) do not, which is why the fourth silent chunk
    // closes speech.
    Fields fields;
    // Written as a chunk boundary plus or minus the padding, 1600 samples for the default 0.1 s,
    // and limited to 0 and the total.
    Ranges expected;
  };
  // In the split rows 0.2 qualifies as a silence because it is at most 0.3, while 0.5 does not.
  // Without a qualifying one the choice is between the two-chunk silence at 20480 and the later
  // single chunk at 49152. Uninterrupted speech is cut at 217088, the start of chunk 53, and
  // begins again with chunk 54. In the shared-gap row the silence is 12288 samples, less than two
  // paddings of 8000, so each side gets 6144 and the ranges meet at 14336.
  const std::vector<Row> rows{
      {"one speech chunk: start padded to 0, end limited", {S}, 4096, {}, {{0, 4096}}},
      {"two silent chunks do not close speech", {S, S, Q, Q, S, S}, 6 * 4096, {}, {{0, 6 * 4096}}},
      {"the fourth silent chunk closes speech at the first",
       {Q, S, S, Q, Q, Q, Q},
       7 * 4096,
       {},
       {{4096 - 1600, 12288 + 1600}}},
      {"in between neither starts speech", {M, M, M}, 3 * 4096, {}, {}},
      {"in between is not silence", {S, M, M, M, M, M}, 6 * 4096, {}, {{0, 6 * 4096}}},
      {"explicit negative threshold: speech from 0.55, silence below 0.4",
       {0.5f, 0.56f, 0.45f, 0.45f, 0.45f, 0.39f, 0.39f, 0.39f, 0.39f, 0.39f},
       10 * 4096,
       {.negativeThreshold = 0.4f},
       {{4096 - 1600, 20480 + 1600}}},
      {"speech only in a short final chunk is dropped", {Q, Q, S}, 10000, {}, {}},
      {"one full chunk of speech is kept", {Q, S, Q, Q, Q, Q, Q}, 7 * 4096, {}, {{4096 - 1600, 8192 + 1600}}},
      {"overlong speech is cut where the chunk begins",
       repeat(S, 60),
       60 * 4096,
       {},
       {{0, 217088 + 1600}, {221184 - 1600, 60 * 4096}}},
      {"after a cut only a speech chunk triggers again",
       join({repeat(S, 54), {M}, repeat(S, 5)}),
       60 * 4096,
       {},
       {{0, 217088 + 1600}, {225280 - 1600, 60 * 4096}}},
      {"no limit: no cut", repeat(S, 60), 60 * 4096, {.maxSpeechDuration = std::numeric_limits<double>::infinity()},
       {{0, 60 * 4096}}},
      {"overlong speech splits at a qualifying silence",
       join({repeat(S, 10), {0.2f}, repeat(S, 50)}),
       61 * 4096,
       {},
       {{0, 40960 + 1600}, {45056 - 1600, 61 * 4096}}},
      {"no qualifying silence: the longest",
       join({repeat(S, 5), repeat(0.5f, 2), repeat(S, 5), {0.5f}, repeat(S, 45)}),
       58 * 4096,
       {},
       {{0, 20480 + 1600}, {28672 - 1600, 58 * 4096}}},
      {"no qualifying silence: the last",
       join({repeat(S, 5), repeat(0.5f, 2), repeat(S, 5), {0.5f}, repeat(S, 45)}),
       58 * 4096,
       {.useMaxPossibleSilenceAtMaxSpeech = false},
       {{0, 49152 + 1600}, {53248 - 1600, 58 * 4096}}},
      {"close ranges share the gap and meet",
       {S, S, Q, Q, Q, S, S},
       7 * 4096,
       {.minSilenceDuration = 0.5, .speechPadding = 0.5},
       {{0, 8192 + 6144}, {20480 - 6144, 7 * 4096}}},
      {"speech shorter than the minimum is dropped",
       {S, Q, Q, Q, Q},
       5 * 4096,
       {.minSpeechDuration = 0.3},
       {}},
      {"a total below the chunks clamps the ranges", {S, S, S}, 5000, {}, {{0, 5000}}},
      {"zero length", {S}, 0, {}, {}},
      {"no results", {}, 4096, {}, {}},
  };
  VadManager manager(VadConfig{}, ScriptedVadModel::model(std::make_shared<ScriptedVadModel>()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<VadSegment> segments =
        manager.segmentSpeech(resultsOf(row.probabilities), row.total, VadSegmentationConfig(row.fields));
    // Must be fatal, since the loop below indexes the expected ranges by segment number.
    ASSERT_EQ(segments.size(), row.expected.size());
    for (size_t k = 0; k < segments.size(); ++k) {
      SCOPED_TRACE(k);
      // Exact comparison works because the expected time is the same sample position divided by
      // the same rate.
      EXPECT_EQ(segments[k].startTime, double(row.expected[k].first) / 16000);
      EXPECT_EQ(segments[k].endTime, double(row.expected[k].second) / 16000);
    }
  }
}

TEST(VadSegmentation, CandidateSilencesMustOutlastTheMinimum) {
  // One quiet chunk (4096 samples) is a split candidate by default but not
  // when candidates must be longer than 0.3 s (4800 samples).
  const std::vector<float> probabilities = [] {
    std::vector<float> p(60, 0.9f);
    // Chunk 10 covers samples 40960 to 45056, which is 0.256 s: longer than the default 0.098 s
    // but shorter than 0.3 s.
    p[10] = 0.2f;
    return p;
  }();
  const auto withCandidate =
      VadManager::detectSpeechSampleRanges(probabilities, 60 * 4096, 0.85f, VadSegmentationConfig{});
  const auto without = VadManager::detectSpeechSampleRanges(probabilities, 60 * 4096, 0.85f,
                                                            VadSegmentationConfig({.minSilenceAtMaxSpeech = 0.3}));
  EXPECT_EQ(withCandidate.front().second, 40960 + 1600);
  // With the candidate ruled out, the cut falls where unbroken speech would be cut, at chunk 53.
  EXPECT_EQ(without.front().second, 217088 + 1600);
}

TEST(VadSegmentation, SegmentsRealSamples) {
  VadManager manager(VadConfig{}, ScriptedVadModel::model(std::make_shared<ScriptedVadModel>()));
  const std::vector<float> samples = scriptedAudio({0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f});
  const std::vector<VadSegment> segments = manager.segmentSpeech(samples);
  ASSERT_EQ(segments.size(), 1u);
  // Speech fills chunk 1, samples 4096 to 8192; 1600 samples of padding on each side give 2496 and
  // 9792.
  EXPECT_EQ(segments[0].startTime, 2496.0 / 16000);
  EXPECT_EQ(segments[0].endTime, 9792.0 / 16000);

  const std::vector<std::vector<float>> pieces = manager.segmentSpeechAudio(samples);
  ASSERT_EQ(pieces.size(), 1u);
  ASSERT_EQ(pieces[0].size(), size_t(9792 - 2496));
  EXPECT_EQ(pieces[0].front(), 0.1f);  // the padding before the speech
  // Index 1600 is the first sample after the leading padding, so a piece offset by even one sample
  // too few would show 0.1 here.
  EXPECT_EQ(pieces[0][1600], 0.9f);
  EXPECT_TRUE(manager.segmentSpeechAudio({}).empty());

  // 8001 / 16000 * 16000 truncates to 8000: the audio keeps every sample.
  const std::vector<std::vector<float>> whole = manager.segmentSpeechAudio(std::vector<float>(8001, 0.9f));
  ASSERT_EQ(whole.size(), 1u);
  // The piece must reach the true end of the audio; cutting it by the truncated end time would
  // lose the last sample.
  EXPECT_EQ(whole[0].size(), 8001u);
}

}  // namespace
}  // namespace aurelo
