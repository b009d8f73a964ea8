/*
 * Draws the dictation bar into images and checks them as whole pictures, as sizes and as single
 * pixels. A table of named fixtures feeds two of the tests: a fixture changes a fresh model, the
 * layout is measured from that model, and the renderer paints the layout. The other tests build
 * small models by hand and sample a pixel where one colour should show. Time is passed in as a
 * constant throughout, so the pictures don't depend on when the tests run.
 */
#include "stenor/bar/hud_bar_renderer.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "appkit/image_surface.h"
#include "support/reference_image.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

using foundation::CGSize;

// The one clock value for receipts, layouts and drawing. Reading the real clock anywhere here
// would make elapsed times differ from run to run and break the reference pictures.
const foundation::SystemTime kNow = foundation::SystemTime(std::chrono::seconds(1'780'000'000));
// The levels all differ and stay within 0...1, so a band drawn in the wrong place changes the
// picture and no value relies on clamping.
const std::vector<float> kBands = {0.18f, 0.42f, 0.78f, 0.55f, 0.92f, 0.61f, 0.34f, 0.5f, 0.22f};

DictationReceipt receipt(DictationOutcome outcome) { return {1, "fixture", std::move(outcome), std::nullopt, kNow}; }

// Shared start of the listening fixtures. It has to run before their own changes, and the start
// time gives them a constant 12 seconds of recording.
void listening(HUDModel& m) {
  m.phase = DictationHUDPhase::recording();
  m.bands = kBands;
  m.recordingStartedAt = kNow - std::chrono::seconds(12);
}

// One row of the table. The name is both the failure label and the stem of the PNG file. Rows
// leave out placement and scheme when the defaults fit; as these are filled by position, a row
// that changes the scheme must also spell out the placement.
struct Fixture {
  std::string name;
  std::function<void(HUDModel&)> configure;
  HUDPlacementMode placement = HUDPlacementMode::bottomPill;
  HUDColorScheme scheme = HUDColorScheme::dark;
};

// Adding a row extends both loops below: the first looks for a PNG of that name, the second checks
// the picture's size.
std::vector<Fixture> fixtures() {
  return {
      {"pill-idle-line", [](HUDModel& m) { m.appearance.elements.idleLine = true; }},
      {"pill-idle-hover",
       [](HUDModel& m) {
         m.hovered = true;
         m.hotkey = HUDHotkeyHint{"⌥ /", true};
         m.appearance.level = HUDInteractionLevel::detailed;
       }},
      {"pill-listening-equalizer", listening},
      {"pill-listening-thread",
       [](HUDModel& m) {
         listening(m);
         m.appearance.waveform = HUDWaveformStyle::thread;
       }},
      {"pill-listening-beads",
       [](HUDModel& m) {
         listening(m);
         m.appearance.waveform = HUDWaveformStyle::beads;
       }},
      {"pill-detailed-listening-hover",
       [](HUDModel& m) {
         listening(m);
         m.hovered = true;
         m.cleanup = DictationPreferences::Cleanup::balanced;
         m.appearance.level = HUDInteractionLevel::detailed;
       }},
      {"pill-transcribing", [](HUDModel& m) { m.phase = DictationHUDPhase::processing("transcribing"); }},
      {"pill-cleaning", [](HUDModel& m) { m.phase = DictationHUDPhase::processing("cleaning"); }},
      {"pill-detailed-inserted",
       [](HUDModel& m) {
         m.appearance.level = HUDInteractionLevel::detailed;
         m.phase = DictationHUDPhase::outcome(receipt(DictationOutcome::inserted("Linear", 23)));
       }},
      {"pill-nothing-heard", [](HUDModel& m) { m.phase = DictationHUDPhase::outcome(receipt(DictationOutcome::nothingHeard())); }},
      {"pill-error-action",
       [](HUDModel& m) {
         m.phase = DictationHUDPhase::outcome(receipt(
             DictationOutcome::failed("Mic disconnected", OutcomeAction::useMicrophone("builtin", "Desk mic"))));
       }},
      {"pill-paper-listening",
       [](HUDModel& m) {
         listening(m);
         // Just the colours are taken from the preset, so its corner radius of 12 is set by hand
         // on the next line.
         m.appearance.colors = HUDColorPreset::paper().colors;
         m.appearance.shape.cornerRadius = 12;
       },
       HUDPlacementMode::bottomPill, HUDColorScheme::light},
      {"column-listening",
       [](HUDModel& m) {
         listening(m);
         // The column is requested through the model alone; the placement stays at the default
         // bottomPill.
         m.vertical = true;
         m.hovered = true;
       }},
      {"island-notch-asleep", [](HUDModel& m) { m.notch = CGSize{200, 32}; }, HUDPlacementMode::notch},
      {"island-notch-listening",
       [](HUDModel& m) {
         listening(m);
         m.notch = CGSize{200, 32};
         m.hovered = true;
       },
       HUDPlacementMode::notch},
      {"island-live-words",
       [](HUDModel& m) {
         listening(m);
         m.notch = CGSize{200, 32};
         m.appearance.elements.liveWords = true;
         m.liveText = "so let's ship the hotkey fix first and then look at the model picker before Friday";
       },
       HUDPlacementMode::notch},
      {"island-floating-error",
       [](HUDModel& m) {
         // No notch size is set here although the placement is notch, unlike the other island
         // rows.
         m.phase = DictationHUDPhase::outcome(
             receipt(DictationOutcome::failed("Microphone didn't respond", OutcomeAction::restartVantle())));
       },
       HUDPlacementMode::notch},
  };
}

// The model is configured before the layout is made, because the layout is measured from it; the
// same model then goes to the renderer so that both agree.
appkit::CairoSurface render(const Fixture& fixture) {
  HUDModel model;
  model.frozenNow = kNow;
  fixture.configure(model);
  const HUDBarLayout layout = HUDBarLayout::make(model, fixture.scheme, fixture.placement, kNow);
  HUDDrawOptions options;
  options.snapshot = true;
  options.scale = 2;
  options.now = kNow;
  // The margin of 26 and the scale of 2 reappear as numbers in the size test below, so they must
  // change together.
  return renderHUDBarPicture(layout, model, options, 26);
}

TEST(HUDBarRenderer, EveryStateMatchesItsReferencePicture) {
  const fs::path references = support::sourceDirectory() / "apps/stenor/stenor/bar/testdata/renders";
  for (const Fixture& fixture : fixtures()) {
    // Names the fixture in a failure message. The checks are EXPECT, so one differing picture
    // doesn't hide the rest.
    SCOPED_TRACE(fixture.name);
    appkit::CairoSurface picture = render(fixture);
    EXPECT_TRUE(support::matchesReference(picture.get(), references / (fixture.name + ".png")));
  }
}

TEST(HUDBarRenderer, PictureIsTheMeasuredBarPlusItsMargin) {
  for (const Fixture& fixture : fixtures()) {
    SCOPED_TRACE(fixture.name);
    // Measured apart from render(), with the same configuration and the same time, to get the size
    // the picture should have.
    HUDModel model;
    fixture.configure(model);
    const HUDBarLayout layout = HUDBarLayout::make(model, fixture.scheme, fixture.placement, kNow);
    appkit::CairoSurface picture = render(fixture);
    // 52 is the margin of 26 on both sides and 2 is the scale: a bar 100 points wide gives 2 *
    // (100 + 52) = 304 pixels. The comparison is exact, so layout sizes must fall on half points.
    EXPECT_EQ(cairo_image_surface_get_width(picture.get()), 2 * (layout.size.width + 52));
    EXPECT_EQ(cairo_image_surface_get_height(picture.get()), 2 * (layout.size.height + 52));
  }
}

// One model passes through three looks, with the same pixel read after each change.
TEST(HUDBarRenderer, SliverLineTakesTheForegroundOrTheErrorColour) {
  HUDModel model;
  model.appearance.elements.idleLine = true;
  HUDDrawOptions options;
  options.shadows = false;
  // With a margin of 0 the picture starts at the bar's own edge, so the fixed pixel isn't shifted
  // by empty space around it.
  auto centre = [&](const HUDModel& m) {
    const HUDBarLayout layout = HUDBarLayout::make(m, HUDColorScheme::dark, HUDPlacementMode::bottomPill, kNow);
    appkit::CairoSurface picture = renderHUDBarPicture(layout, m, options, 0);
    return appkit::pixelAt(picture.get(), 32, 15);
  };
  const appkit::Pixel line = centre(model);
  EXPECT_GT(line.red, 150);  // #F4F4F5 at 0.62 over the dark glass
  // Red and blue nearly equal means grey. Red comes to about 0.62 * 244 + 0.38 * 22 = 160, and
  // blue lands within a few steps of it.
  EXPECT_NEAR(line.red, line.blue, 4);
  model.warning = HUDWarning{"Microphone access is off", OutcomeAction::openMicrophoneSettings()};
  const appkit::Pixel warning = centre(model);  // #FFB04A, amber
  // Amber has red 255 and blue 74, so the two limits tell it from the grey line, where both
  // channels are alike.
  EXPECT_GT(warning.red, 200);
  EXPECT_LT(warning.blue, 120);
  // Both the warning and the idle line have to go, since either one would colour the sampled
  // pixel.
  model.warning.reset();
  model.appearance.elements.idleLine = false;
  const appkit::Pixel bare = centre(model);  // only the glass: #16171B
  EXPECT_LT(bare.red, 40);
}

TEST(HUDBarRenderer, GlassIsDrawnAtItsOpaqueOpacity) {
  HUDModel model;
  model.phase = DictationHUDPhase::processing("transcribing");
  HUDDrawOptions options;
  options.shadows = false;
  const HUDBarLayout layout = HUDBarLayout::make(model, HUDColorScheme::dark, HUDPlacementMode::bottomPill, kNow);
  appkit::CairoSurface picture = renderHUDBarPicture(layout, model, options, 0);
  const appkit::Pixel glass = appkit::pixelAt(picture.get(), 4, 18);
  // 199 is 0xC7, the alpha of the vantle surface. The drawn glass is expected 0.12 more opaque:
  // 199 + 30.6 rounds to 230, give or take 2.
  EXPECT_NEAR(glass.alpha, std::lround((199.0 / 255 + 0.12) * 255), 2);
  EXPECT_NEAR(glass.red, 0x16, 3);
  EXPECT_EQ(appkit::pixelAt(picture.get(), 0, 0).alpha, 0);  // outside the round end
}

}  // namespace
}  // namespace stenor
