/*
 * Checks the bar row as numbers: count, positions, heights, colours and the blend between states.
 * Most tests use a canvas of 56 by 24 points, which gives 10 bars, and work out the expected
 * values from the same formulas written out again here. A change to a constant in the equalizer
 * therefore has to be repeated in these tests. Clocks are set by hand in the frame, so nothing
 * waits for real time.
 */
#include "stenor/bar/hud_equalizer.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace stenor {
namespace {

using HUDEqualizer::Frame;
using HUDEqualizer::Gap;

// Both clocks stay at 0, with no bands and no gap, until a test sets them.
Frame frame(double width, double height = 24) {
  Frame f;
  f.size = {width, height};
  f.colors = HUDColorPreset::vantle().colors;
  return f;
}

TEST(HUDEqualizer, BarCountFollowsTheWidth) {
  // The first two rows hit the limits: 20 / 5.6 rounds to 4 and is raised to 5, and 300 / 5.6
  // rounds to 54 and is cut to 40. With the gap, 156 / 5.6 rounds to 28.
  const struct {
    double width;
    std::optional<Gap> gap;
    std::size_t count;
  } rows[] = {
      {20, std::nullopt, 5},     {300, std::nullopt, 40},  {56, std::nullopt, 10},
      {58.8, std::nullopt, 11},  // 10.5 rounds away from zero
      {47.6, std::nullopt, 9},   // 8.5 likewise
      {256, Gap{100, 200}, 28},  // the gap's width does not count
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.width);
    Frame f = frame(row.width);
    f.gap = row.gap;
    // The states must agree on the count, because blending pairs the bars by index.
    for (HUDWaveState state : kAllHUDWaveStates) EXPECT_EQ(HUDEqualizer::bars(state, f).size(), row.count);
  }
}

TEST(HUDEqualizer, LayoutSpansTheCanvas) {
  const auto bars = HUDEqualizer::bars(HUDWaveState::idle, frame(56));
  EXPECT_DOUBLE_EQ(bars.front().x, 2);
  EXPECT_DOUBLE_EQ(bars.back().x, 54);
  for (const HUDWaveBar& b : bars) {
    EXPECT_DOUBLE_EQ(b.y, 12);
    EXPECT_DOUBLE_EQ(b.width, 2.6);
  }
  // Idle is a low arch in the foreground colour at half its alpha.
  EXPECT_DOUBLE_EQ(bars.front().height, 2.6);
  EXPECT_GT(bars[4].height, bars[1].height);
  // The vantle foreground is opaque, so half its alpha is exactly 0.5.
  EXPECT_EQ(bars.front().color, HUDColorPreset::vantle().colors.foreground.withAlpha(0.5));
}

TEST(HUDEqualizer, BarsSkipTheGap) {
  Frame f = frame(256);
  f.gap = Gap{100, 200};
  const auto bars = HUDEqualizer::bars(HUDWaveState::listening, f);
  EXPECT_DOUBLE_EQ(bars.front().x, 2);
  EXPECT_DOUBLE_EQ(bars.back().x, 254);
  // Strictly inside is forbidden; a bar centred on the gap's edge is allowed.
  for (const HUDWaveBar& b : bars) EXPECT_FALSE(b.x > 100 && b.x < 200) << b.x;
}

TEST(HUDEqualizer, LevelMeterFollowsTheBands) {
  Frame f = frame(56);  // 10 bars, R = 20.64
  const double R = 0.86 * 24;
  const auto K = [](int i) { return 0.5 + 0.5 * std::sin((i + 0.5) * std::numbers::pi / 10); };
  // No bands are set yet, which counts as silence: bars of 3 points.
  for (const HUDWaveBar& b : HUDEqualizer::bars(HUDWaveState::listening, f)) EXPECT_DOUBLE_EQ(b.height, 3);

  // 2 and -1 lie outside the range on purpose and must act as 1 and 0.
  f.bands = {2.0f, -1.0f, 0.5f, 0.25f};  // more bars than bands: neighbours share
  const auto bars = HUDEqualizer::bars(HUDWaveState::listening, f);
  const double expected[] = {1, 1, 1, 0, 0, 0.5, 0.5, 0.5, 0.25, 0.25};  // band floor(i * 4 / 10)
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(bars[i].height, 3 + K(i) * (R - 3) * expected[i], 1e-12);
    EXPECT_EQ(bars[i].color, f.colors.listening);
  }
}

