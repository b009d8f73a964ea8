#pragma once
// One line of text measured and drawn with Pango, in the desktop's stand-ins
// for the system fonts: "DejaVu Sans" as the proportional face and "DejaVu
// Sans Mono" as the monospaced one. Sizes are in points (one point is one
// unit of the context). Hinting is off, so a text measures and draws the
// same at every scale and on every machine that has the fonts.
//
// Stateless functions; Pango's font map is process-wide and used from the
// main thread only.

#include <string>
#include <string_view>

#include <cairo.h>

#include "appkit/drawing.h"

namespace appkit {

enum class FontWeight { regular, medium, semibold, bold };
enum class FontFace { proportional, monospaced };

struct Font {
  double size = 12;
  FontWeight weight = FontWeight::regular;
  FontFace face = FontFace::proportional;
};

// Where a text that does not fit is cut.
enum class Truncation { none, head, tail };

// The text's natural size on one line (the height is the line's height).
CGSize measureText(std::string_view text, const Font& font);

// Draws the text on one line inside `box`, vertically centred. A text wider
// than the box is cut with an ellipsis at `truncation`; `trailing` aligns
// it to the box's right edge instead of its left one.
void drawText(cairo_t* cr, std::string_view text, const Font& font, const CGRect& box, const RGBA& color,
              Truncation truncation = Truncation::tail, bool trailing = false);

}  // namespace appkit
