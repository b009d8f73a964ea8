/*
 * Joins the dimensions between brackets, with a separator before each one except the first.
 */
#include "aurelo/shared/shape_text.h"

namespace aurelo {

std::string shapeText(std::span<const int64_t> shape) {
  std::string text = "[";
  for (size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
  return text + "]";
}

}  // namespace aurelo