TEST(HUDEqualizer, MotionsFollowTheirClocks) {
  Frame f = frame(56);
  // The two clocks get different values, so a motion that reads the wrong one fails.
  f.time = 0.5;
  f.stateTime = 0.2;
  const double R = 0.86 * 24;

  // The transcribing pulse centre sits at (0.95 t mod 1.35) - 0.18.
  const auto pulse = HUDEqualizer::bars(HUDWaveState::transcribing, f);
  const double c = std::fmod(0.95 * 0.5, 1.35) - 0.18;
  // Bar 3 is picked because it lies near the pulse: its place is 0.333 and the centre is 0.475 -
  // 0.18 = 0.295, which gives a strength of about 0.9.
  const double U3 = std::exp(-std::pow(3.0 / 9 - c, 2) / 0.01445);
  EXPECT_NEAR(pulse[3].height, 3 + 0.42 * R * U3, 1e-12);
  EXPECT_NEAR(pulse[3].color.alpha, f.colors.transcribing.alpha * (0.38 + 0.62 * U3), 1e-12);

  // Error bars alternate tall and short and shake with the state clock.
  const auto shake = HUDEqualizer::bars(HUDWaveState::error, f);
  const double dx = 3.2 * std::sin(38 * 0.2) * std::exp(-3.5 * 0.2);
  EXPECT_NEAR(shake[0].x, 2 + dx, 1e-12);
  // The sine's argument is 2 * 0.5 + i, so 1 for the first bar and 2 for the second.
  EXPECT_NEAR(shake[0].height, R * 0.62 * (0.85 + 0.15 * std::sin(1.0)), 1e-12);
  EXPECT_NEAR(shake[1].height, R * 0.28 * (0.85 + 0.15 * std::sin(2.0)), 1e-12);

  // Cleaning bars are wider and move towards the foreground under the highlight.
  const auto sweep = HUDEqualizer::bars(HUDWaveState::cleaning, f);
  EXPECT_DOUBLE_EQ(sweep[0].width, 3.2);
  EXPECT_EQ(sweep[0].color.alpha, f.colors.cleaning.alpha);

  // Nothing heard settles in half a second into a shallow arc.
  f.stateTime = 5;
  // After 5 s the fall is complete, so the final values can be compared without the easing.
  const auto sag = HUDEqualizer::bars(HUDWaveState::nothing, f);
  EXPECT_DOUBLE_EQ(sag[0].height, 2);
  EXPECT_NEAR(sag[0].color.alpha, f.colors.nothing.alpha * 0.5, 1e-12);
  EXPECT_NEAR(sag[5].y, 12 + 2.2 * std::sin(std::numbers::pi * 5 / 9), 1e-12);
}

TEST(HUDEqualizer, DoneBarsGatherOnTheTick) {
  Frame f = frame(56);
  f.stateTime = 0;
  // At the moment of change no bar has left its place in the row.
  const auto start = HUDEqualizer::bars(HUDWaveState::done, f);
  EXPECT_DOUBLE_EQ(start[0].x, 2);
  EXPECT_DOUBLE_EQ(start[0].height, 3);

  f.stateTime = 10;  // long settled: on the tick, bounce gone
  const auto settled = HUDEqualizer::bars(HUDWaveState::done, f);
  // The centre is the middle of the canvas and the size repeats the rule for a frame without a
  // gap, 22.8 here.
  const auto tick = HUDEqualizer::checkPoints(10, {{28, 12}, std::min(0.6 * 56, 0.95 * 24)}, false);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(settled[i].x, tick[i].x, 1e-9);
    EXPECT_NEAR(settled[i].y, tick[i].y, 1e-9);
    // A looser tolerance than for the positions, as the bounce fades towards zero but never quite
    // reaches it.
    EXPECT_NEAR(settled[i].height, 2.6, 1e-6);
  }
}

