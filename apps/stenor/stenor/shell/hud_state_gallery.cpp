// The bar state gallery: every state of the dictation bar worth looking at,
// drawn through the bar's own drawing on an imitation of a desktop, in the
// dark and the light scheme, with one contact sheet per group.
#include <cmath>
#include <cstdio>
#include <functional>

#include "appkit/image_surface.h"
#include "appkit/text.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "stenor/bar/hud_asset_library.h"
#include "stenor/bar/hud_bar_renderer.h"
#include "stenor/bar/hud_symbols.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/hud_state_fixtures.h"

namespace stenor {

namespace {

using foundation::CGRect;
using foundation::CGSize;

// Pixels per unit: a picture 560 units wide comes out as 1120 pixels.
constexpr double kScale = 2;
constexpr double kWidth = 560;

// The notch set is 150 high whatever the model's direction; otherwise a vertical bar gets 200 and
// a horizontal one 120.
double pictureHeight(const HUDModel& model, bool notch) { return notch ? 150 : (model.vertical ? 200 : 120); }

// Paints from back to front: desktop, window, then the menu bar strip and the notch. It covers the
// whole surface, so it has to run before the bar is drawn.
void drawBackdrop(cairo_t* cr, HUDColorScheme scheme, bool menuBar, std::optional<CGSize> notch, double height) {
  const bool dark = scheme == HUDColorScheme::dark;
  dark ? cairo_set_source_rgb(cr, 0.16, 0.19, 0.25) : cairo_set_source_rgb(cr, 0.84, 0.86, 0.90);
  cairo_paint(cr);
  // A window of some other program, with six lines of text.
  const CGRect window(-40, menuBar ? 44 : 22, 420, 150);
  appkit::roundedRectPath(cr, window, 10);
  appkit::setColor(cr, dark ? appkit::RGBA{1, 1, 1, 0.15} : appkit::RGBA{1, 1, 1, 1});
  cairo_fill(cr);
  double y = window.minY() + 18;
  for (double width : {300.0, 360.0, 240.0, 330.0, 280.0, 200.0}) {
    appkit::roundedRectPath(cr, CGRect(window.minX() + 18, y, width, 6), 2);
    appkit::setColor(cr, dark ? appkit::RGBA{1, 1, 1, 0.13} : appkit::RGBA{0, 0, 0, 0.12});
    cairo_fill(cr);
    // Line height 6 plus a gap of 7: without a menu bar the lines start at 40, 53 and so on to
    // 105.
    y += 6 + 7;
  }
  if (!menuBar) return;
  const double strip = notch ? notch->height : 24;
  cairo_rectangle(cr, 0, 0, kWidth, strip);
  appkit::setColor(cr, dark ? appkit::RGBA{0, 0, 0, 0.35} : appkit::RGBA{1, 1, 1, 0.55});
  cairo_fill(cr);
  if (notch) {
    appkit::bottomRoundedRectPath(cr, CGRect((kWidth - notch->width) / 2, 0, notch->width, notch->height), 10);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_fill(cr);
  }
  (void)height;
}

// Passed to drawHUDBar through its options. A file that gives no frames yields an empty slot
// frame, not an error.
HUDSlotFrame slotFrame(const fs::path& file, double time) {
  const HUDAssetFrames* frames = HUDAssetFrames::load(file);
  if (frames == nullptr) return {};
  return {frames->frame(time), frames->count()};
}

// One fixture's picture at scale 2.
appkit::CairoSurface picture(const HUDStateFixture& fixture, HUDColorScheme scheme, bool notch) {
  // A new model for each picture keeps one fixture's settings out of the next. The frozen clock is
  // also the time given to the layout and the drawing below, so elapsed times agree.
  HUDModel model;
  model.frozenNow = HUDStateGallery::clock();
  fixture.configure(model);
  const double height = pictureHeight(model, notch);
  appkit::CairoSurface surface = appkit::makeImageSurface(static_cast<int>(kWidth * kScale), static_cast<int>(height * kScale));
  appkit::CairoContext cr(cairo_create(surface.get()));
  cairo_scale(cr.get(), kScale, kScale);
  drawBackdrop(cr.get(), scheme, notch, notch ? model.notch : std::nullopt, height);
  const HUDPlacementMode placement = notch ? HUDPlacementMode::notch : HUDPlacementMode::bottomPill;
  const HUDBarLayout layout = HUDBarLayout::make(model, scheme, placement, HUDStateGallery::clock());
  const double x = (kWidth - layout.size.width) / 2;
  // A bar with a notch hangs from the top edge; without one it sits 30 down, 6 below the 24 high
  // strip. The pill is centred: a bar 40 high in a picture of 120 starts at 40.
  const double y = notch ? (model.notch ? 0 : 30) : (height - layout.size.height) / 2;
  HUDDrawOptions options;
  options.snapshot = true;
  options.scale = kScale;
  options.now = HUDStateGallery::clock();
  options.slotFrames = slotFrame;
  // Limits the shift to the bar, so the caption below is placed in picture coordinates.
  cairo_save(cr.get());
  cairo_translate(cr.get(), x, y);
  drawHUDBar(cr.get(), layout, model, options);
  cairo_restore(cr.get());
  const appkit::Font caption{.size = 11, .weight = appkit::FontWeight::medium, .face = appkit::FontFace::monospaced};
  const CGSize size = appkit::measureText(fixture.caption, caption);
  appkit::drawText(cr.get(), fixture.caption, caption, CGRect(10, height - 10 - size.height, kWidth - 20, size.height),
                   scheme == HUDColorScheme::dark ? appkit::RGBA{1, 1, 1, 0.55} : appkit::RGBA{0, 0, 0, 0.5});
  return surface;
}

// Works in pixels, with no scale, so the cells keep their size: two cells 240 high give a sheet of
// 480.
appkit::CairoSurface stacked(const std::vector<appkit::CairoSurface>& cells) {
  int height = 0;
  for (const auto& cell : cells) height += cairo_image_surface_get_height(cell.get());
  appkit::CairoSurface sheet = appkit::makeImageSurface(static_cast<int>(kWidth * kScale), height);
  appkit::CairoContext cr(cairo_create(sheet.get()));
  double y = 0;
  for (const auto& cell : cells) {
    cairo_set_source_surface(cr.get(), cell.get(), 0, y);
    cairo_paint(cr.get());
    y += cairo_image_surface_get_height(cell.get());
  }
  return sheet;
}

// Render and encode failures become a SpikeError that names the file; a failed write passes
// through as it is.
void write(cairo_surface_t* surface, const fs::path& file) {
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    throw SpikeError::socketFailed("Could not render " + file.filename().string());
  std::string bytes;
  try {
    bytes = appkit::pngBytes(surface);
  } catch (const foundation::Error&) {
    throw SpikeError::socketFailed("Could not encode " + file.filename().string());
  }
  foundation::writeFileAtomically(file, bytes);
}

}  // namespace

foundation::SystemTime HUDStateGallery::clock() {
  return foundation::SystemTime(std::chrono::seconds(1'780'000'000));
}

// Draws all dark pictures in fixture order, then the dark sheets, then the same in light, and
// returns the paths in that order. The set decides what is drawn; placement only starts the file
// names. A failure throws and leaves the files already written.
std::vector<fs::path> HUDStateGallery::render(Fixtures set, const std::string& placement, const fs::path& to) {
  foundation::createDirectories(to);
  const bool notch = set == Fixtures::notch;
  const std::vector<HUDStateFixture>& fixtures = notch ? notchFixtures() : pillFixtures();
  // Group names in order of first appearance, which the map of cells can't give because it sorts
  // by name.
  std::vector<std::string> groups;
  for (const HUDStateFixture& f : fixtures)
    if (std::find(groups.begin(), groups.end(), f.group) == groups.end()) groups.push_back(f.group);
  std::vector<fs::path> written;
  for (const HUDColorScheme scheme : {HUDColorScheme::dark, HUDColorScheme::light}) {
    const std::string word = scheme == HUDColorScheme::dark ? "dark" : "light";
    std::map<std::string, std::vector<appkit::CairoSurface>> cells;
    for (const HUDStateFixture& fixture : fixtures) {
      appkit::CairoSurface shot = picture(fixture, scheme, notch);
      const fs::path file = to / (placement + "-" + fixture.name + "-" + word + ".png");
      write(shot.get(), file);
      written.push_back(file);
      // Moved only after the write, since shot is empty from here on.
      cells[fixture.group].push_back(std::move(shot));
    }
    for (const std::string& group : groups) {
      const fs::path file = to / (placement + "-sheet-" + group + "-" + word + ".png");
      write(stacked(cells[group]).get(), file);
      written.push_back(file);
    }
  }
  return written;
}

}  // namespace stenor
