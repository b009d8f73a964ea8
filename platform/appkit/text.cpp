/*
 * Measures and draws one line of text with Pango on Cairo. Both paths build their layout in
 * makeLayout, with the same font options and description, so a size measured off screen fits the
 * text drawn later. A layout lives for a single call; only the measuring context is kept between
 * calls.
 */
#include "appkit/text.h"

#include <memory>

#include <pango/pangocairo.h>

#include "appkit/cairo_handles.h"

namespace appkit {

namespace {

// A PangoLayout is a reference-counted GObject, so the owner drops its reference instead of
// deleting it.
struct LayoutRelease {
  void operator()(PangoLayout* layout) const noexcept { g_object_unref(layout); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutRelease>;

PangoWeight pangoWeight(FontWeight weight) {
  switch (weight) {
    case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new weight is not handled.
  return PANGO_WEIGHT_NORMAL;
}

// Fixed font options, so text measures alike at every scale and on every
// machine: no hinting, no hinted metrics, grey antialiasing.
void applyFontOptions(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  // Pango copies the options, which is why they can be destroyed below.
  pango_cairo_context_set_font_options(context, options);
  // Glyphs keep fractional positions; rounding each to a whole unit would make widths drift with
  // the scale.
  pango_context_set_round_glyph_positions(context, FALSE);
  cairo_font_options_destroy(options);
}

Layout makeLayout(cairo_t* cr, std::string_view text, const Font& font) {
  Layout layout(pango_cairo_create_layout(cr));
  applyFontOptions(pango_layout_get_context(layout.get()));
  // The layout doesn't notice changes made directly to its context and must be told, or it could
  // keep results from the old options.
  pango_layout_context_changed(layout.get());
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description,
                                    font.face == FontFace::monospaced ? "DejaVu Sans Mono" : "DejaVu Sans");
  pango_font_description_set_weight(description, pangoWeight(font.weight));
  // An absolute size is in the context's units and ignores the screen's resolution: size 13
  // becomes 13 × 1024 = 13312 Pango units.
  pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), description);
  pango_font_description_free(description);
  // Line breaks in the text don't start a new paragraph.
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  // The byte length is passed because a string_view need not end in a null byte.
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

// A context on a 1×1 surface: measuring needs fonts, not pixels.
cairo_t* measuringContext() {
  // Built on first use and shared by later calls; callers borrow the context and must not destroy
  // it.
  static CairoSurface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
  static CairoContext cr(cairo_create(surface.get()));
  return cr.get();
}

}  // namespace

CGSize measureText(std::string_view text, const Font& font) {
  Layout layout = makeLayout(measuringContext(), text, font);
  PangoRectangle logical;
  // The logical extents count trailing spaces and the full line height, so the height doesn't
  // depend on which letters occur.
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

void drawText(cairo_t* cr, std::string_view text, const Font& font, const CGRect& box, const RGBA& color,
              Truncation truncation, bool trailing) {
  if (text.empty() || box.width() <= 0) return;
  Layout layout = makeLayout(cr, text, font);
  if (truncation != Truncation::none) {
    // Ellipsizing needs a width to work against. With Truncation::none no width is set, and long
    // text runs past the box.
    pango_layout_set_width(layout.get(), static_cast<int>(box.width() * PANGO_SCALE));
    pango_layout_set_ellipsize(layout.get(),
                               truncation == Truncation::head ? PANGO_ELLIPSIZE_START : PANGO_ELLIPSIZE_END);
  }
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const double width = static_cast<double>(logical.width) / PANGO_SCALE;
  const double height = static_cast<double>(logical.height) / PANGO_SCALE;
  // Trailing text ends at the box's right edge: with maxX 110, width 40 and logical.x 0 it starts
  // at 70.
  const double x = trailing ? box.maxX() - width - static_cast<double>(logical.x) / PANGO_SCALE : box.minX();
  SavedState saved(cr);
  setColor(cr, color);
  // The layout hangs from its top-left corner, so midY 20 and height 16 put it at y 12.
  cairo_move_to(cr, x, box.midY() - height / 2);
  pango_cairo_show_layout(cr, layout.get());
}

}  // namespace appkit
