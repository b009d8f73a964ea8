// The status icon gallery: every state of the status item's icon as tiles
// on a light and on a dark ground, and one contact sheet of each, at twice
// the point size.
#include <cmath>

#include "appkit/image_surface.h"
#include "foundation/file_io.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/shell/handlers.h"
#include "stenor/shell/vantle_status_icon.h"

namespace stenor {

namespace {

using Indicator = VantleMenuModel::Indicator;

struct NamedIcon {
  std::string name;
  Indicator indicator;
  VantleStatusIcon::Levels levels;
};

std::vector<NamedIcon> namedIcons() {
  std::vector<NamedIcon> icons = {{"idle", Indicator::idle, VantleStatusIcon::recordingStill()}};
  const auto& frames = VantleStatusIcon::recordingFrames();
  for (std::size_t i = 0; i < frames.size(); ++i)
    icons.push_back({"recording-frame-" + std::to_string(i + 1), Indicator::recording, frames[i]});
  icons.push_back({"recording-reduce-motion", Indicator::recording, VantleStatusIcon::recordingStill()});
  icons.push_back({"processing", Indicator::processing, VantleStatusIcon::recordingStill()});
  icons.push_back({"error", Indicator::error, VantleStatusIcon::recordingStill()});
  return icons;
}

constexpr double kScale = 2;

// The icons side by side on a grey ground, each tinted for it (white on
// dark, black on light), 8 points in from the left, vertically centred.
appkit::CairoSurface strip(const std::vector<NamedIcon>& icons, bool dark, double gap, const fs::path& file) {
  const double n = static_cast<double>(icons.size());
  const double width = 24 * n + 16 + gap * std::max(n - 1, 0.0), height = 24;
  appkit::CairoSurface picture = appkit::makeImageSurface(static_cast<int>(width * kScale), static_cast<int>(height * kScale));
  if (cairo_surface_status(picture.get()) != CAIRO_STATUS_SUCCESS)
    throw SpikeError::socketFailed("Could not render " + file.filename().string());
  appkit::CairoContext cr(cairo_create(picture.get()));
  cairo_scale(cr.get(), kScale, kScale);
  const double grey = dark ? 0.13 : 0.93;
  cairo_set_source_rgba(cr.get(), grey, grey, grey, 1);
  cairo_paint(cr.get());
  const appkit::RGBA ink = dark ? appkit::RGBA{1, 1, 1, 1} : appkit::RGBA{0, 0, 0, 1};
  for (std::size_t i = 0; i < icons.size(); ++i) {
    cairo_save(cr.get());
    cairo_translate(cr.get(), 8 + (24 + gap) * static_cast<double>(i), (height - 18) / 2);
    // The template's coverage takes the ground's ink: drawn in it directly.
    cairo_push_group(cr.get());
    appkit::setColor(cr.get(), ink);
    VantleStatusIcon::draw(cr.get(), icons[i].indicator, icons[i].levels);
    cairo_pop_group_to_source(cr.get());
    cairo_paint(cr.get());
    cairo_restore(cr.get());
  }
  return picture;
}

void write(cairo_surface_t* picture, const fs::path& file) {
  std::string bytes;
  try {
    bytes = appkit::pngBytes(picture);
  } catch (const foundation::Error&) {
    throw SpikeError::socketFailed("Could not encode " + file.filename().string());
  }
  foundation::writeFileAtomically(file, bytes);
}

}  // namespace

std::vector<fs::path> VantleStatusIconGallery::render(const fs::path& to) {
  foundation::createDirectories(to);
  const std::vector<NamedIcon> icons = namedIcons();
  std::vector<fs::path> written;
  for (const bool dark : {false, true}) {
    const std::string word = dark ? "dark" : "light";
    for (const NamedIcon& icon : icons) {
      const fs::path file = to / ("menubar-" + icon.name + "-" + word + "@2x.png");
      write(strip({icon}, dark, 0, file).get(), file);
      written.push_back(file);
    }
    const fs::path sheet = to / ("menubar-sheet-" + word + "@2x.png");
    write(strip(icons, dark, 18, sheet).get(), sheet);
    written.push_back(sheet);
  }
  return written;
}

}  // namespace stenor
