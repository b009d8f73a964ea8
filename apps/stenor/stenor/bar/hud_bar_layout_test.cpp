/*
 * Builds models by hand, lays them out and checks the resulting rectangles against numbers worked
 * out from the bar's sizing rules. Most cases go through HUDBarLayout::make, with pillOf asking
 * for the bottom pill and islandOf for the notch placement; the wing-width cases call
 * HUDIslandGeometry::compute directly with hand-made content, so no model state has a part in
 * them. The expected values are literal points, so changing a style's default waveform width,
 * spacing or row height breaks these tests even where the layout logic is unchanged.
 */
#include "stenor/bar/hud_bar_layout.h"

#include <cmath>

#include <gtest/gtest.h>

namespace stenor {
namespace {

using foundation::CGRect;
using foundation::CGSize;

// A fixed instant rather than the clock. The outcomes below are stamped with the same value, so
// they are zero seconds old when laid out and no run depends on when it happens.
const foundation::SystemTime kNow = foundation::SystemTime(std::chrono::seconds(1'780'000'000));

HUDModel recording(double height = 36) {
  HUDModel model;
  model.phase = DictationHUDPhase::recording();
  model.appearance.shape.height = height;
  model.hovered = true;  // cancel and stop show
  return model;
}

HUDBarLayout pillOf(const HUDModel& model) {
  return HUDBarLayout::make(model, HUDColorScheme::dark, HUDPlacementMode::bottomPill, kNow);
}

// Returns the first item of the kind, or null. The pointer points into layout.items, so the layout
// must be a named variable that outlives it; passing a temporary would leave it dangling.
const HUDPlacedItem* find(const HUDBarLayout& layout, HUDItem::Kind kind) {
  for (const HUDPlacedItem& placed : layout.items)
    if (placed.item.kind() == kind) return &placed;
  return nullptr;
}

TEST(HUDBarLayout, PillMeasuresFollowItsHeight) {
  struct Row {
    double height;
    double control, padding, waveHeight;
  };
  // Padding is round(0.17 h): 6.12 gives 6, 8.16 gives 8 and 4.76 gives 5. The waveform's height
  // is max(h - 12, 14): 24, 36 and 16, so none of these rows reaches the floor of 14.
  for (const Row& row : {Row{36, 24, 6, 24}, Row{48, 30, 8, 36}, Row{28, 20, 5, 16}}) {
    SCOPED_TRACE(row.height);
    const HUDBarLayout layout = pillOf(recording(row.height));
    EXPECT_EQ(layout.form, HUDBarLayout::Form::pill);
    EXPECT_EQ(layout.size.height, row.height);
    EXPECT_DOUBLE_EQ(layout.cornerRadius, row.height / 2);
    // The ASSERT forms end the test here, before the empty optional or null pointer would be
    // dereferenced by the lines after them.
    ASSERT_TRUE(layout.wave);
    EXPECT_EQ(layout.wave->height(), row.waveHeight);
    EXPECT_EQ(layout.wave->width(), 56);
    const HUDPlacedItem* stop = find(layout, HUDItem::Kind::stop);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->frame.width(), row.control);
    EXPECT_EQ(stop->frame.height(), row.control);
    EXPECT_DOUBLE_EQ(stop->frame.midY(), row.height / 2);
    EXPECT_DOUBLE_EQ(layout.size.width - stop->frame.maxX(), row.padding);  // the trailing edge padding
    // No leading items: the waveform gets the extra round(0.16 h) before it.
    EXPECT_DOUBLE_EQ(layout.wave->minX(), row.padding + std::round(0.16 * row.height));
  }
}

// At the default height of 36 the cap is 18, so a radius of 10 passes through and 24 is cut to 18.
TEST(HUDBarLayout, CornerRadiusIsTheStylesCappedAtHalfTheHeight) {
  HUDModel model = recording();
  model.appearance.shape.cornerRadius = 10;
  EXPECT_EQ(pillOf(model).cornerRadius, 10);
  model.appearance.shape.cornerRadius = 24;
  EXPECT_EQ(pillOf(model).cornerRadius, 18);
}

TEST(HUDBarLayout, ItemsSitSideBySideWithTheStylesSpacing) {
  HUDModel model = recording();
  model.appearance.level = HUDInteractionLevel::detailed;  // timer and model chip
  const HUDBarLayout layout = pillOf(model);
  ASSERT_EQ(layout.items.size(), 4u);  // timer, chip, cancel, stop
  // With no leading items the waveform comes first, and the same 7-point gap separates it from the
  // timer as separates the items from one another.
  EXPECT_DOUBLE_EQ(layout.items[0].frame.minX(), layout.wave->maxX() + 7);
  for (std::size_t i = 1; i < layout.items.size(); ++i)
    EXPECT_DOUBLE_EQ(layout.items[i].frame.minX(), layout.items[i - 1].frame.maxX() + 7);
  const HUDPlacedItem* chip = find(layout, HUDItem::Kind::modelChip);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->frame.height(), 24);
  // Measures the chip with the layout's own style, the row height and the model's cleanup, so the
  // test holds whatever font is installed: it compares two measurements, not a fixed width.
  const HUDItemMeasure measure{layout.style, 36, model.cleanup, ""};
  EXPECT_EQ(chip->frame.width(), measure.width(HUDItem::modelChip()));
}

TEST(HUDBarLayout, IdleSliverIsSmallGlassInAClickableMargin) {
  HUDModel model;
  model.appearance.elements.idleLine = true;
  HUDBarLayout layout = pillOf(model);
  EXPECT_EQ(layout.form, HUDBarLayout::Form::sliver);
  // The margin is 10 points at each end and 12 above and below: 10 + 44 + 10 = 64 and 12 + 6 + 12
  // = 30. The line is centred in the glass, at 10 + (44 - 22) / 2 = 21 and 12 + (6 - 2) / 2 = 14.
  EXPECT_EQ(layout.size, (CGSize{64, 30}));
  EXPECT_EQ(layout.outline, CGRect(10, 12, 44, 6));
  ASSERT_TRUE(layout.sliverLine);
  EXPECT_EQ(*layout.sliverLine, CGRect(21, 14, 22, 2));

  // Vertical swaps the two axes of every rectangle; the numbers stay the same.
  model.vertical = true;
  layout = pillOf(model);
  EXPECT_EQ(layout.size, (CGSize{30, 64}));
  EXPECT_EQ(layout.outline, CGRect(12, 10, 6, 44));
  EXPECT_EQ(*layout.sliverLine, CGRect(14, 21, 2, 22));
}

TEST(HUDBarLayout, IdleWaveformIsSixtyPercentWide) {
  HUDModel model;
  model.hovered = true;  // the start pill: the idle waveform with the start button
  const HUDBarLayout layout = pillOf(model);
  ASSERT_TRUE(layout.wave);
  EXPECT_EQ(layout.wave->width(), 34);  // round(0.6 × 56)
}

TEST(HUDBarLayout, VerticalColumnTurnsTheWaveform) {
  HUDModel model = recording();
  model.vertical = true;
  const HUDBarLayout layout = pillOf(model);
  EXPECT_EQ(layout.form, HUDBarLayout::Form::column);
  EXPECT_TRUE(layout.waveTurned);
  // The frame is the space taken on screen, so the 56 by 24 waveform appears here as 24 wide and
  // 56 tall.
  EXPECT_EQ(layout.wave->width(), 24);
  EXPECT_EQ(layout.wave->height(), 56);
  EXPECT_EQ(layout.size.width, 36);
  const HUDPlacedItem* cancel = find(layout, HUDItem::Kind::cancel);
  const HUDPlacedItem* stop = find(layout, HUDItem::Kind::stop);
  ASSERT_TRUE(cancel && stop);
  EXPECT_DOUBLE_EQ(cancel->frame.minY(), layout.wave->maxY() + 7);
  EXPECT_DOUBLE_EQ(stop->frame.minY(), cancel->frame.maxY() + 7);
  // Top padding e + x (nothing leads the waveform), bottom e.
  EXPECT_DOUBLE_EQ(layout.wave->minY(), 6 + 6);
  EXPECT_DOUBLE_EQ(layout.size.height - stop->frame.maxY(), 6);
}

// The vertical flag is only a request: content with text gets the horizontal pill instead of a
// column.
TEST(HUDBarLayout, VerticalBarWithTextFallsBackToThePill) {
  HUDModel model;
  model.vertical = true;
  model.appearance.level = HUDInteractionLevel::detailed;  // the receipt's title shows
  model.phase = DictationHUDPhase::outcome({1, "s", DictationOutcome::inserted("Linear", 3), std::nullopt, kNow});
  EXPECT_EQ(pillOf(model).form, HUDBarLayout::Form::pill);
}

HUDBarLayout islandOf(const HUDModel& model) {
  return HUDBarLayout::make(model, HUDColorScheme::dark, HUDPlacementMode::notch, kNow);
}

TEST(HUDBarLayout, SleepingIslandIsTheHousing) {
  HUDModel model;
  model.notch = CGSize{200, 32};
  const HUDBarLayout layout = islandOf(model);
  EXPECT_EQ(layout.form, HUDBarLayout::Form::islandAsleep);
  EXPECT_EQ(layout.size, (CGSize{200, 32}));
  EXPECT_TRUE(layout.squareTop);
  // The sleeping island's bottom corners are a third of the housing's height, about 10.67 here,
  // not the half that a pill uses.
  EXPECT_DOUBLE_EQ(layout.cornerRadius, 32.0 / 3);
  model.notch.reset();
  EXPECT_EQ(islandOf(model).form, HUDBarLayout::Form::sliver);  // no housing: the pill's sliver
}

TEST(HUDBarLayout, AwakeIslandWithoutNotchFloatsWithItsOwnRowHeight) {
  HUDModel model = recording();
  const HUDBarLayout layout = islandOf(model);
  EXPECT_EQ(layout.form, HUDBarLayout::Form::islandAwake);
  // The model asks for a shape height of 36, yet the row is 32: the island does not take its
  // height from the pill's setting. The radius is half the row, and the waveform is 32 - 12 = 20
  // high.
  EXPECT_EQ(layout.size.height, 32);
  EXPECT_EQ(layout.cornerRadius, 16);
  EXPECT_FALSE(layout.squareTop);
  EXPECT_FALSE(layout.waveGap);
  ASSERT_TRUE(layout.wave);
  EXPECT_EQ(layout.wave->height(), 20);
}

TEST(HUDBarLayout, IslandWingsAreSymmetricAboutTheHousing) {
  const HUDStyle style = HUDStyle::vantle().onNotchFill();
  const CGSize notch{200, 32};
  const HUDItemMeasure measure{style, 32, DictationPreferences::Cleanup::light, ""};
  const double C = measure.controlSize();  // 24: limited to the row less 8
  EXPECT_EQ(C, 24);
  // The least waveform room in a wing, round(30.8) = 31. G is the gap between items and P the
  // padding at the island's outer ends.
  const double u = std::round(0.55 * 56);
  const double G = 8, P = 12;

  // Leading items only, with the waveform.
  HUDBarContent content;
  content.showsWave = true;
  content.leading = {HUDItem::start()};
  HUDIslandGeometry g = HUDIslandGeometry::compute(content, style, 32, notch, DictationPreferences::Cleanup::light, "");
  EXPECT_DOUBLE_EQ(g.leadingFill, u);
  // The trailing wing has no items, so its fill also takes the room the start button and its gap
  // use on the other side: 31 + 24 + 8 = 63. Both wings are then 75 wide with padding, and the
  // island is 200 + 2 × 75 = 350. Unequal wings would push the island off the camera housing.
  EXPECT_DOUBLE_EQ(g.trailingFill, u + C + G);
  EXPECT_DOUBLE_EQ(g.width, 200 + 2 * (P + u + C + G));
  EXPECT_FALSE(g.belowWidth);

  // Without the waveform each wing gains one gap beside the housing; not so without a housing.
  content.showsWave = false;
  g = HUDIslandGeometry::compute(content, style, 32, notch, DictationPreferences::Cleanup::light, "");
  // 200 + 2 × (8 + 12 + 24) = 288 with the housing, and 2 × (12 + 24) = 72 without it.
  EXPECT_DOUBLE_EQ(g.width, 200 + 2 * (G + P + C));
  g = HUDIslandGeometry::compute(content, style, 32, std::nullopt, DictationPreferences::Cleanup::light, "");
  EXPECT_DOUBLE_EQ(g.width, 2 * (P + C));
}

TEST(HUDBarLayout, LongIslandTitleWidensUpToTheBelowMaximumKeepingTheWingsEqual) {
  const HUDStyle style = HUDStyle::vantle();
  HUDBarContent content;
  content.showsWave = true;
  content.text = HUDText{std::string(200, 'w'), HUDText::Tone::primary};
  const auto light = DictationPreferences::Cleanup::light;
  HUDIslandGeometry g = HUDIslandGeometry::compute(content, style, 32, std::nullopt, light, "");
  // The 32 beyond the capped title is the row's own side room, giving 282. The fills share what is
  // left after the two 12-point paddings: 282 - 24 = 258, or 129 each.
  EXPECT_DOUBLE_EQ(g.width, 250 + 32);  // the title is capped at 250
  EXPECT_DOUBLE_EQ(g.leadingFill, g.trailingFill);
  EXPECT_DOUBLE_EQ(g.leadingFill + g.trailingFill + 2 * 12, g.width);

  content.trailing = {HUDItem::action(OutcomeAction::useMicrophone("x", std::string(80, 'm')))};
  g = HUDIslandGeometry::compute(content, style, 32, std::nullopt, light, "");
  // The long action chip belongs to the row below and would need more than this; the whole island
  // stops growing at 420, and the wings above it must still split evenly.
  EXPECT_DOUBLE_EQ(g.width, 420);
  EXPECT_DOUBLE_EQ(g.leadingFill, g.trailingFill);
}

TEST(HUDBarLayout, IslandActionChipsGoToTheRowBelow) {
  HUDModel model;
  model.notch = CGSize{200, 32};
  model.appearance.level = HUDInteractionLevel::detailed;
  model.phase = DictationHUDPhase::outcome(
      {1, "s", DictationOutcome::failed("Mic disconnected", OutcomeAction::useMicrophone("b", "Desk mic")),
       std::nullopt, kNow});
  const HUDBarLayout layout = islandOf(model);
  const HUDPlacedItem* action = find(layout, HUDItem::Kind::action);
  ASSERT_NE(action, nullptr);
  EXPECT_GE(action->frame.minY(), 32);  // below the wing row
  ASSERT_TRUE(layout.title);
  EXPECT_LT(layout.title->maxX(), action->frame.minX());
  // The wing row of 32, the row below of 30 and 6 points of padding under it, 68 in all.
  EXPECT_EQ(layout.size.height, 32 + 30 + 6);
  ASSERT_TRUE(layout.waveGap);
  // The gap in the waveform is as wide as the housing, so no bars are spent behind the camera.
  EXPECT_DOUBLE_EQ(layout.waveGap->upper - layout.waveGap->lower, 200);
}

// The timer's width depends on the length of its text, so a six-character time needs more room
// than a five-character one. Minutes are not carried into hours (6000 s reads 100:00), and a
// negative time reads as zero.
TEST(HUDBarLayout, TimerEstimateGrowsPastAHundredMinutes) {
  const HUDItemMeasure shortRun{HUDStyle::vantle(), 36, DictationPreferences::Cleanup::light, "12:05"};
  const HUDItemMeasure longRun{HUDStyle::vantle(), 36, DictationPreferences::Cleanup::light, "100:00"};
  EXPECT_GT(longRun.width(HUDItem::timer()), shortRun.width(HUDItem::timer()));
  EXPECT_EQ(elapsedText(65), "1:05");
  EXPECT_EQ(elapsedText(-3), "0:00");
  EXPECT_EQ(elapsedText(6000), "100:00");
  EXPECT_EQ(wordCountText(1), "1 word");
  EXPECT_EQ(wordCountText(0), "0 words");
}

}  // namespace
}  // namespace stenor
