#pragma once
// HUDMorph: the bar going from one content to another when its layout key
// changes. Content and size change together: while the shape interpolates
// from the old size to the new one, the old content fades out and the new
// one fades in. A notch island that wakes or falls asleep is not
// reshaped: the awake island grows from 0.96 of its size, anchored at its
// top edge, as it fades in (shrinks as it fades out), and the other form
// fades. The timing is the base style's spring (morphResponse and
// morphDamping); under reduced motion a 0.12 s ease-out, and the island
// only fades.
//
// The morph keeps the old side (its layout and model, as drawn when the
// change came); the new side is whatever the bar lays out now. Time enters
// only as an argument, so tests draw any frame by hand. A value; main
// thread only (text metrics when drawing).

#include <cairo.h>

#include "foundation/geometry.h"
#include "foundation/time_stamp.h"
#include "stenor/bar/hud_bar_layout.h"
#include "stenor/bar/hud_bar_renderer.h"
#include "stenor/bar/hud_model.h"

namespace stenor {

class HUDMorph {
 public:
  static constexpr double kReducedSeconds = 0.12;

  HUDMorph(HUDBarLayout from, HUDModel fromModel, foundation::SystemTime start, bool reduceMotion);

  // How far along the way the morph is: 0 at its start, 1 once it has
  // settled (a spring may pass 1 on the way).
  double progress(foundation::SystemTime now) const;
  bool finished(foundation::SystemTime now) const;
  // The size the bar takes at `now` on its way to `to`.
  foundation::CGSize size(const HUDBarLayout& to, foundation::SystemTime now) const;
  // Draws the frame at `now` with its origin at the bar's top-left corner,
  // as drawHUDBar draws one still bar of size(to, now).
  void draw(cairo_t* cr, const HUDBarLayout& to, const HUDModel& toModel, const HUDDrawOptions& options,
            foundation::SystemTime now) const;

 private:
  double seconds(foundation::SystemTime now) const;
  bool islandTransition(const HUDBarLayout& to) const;
  void drawReshaped(cairo_t* cr, const HUDBarLayout& to, const HUDModel& toModel, const HUDDrawOptions& options,
                    double p) const;
  void drawSwapped(cairo_t* cr, const HUDBarLayout& to, const HUDModel& toModel, const HUDDrawOptions& options,
                   double p) const;

  HUDBarLayout from_;
  HUDModel fromModel_;
  foundation::SystemTime start_;
  bool reduceMotion_;
  double duration_;  // seconds from start to end
};

// The 0.12 s ease-out's progress, a cubic Bézier from (0, 0) through
// (0, 0) and (0.58, 1) to (1, 1), at a fraction of its time.
double easeOutProgress(double fraction);

}  // namespace stenor
