#pragma once
// The bar's small symbols as vector drawings of our own: the microphone of
// the start button, the cross of cancel, the square of stop, the circled
// "i" of a note, and the four-pointed stars of the gallery's sample image.
// Each is drawn centred in a square of side `size` (points) in one colour.
// Stateless.

#include <cairo.h>

#include "appkit/drawing.h"

namespace stenor::HUDSymbols {

enum class Symbol { microphone, cross, stopSquare, infoCircle, sparkles };

void draw(cairo_t* cr, Symbol symbol, foundation::CGPoint center, double size, const appkit::RGBA& color);

}  // namespace stenor::HUDSymbols
