/*
 * Checks the keyword search against small matrices with hand-computed answers and against
 * reference results rebuilt from fillDPTable on random input. The row, column and constrained
 * searches are each compared with those tables, and the batched search is compared with the
 * single-keyword column search, which ties it to the same reference. The random tests use fixed
 * seeds, so a failing trial number from SCOPED_TRACE can be reproduced.
 */
#include "aurelo/asr/vocabulary/ctc_dp_algorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace aurelo {
namespace {

using Frames = CtcDPAlgorithm::Frames;
using Span = CtcDPAlgorithm::Span;

// The blank is the second class of the frames that tokenAndBlank builds.
constexpr int kBlank = 1;
// Negated, this is the score of a table cell that no alignment reaches.
constexpr float kF = CtcDPAlgorithm::unreachable;

// Two classes a frame: token 0 and the blank.
Frames tokenAndBlank(const std::vector<float>& token, const std::vector<float>& blank) {
  Frames frames;
  // The length comes from `token`, so `blank` must hold at least as many values.
  for (size_t i = 0; i < token.size(); ++i) frames.push_back({token[i], blank[i]});
  return frames;
}

void expectSpans(const std::vector<Span>& actual, const std::vector<Span>& expected) {
  // A size mismatch returns from this helper alone, which keeps the loop below from indexing past
  // the shorter list; the calling test carries on with its next case.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(actual[i].score, expected[i].score);
    EXPECT_EQ(actual[i].startFrame, expected[i].startFrame);
    EXPECT_EQ(actual[i].endFrame, expected[i].endFrame);
  }
}

TEST(CtcDPAlgorithm, SpotMultiple) {
  // Scores are sums divided by the number of real tokens. For "repeat through a blank" the path
  // costs -0.1 for the token, -0.1 for the blank and -0.1 for the token again, so -0.3 / 2 =
  // -0.15. In "two separate peaks" the rows score -1, -1.1 (the first token plus a blank) and
  // -0.5, which leaves peaks at rows 1 and 3.
  const struct {
    const char* name;
    Frames frames;
    std::vector<int> keyword;
    float minScore;
    std::vector<Span> spans;
  } rows[] = {
      {"trailing blank is not part of the span",
       tokenAndBlank({-5, -0.1f, -5}, {-0.1f, -5, -0.1f}), {0}, -10, {{-0.1f, 1, 2}}},
      {"repeat cannot skip the blank", tokenAndBlank({-0.1f, -0.1f}, {-5, -5}), {0, 0}, -10, {}},
      {"repeat through a blank", tokenAndBlank({-0.1f, -5, -0.1f}, {-5, -0.1f, -5}), {0, 0}, -10, {{-0.15f, 0, 3}}},
      {"wildcard costs nothing and is not counted",
       tokenAndBlank({-0.5f, -3}, {-5, -3}), {0, -1}, -10, {{-0.5f, 0, 2}}},
      {"equal scores peak at the last row", tokenAndBlank({0, 0, 0}, {0, 0, 0}), {0}, -10, {{0, 0, 3}}},
      {"two separate peaks", tokenAndBlank({-1, -5, -0.5f}, {-5, -0.1f, -5}), {0}, -10,
       {{-1, 0, 1}, {-0.5f, 2, 3}}},
      {"rising to the last row", tokenAndBlank({-3, -2, -1}, {-9, -9, -9}), {0}, -10, {{-1, 2, 3}}},
      {"threshold above every score", tokenAndBlank({-3, -2, -1}, {-9, -9, -9}), {0}, 0, {}},
      {"token outside the frame", tokenAndBlank({-1, -1}, {-1, -1}), {7}, -10, {}},
      {"fewer frames than tokens", tokenAndBlank({-1}, {-1}), {0, 0}, -10, {}},
      {"no tokens", tokenAndBlank({-1}, {-1}), {}, -10, {}},
      {"no frames", {}, {0}, -10, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectSpans(CtcDPAlgorithm::ctcWordSpotMultiple(row.frames, row.keyword, row.minScore, false, kBlank), row.spans);
  }
}

TEST(CtcDPAlgorithm, ThresholdKeepsOnlyPeaksAboveIt) {
  // Peaks at rows 1 (-1) and 3 (-0.5).
  const Frames frames = tokenAndBlank({-1, -5, -0.5f}, {-5, -0.1f, -5});
  // -0.4 lies above both peaks, so nothing is reported: the best occurrence is not returned as a
  // consolation.
  expectSpans(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0}, -0.4f, false, kBlank), {});
  expectSpans(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0}, -0.7f, false, kBlank), {{-0.5f, 2, 3}});
}

