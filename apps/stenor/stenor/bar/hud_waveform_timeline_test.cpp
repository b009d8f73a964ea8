/*
 * Drives the timeline with made-up dates and checks its clocks, frame spacing and frozen still;
 * the first test also passes the clocks on to HUDEqualizer.
 */
#include "stenor/bar/hud_waveform_timeline.h"

#include <cmath>

#include <gtest/gtest.h>

#include "stenor/bar/hud_equalizer.h"
#include "stenor/bar/hud_colors.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;

// In reference-date seconds this is 1,780,000,000 - 978,307,200 = 801,692,800, so `time` at kStart
// is 2,800.
const foundation::SystemTime kStart = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

TEST(HUDWaveformTimeline, FramesFollowAtSixtyASecondAndClocksRunFromTheChange) {
  HUDWaveformTimeline timeline;
  timeline.show(HUDWaveState::listening, kStart);
  // The first state starts no blend.
  EXPECT_FALSE(timeline.clocks(kStart, false).previous);
  // No change has been recorded yet, so stateTime counts from the epoch, about 1.78e9 seconds.
  EXPECT_GT(timeline.clocks(kStart, false).stateTime, 1e6);

  // A scripted level stream, one set of bands per 1/30 s, drawn on each frame.
  HUDEqualizer::Frame frame;
  frame.size = {56, 24};
  frame.colors = HUDColorPreset::vantle().colors;
  foundation::SystemTime now = kStart;
  std::vector<double> middleHeights;
  // Six ticks raise all nine bands from 0 to 1 in steps of 0.2, with two frames to each tick.
  for (int tick = 0; tick < 6; ++tick) {
    frame.bands = std::vector<float>(9, static_cast<float>(tick) / 5);
    for (int f = 0; f < 2; ++f) {
      const auto next = timeline.nextFrame(now, false);
      ASSERT_TRUE(next);
      EXPECT_EQ(*next - now, std::chrono::duration_cast<foundation::SystemTime::duration>(HUDWaveformTimeline::kFrameInterval));
      now = *next;
      const auto clocks = timeline.clocks(now, false);
      frame.time = clocks.time;
      frame.stateTime = clocks.stateTime;
      const auto bars = HUDEqualizer::bars(timeline.state(), clocks.previous, frame);
      // Heights 0 and 1 belong to tick 0, 2 and 3 to tick 1, so comparing i with i - 2 below sets
      // a tick against the one before it.
      middleHeights.push_back(bars[bars.size() / 2].height);
    }
  }
  // The meter follows the stream: louder bands, taller middle bar.
  for (std::size_t i = 2; i < middleHeights.size(); i += 2) EXPECT_GT(middleHeights[i], middleHeights[i - 2]);

  timeline.show(HUDWaveState::transcribing, now);
  const auto changed = timeline.clocks(now + 100ms, false);
  EXPECT_EQ(changed.previous, HUDWaveState::listening);
  EXPECT_NEAR(changed.stateTime, 0.1, 1e-6);
  timeline.show(HUDWaveState::transcribing, now + 200ms);  // the same state is no change
  // 0.3 s counts from the first switch to transcribing; had the repeated show() restarted the
  // clock, this would read 0.1.
  EXPECT_NEAR(timeline.clocks(now + 300ms, false).stateTime, 0.3, 1e-6);
}

TEST(HUDWaveformTimeline, FrozenIsOneSettledStillWithoutFrames) {
  HUDWaveformTimeline timeline;
  timeline.show(HUDWaveState::done, kStart);
  timeline.show(HUDWaveState::error, kStart + 1s);
  // These dates run from 1 s before the change to error until 4,999 s after it; the frozen result
  // depends on neither the date nor the state left behind.
  for (auto at : {kStart, kStart + 5s, kStart + 5000s}) {
    const auto clocks = timeline.clocks(at, true);
    EXPECT_EQ(clocks, (HUDWaveformTimeline::Clocks{0.716, 2, std::nullopt}));
  }
  EXPECT_FALSE(timeline.nextFrame(kStart, true));
}

TEST(HUDWaveformTimeline, TimeIsSecondsSinceTheReferenceDateModuloTenThousand) {
  HUDWaveformTimeline timeline;
  timeline.show(HUDWaveState::idle, kStart);
  const double expected = std::fmod(1'780'000'000.0 - 978'307'200.0, 10000.0);
  EXPECT_NEAR(timeline.clocks(kStart, false).time, expected, 1e-6);
}

}  // namespace
}  // namespace stenor
