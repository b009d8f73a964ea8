#pragma once
// Owners of Cairo objects: each releases its object exactly once. Moved,
// never copied. Also the context's saved state and a faded group paint. Not thread-safe: a surface and its context belong to the
// thread that draws with them.

#include <memory>

#include <cairo.h>

namespace appkit {

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
struct ContextRelease {
  void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
};
struct PathRelease {
  void operator()(cairo_path_t* path) const noexcept { cairo_path_destroy(path); }
};

using CairoSurface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;
using CairoContext = std::unique_ptr<cairo_t, ContextRelease>;
using CairoPath = std::unique_ptr<cairo_path_t, PathRelease>;

// Saves the context's state and restores it when it goes out of scope.
class SavedState {
 public:
  explicit SavedState(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
  ~SavedState() { cairo_restore(cr_); }
  SavedState(const SavedState&) = delete;
  SavedState& operator=(const SavedState&) = delete;

 private:
  cairo_t* cr_;
};

// Draws what draw() draws as one picture at the given opacity, so that
// overlapping parts of it do not show through each other.
template <typename Draw>
void paintWithAlpha(cairo_t* cr, double alpha, Draw draw) {
  cairo_push_group(cr);
  draw();
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, alpha);
}

}  // namespace appkit