TEST(CtcDPAlgorithm, OverlappingPeaksMerge) {
  // Classes: token 0, blank 1, token 2. "0 2" is heard in frames 0-1 and,
  // better, in frames 2-3; the second starts where the first's span ends.
  const Frames frames = {{-0.2f, -5, -5}, {-5, -5, -1}, {-0.1f, -5, -0.1f}, {-5, -5, -0.1f}, {-5, -0.1f, -5}};
  // The first hearing scores (-0.2 - 1) / 2 = -0.6 and the second (-0.1 - 0.1) / 2 = -0.1.
  const auto unmerged = CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 2}, -10, false, kBlank);
  expectSpans(unmerged, {{-0.6f, 0, 2}, {-0.1f, 2, 4}});
  // Spans [0, 2) and [2, 4) merely touch, yet they fold into one. What remains is the better span
  // as it was, not the union, which would start at frame 0.
  expectSpans(CtcDPAlgorithm::ctcWordSpotMultiple(frames, {0, 2}, -10, true, kBlank), {{-0.1f, 2, 4}});
}

TEST(CtcDPAlgorithm, SpotConstrained) {
  const Frames frames = tokenAndBlank({-5, -0.1f, -5}, {-0.1f, -5, -0.1f});
  const float inf = std::numeric_limits<float>::infinity();
  // Two kinds of failure are told apart here. Too few frames or no tokens gives -infinity at the
  // requested start, while enough frames without any valid alignment gives the unreachable score
  // divided by the token count, hence -kF / 2 for two tokens. Bounds outside the matrix are
  // clamped, so -4 to 99 searches frames 0 to 3.
  const struct {
    const char* name;
    Frames frames;
    std::vector<int> keyword;
    int start;
    int end;
    Span span;
  } rows[] = {
      {"whole matrix", frames, {0}, 0, 3, {-0.1f, 1, 2}},
      {"absolute indices", frames, {0}, 1, 3, {-0.1f, 1, 2}},
      {"negative start and long end", frames, {0}, -4, 99, {-0.1f, 1, 2}},
      {"range beyond the last frame", frames, {0}, 5, 8, {-inf, 5, 5}},
      {"empty range", frames, {0}, 2, 2, {-inf, 2, 2}},
      {"range shorter than the keyword", frames, {0, 0}, 2, 3, {-inf, 2, 2}},
      {"no tokens", frames, {}, 0, 3, {-inf, 0, 0}},
      {"unreachable everywhere", tokenAndBlank({-0.1f, -0.1f}, {-5, -5}), {0, 0}, 0, 2, {-kF / 2, 0, 0}},
      {"only wildcards are not divided", frames, {-1}, 0, 3, {0, 0, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Span span = CtcDPAlgorithm::ctcWordSpotConstrained(row.frames, row.keyword, row.start, row.end, kBlank);
    EXPECT_FLOAT_EQ(span.score, row.span.score);
    EXPECT_EQ(span.startFrame, row.span.startFrame);
    EXPECT_EQ(span.endFrame, row.span.endFrame);
  }
}

TEST(CtcDPAlgorithm, ColumnsNeedFramesOfOneWidth) {
  const CtcDPAlgorithm::ClassColumns columns({{1, 2, 3}, {4, 5, 6}});
  ASSERT_EQ(columns.width(), 3);
  EXPECT_EQ(columns.frames(), 2u);
  // Class 1 of both frames, 2 and then 5, sits side by side; row order would put 3 after the 2.
  EXPECT_EQ(columns.column(1)[0], 2);
  EXPECT_EQ(columns.column(1)[1], 5);
  EXPECT_EQ(CtcDPAlgorithm::ClassColumns({{1, 2}, {3}}).width(), -1);
}

TEST(CtcDPAlgorithm, Tables) {
  // Without tokens there is still one row per frame plus row 0, and the single column stays 0.
  // That free column is what lets an alignment begin at any frame.
  const auto empty = CtcDPAlgorithm::fillDPTable(tokenAndBlank({-1, -1}, {-1, -1}), {}, kBlank);
  EXPECT_EQ(empty.dp, (std::vector<std::vector<float>>{{0}, {0}, {0}}));
  EXPECT_EQ(empty.backtrack, (std::vector<std::vector<int>>{{0}, {0}, {0}}));

  const auto tables = CtcDPAlgorithm::fillDPTable(tokenAndBlank({-5, -0.1f, -5}, {-0.1f, -5, -0.1f}), {0}, kBlank);
  ASSERT_EQ(tables.dp.size(), 4u);
  // No frame has been consumed in row 0, so one token cannot have been emitted yet.
  EXPECT_FLOAT_EQ(tables.dp[0][1], -kF);
  EXPECT_FLOAT_EQ(tables.dp[1][1], -5);
  // Row 2 starts afresh from the free column at frame 1 rather than extending the -5 of row 1.
  EXPECT_FLOAT_EQ(tables.dp[2][1], -0.1f);
  EXPECT_FLOAT_EQ(tables.dp[3][1], -0.2f);  // the blank after the token wins row 3
  EXPECT_EQ(tables.backtrack[3][1], 1);
  // The blank in frame 2 extends the alignment but does not move its last match, so the span still
  // ends at 2.
  EXPECT_EQ(tables.lastMatch[3][1], 2);

  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({1, -1, 2, -1}), 2);
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({}), 0);
}