TEST(HUDEqualizer, TickPoints) {
  // A size of 100 turns the tick's fractions into whole points that are easy to read.
  const auto points = HUDEqualizer::checkPoints(3, {{10, 20}, 100}, false);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_NEAR(points[0].x, 10 - 42, 1e-9);
  EXPECT_NEAR(points[0].y, 20 + 2, 1e-9);
  EXPECT_NEAR(points[2].x, 10 + 44, 1e-9);
  EXPECT_NEAR(points[2].y, 20 - 32, 1e-9);
  // The middle point lies half the length along, on the long second stroke.
  const double first = std::hypot(30, 30), second = std::hypot(56, 64);
  // The strokes are about 42.4 and 85.0 long, so the halfway point at 63.7 lies a quarter of the
  // way along the second.
  const double u = ((first + second) / 2 - first) / second;
  EXPECT_NEAR(points[1].x, 10 + (-12 + 56 * u), 1e-9);
  EXPECT_NEAR(points[1].y, 20 + (32 - 64 * u), 1e-9);

  // Turned: (x, y) becomes (-y, x).
  const auto turned = HUDEqualizer::checkPoints(3, {{0, 0}, 1}, true);
  // The first corner (-0.42, 0.02) turns into (-0.02, -0.42).
  EXPECT_NEAR(turned[0].x, -0.02, 1e-12);
  EXPECT_NEAR(turned[0].y, -0.42, 1e-12);
  EXPECT_NEAR(turned[2].x, 0.32, 1e-12);
  EXPECT_NEAR(turned[2].y, 0.44, 1e-12);

  // Two points are the least that have spacing, and they must be the tick's two ends.
  const auto ends = HUDEqualizer::checkPoints(2, {{0, 0}, 1}, false);
  EXPECT_NEAR(ends[0].x, -0.42, 1e-12);
  EXPECT_NEAR(ends[1].x, 0.44, 1e-12);
}

TEST(HUDEqualizer, QuarterTurnTurnsOnlyTheTick) {
  Frame f = frame(56);
  f.time = 1.3;
  f.stateTime = 0.1;
  Frame turned = f;
  turned.quarterTurn = true;
  for (HUDWaveState state : kAllHUDWaveStates) {
    // Done is the one state that reads the flag, and it is compared separately below.
    if (state == HUDWaveState::done) continue;
    SCOPED_TRACE(waveStateText(state));
    EXPECT_EQ(HUDEqualizer::bars(state, f), HUDEqualizer::bars(state, turned));
  }
  // Both frames must be settled, since at the start the bars still stand in the row and the tick's
  // direction wouldn't show.
  f.stateTime = turned.stateTime = 10;
  EXPECT_NE(HUDEqualizer::bars(HUDWaveState::done, f), HUDEqualizer::bars(HUDWaveState::done, turned));
}

TEST(HUDEqualizer, TickSitsRightOfTheGap) {
  Frame f = frame(256);
  f.gap = Gap{100, 200};
  f.stateTime = 10;
  // The tick is centred at 228 with size 21.6, so its leftmost point is near 219.
  for (const HUDWaveBar& b : HUDEqualizer::bars(HUDWaveState::done, f)) EXPECT_GT(b.x, 200);
}

TEST(HUDEqualizer, ChangesBlendFromTheSettledPreviousState) {
  Frame f = frame(56);
  f.time = 2;
  f.stateTime = 0.1;
  Frame settledPrevious = f;
  // Repeats the 10 seconds the blend adds to the old state's clock.
  settledPrevious.stateTime = 10.1;
  const auto now = HUDEqualizer::bars(HUDWaveState::error, f);
  const auto before = HUDEqualizer::bars(HUDWaveState::nothing, settledPrevious);
  const auto blended = HUDEqualizer::bars(HUDWaveState::error, HUDWaveState::nothing, f);
  // A tenth of a second into 0.32 s gives c = 1 - 0.6875³, about 0.675, so the new state already
  // outweighs the old.
  const double c = 1 - std::pow(1 - 0.1 / 0.32, 3);
  for (std::size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(blended[i].height, before[i].height + (now[i].height - before[i].height) * c, 1e-12);
    EXPECT_NEAR(blended[i].x, before[i].x + (now[i].x - before[i].x) * c, 1e-12);
    EXPECT_NEAR(blended[i].color.red, before[i].color.red + (now[i].color.red - before[i].color.red) * c, 1e-12);
  }
  // No blend without a previous state, for the same state, or once it is over.
  EXPECT_EQ(HUDEqualizer::bars(HUDWaveState::error, std::nullopt, f), now);
  EXPECT_EQ(HUDEqualizer::bars(HUDWaveState::error, HUDWaveState::error, f), now);
  // Exactly at the end of the blend the result must equal the plain new state, not merely come
  // close to it.
  f.stateTime = 0.32;
  EXPECT_EQ(HUDEqualizer::bars(HUDWaveState::error, HUDWaveState::nothing, f), HUDEqualizer::bars(HUDWaveState::error, f));
}

}  // namespace
}  // namespace stenor
