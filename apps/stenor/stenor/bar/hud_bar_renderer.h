#pragma once
// Draws the dictation bar: the one drawing path behind the bar's window,
// its measured snapshots, the state gallery and the render tests. Given a
// layout (HUDBarLayout) and the model it was made from, it paints the
// shadows, the glass or the island's fill, the hairlines, every item, the
// waveform, the title and the live-words ticker into a Cairo context whose
// origin is the bar's top-left corner (y down, one unit a point).
//
// The desktop has no behind-window blur, so the glass is always drawn at
// its opaque opacity, as a snapshot draws it. Stateless; runs on the thread
// that owns the context (the main thread for the window).

#include <functional>
#include <optional>

#include <cairo.h>

#include "appkit/cairo_handles.h"

#include "stenor/bar/hud_bar_layout.h"
#include "stenor/bar/hud_model.h"
#include "stenor/bar/hud_waveform_timeline.h"

namespace stenor {

// One frame of a slot image: the picture to draw for a file at a time of its
// animation (null when the file cannot be decoded) and how many frames the
// file has. The source owns the pictures.
struct HUDSlotFrame {
  cairo_surface_t* image = nullptr;
  std::size_t frameCount = 0;
};
using HUDSlotFrameSource = std::function<HUDSlotFrame(const fs::path& path, double time)>;

struct HUDDrawOptions {
  bool snapshot = false;      // rendered to a picture: still waveform and images
  bool reduceMotion = false;  // the desktop's reduced-motion setting
  bool shadows = true;        // off for a window that cannot show translucency
  double scale = 1;           // device pixels per point of the context
  HUDWaveformTimeline::Clocks wave{0.716, 2, std::nullopt};
  double slotTime = 0;        // seconds of the slot images' motion clock
  foundation::SystemTime now{};
  HUDSlotFrameSource slotFrames;
  // The item (an index into the layout's items) the pointer holds down: a
  // chip or a quiet glyph is drawn pressed.
  std::optional<std::size_t> pressedItem;
};

// How far the bar's shadows reach past its outline, so a window or a
// picture can leave room for them.
double shadowReach(const HUDBarLayout& layout);

void drawHUDBar(cairo_t* cr, const HUDBarLayout& layout, const HUDModel& model, const HUDDrawOptions& options);
// The parts drawHUDBar draws in turn, for a morph that draws two contents in
// one shape: the shadows and the fill of the shape; a clip to the shape;
// what stands in it (not clipped by itself); the hairlines on its edge.
void drawHUDBarBackground(cairo_t* cr, const HUDBarLayout& layout, const HUDDrawOptions& options);
void clipToHUDBarShape(cairo_t* cr, const HUDBarLayout& layout);
void drawHUDBarContent(cairo_t* cr, const HUDBarLayout& layout, const HUDModel& model, const HUDDrawOptions& options);
void drawHUDBarEdge(cairo_t* cr, const HUDBarLayout& layout);

// A picture of the bar alone on a transparent ground: its size plus
// `margin` points on every side (room for the shadow), at options.scale
// pixels a point.
appkit::CairoSurface renderHUDBarPicture(const HUDBarLayout& layout, const HUDModel& model,
                                         const HUDDrawOptions& options, double margin);

}  // namespace stenor