// Up to `maxFrames` frames of `classes` random log-probabilities.
Frames randomFrames(std::mt19937& random, int maxFrames, int classes) {
  std::uniform_real_distribution<float> logProb(-8.0f, 0.0f);
  // At least one frame is produced, which callers rely on when they take a random number modulo
  // the frame count.
  Frames frames(size_t(1 + int(random() % unsigned(maxFrames))), std::vector<float>(size_t(classes)));
  for (auto& frame : frames)
    for (float& value : frame) value = logProb(random);
  return frames;
}

// The searches score every row without tracking where alignments start and
// only trace the rows they report, over rows or columns: on random frames
// and keywords (repeats, wildcards, ids past the frame, a blank outside it)
// they must give what the full tables give.
TEST(CtcDPAlgorithm, SearchesAgreeWithTheFullTables) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const int classes = 4;
    // Every tenth trial uses a blank id that no frame contains.
    const int blank = trial % 10 == 0 ? 9 : classes - 1;
    const Frames frames = randomFrames(random, 12, classes);
    std::vector<int> keyword(size_t(1 + random() % 4));
    for (int& token : keyword) token = int(random() % 6) - 1;  // -1 wildcard, 4 past the frame
    const auto tables = CtcDPAlgorithm::fillDPTable(frames, keyword, blank);
    const size_t T = frames.size(), N = keyword.size();
    // A keyword made up of wildcards has no real tokens; dividing by 1 keeps its score defined.
    const float normaliser = float(std::max(CtcDPAlgorithm::nonWildcardCount(keyword), 1));
    const float minScore = -4.0f;

    std::vector<Span> expected;
    if (T >= N) {
      const auto score = [&](size_t r) { return tables.dp[r][N] / normaliser; };
      const auto spanAt = [&](size_t r) { return Span{score(r), tables.backtrack[r][N], tables.lastMatch[r][N]}; };
      for (size_t r = N; r <= T; ++r) {
        // Rows beyond either end count as unreachable, so the first and last rows can be peaks.
        // With <= on the left and < on the right a plateau yields its last row: scores -2, -1, -1,
        // -3 give one peak, at the second -1.
        const float previous = r == N ? -kF : score(r - 1), next = r == T ? -kF : score(r + 1);
        if (previous <= score(r) && next < score(r) && score(r) >= minScore) expected.push_back(spanAt(r));
      }
      if (expected.empty()) {
        size_t best = N;
        for (size_t r = N + 1; r <= T; ++r)
          if (score(r) > score(best)) best = r;
        if (score(best) >= minScore) expected.push_back(spanAt(best));
      }
    }
    expectSpans(CtcDPAlgorithm::ctcWordSpotMultiple(frames, keyword, minScore, false, blank), expected);
    const CtcDPAlgorithm::ClassColumns columns(frames);
    ASSERT_EQ(columns.width(), classes);
    expectSpans(CtcDPAlgorithm::ctcWordSpotMultiple(columns, keyword, minScore, false, blank), expected);
    // The reference spans above are unmerged, so merged results are compared between the row and
    // column searches instead.
    expectSpans(CtcDPAlgorithm::ctcWordSpotMultiple(columns, keyword, minScore, true, blank),
                CtcDPAlgorithm::ctcWordSpotMultiple(frames, keyword, minScore, true, blank));

    // `end` may run past the last frame, which exercises the clamping; the slice below is cut at T
    // and still holds at least one frame.
    const int start = int(random() % T), end = start + 1 + int(random() % T);
    const Frames range(frames.begin() + start, frames.begin() + std::min(end, int(T)));
    const Span constrained = CtcDPAlgorithm::ctcWordSpotConstrained(frames, keyword, start, end, blank);
    if (range.size() < N) {
      EXPECT_EQ(constrained.startFrame, start);
      continue;
    }
    // Tables filled from the slice count frames from its beginning, so `start` is added before
    // comparing.
    const auto local = CtcDPAlgorithm::fillDPTable(range, keyword, blank);
    // 0 stands for "no reachable row yet". The strict comparison keeps the earliest of equal rows,
    // unlike the peak rule above, which keeps the latest.
    size_t best = 0;
    for (size_t r = N; r <= range.size(); ++r)
      if (local.dp[r][N] > (best == 0 ? -kF : local.dp[best][N])) best = r;
    const float value = local.dp[best][N];
    const int real = CtcDPAlgorithm::nonWildcardCount(keyword);
    EXPECT_FLOAT_EQ(constrained.score, real > 0 ? value / float(real) : value);
    EXPECT_EQ(constrained.startFrame, local.backtrack[best][N] + start);
    EXPECT_EQ(constrained.endFrame, local.lastMatch[best][N] + start);
  }
}

// Keywords searched together must not reach into one another: more keywords
// than one sweep holds, of every length (none, longer than the frames),
// with repeats, wildcards, ids past the frame and a blank outside it, each
// with its own threshold, give what each gives searched alone.
TEST(CtcDPAlgorithm, KeywordsSearchedTogetherGiveWhatEachGivesAlone) {
  std::mt19937 random(5);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    const int classes = 5;
    const int blank = trial == 3 ? 9 : classes - 1;
    const Frames frames = randomFrames(random, 40, classes);
    std::vector<std::vector<int>> keywords(150);
    std::vector<float> minScores;
    for (auto& keyword : keywords) {
      // Lengths run from 0 to 7, and randomFrames may return a single frame, so some keywords
      // cannot fit.
      keyword.resize(random() % 8);
      for (int& token : keyword) token = int(random() % 7) - 1;  // -1 wildcard, 5 past the frame
      minScores.push_back(-1.0f - float(random() % 6));
    }
    const CtcDPAlgorithm::ClassColumns columns(frames);
    for (bool merge : {false, true}) {
      const auto together = CtcDPAlgorithm::ctcWordSpotEach(columns, keywords, minScores, merge, blank);
      // Keywords that cannot match still own a slot in the result, so index k refers to the same
      // keyword in both lists.
      ASSERT_EQ(together.size(), keywords.size());
      for (size_t k = 0; k < keywords.size(); ++k) {
        SCOPED_TRACE(k);
        expectSpans(together[k], CtcDPAlgorithm::ctcWordSpotMultiple(columns, keywords[k], minScores[k], merge, blank));
      }
    }
  }
}

}  // namespace
}  // namespace aurelo
