#pragma once
// The engine's one way to write a tensor shape in a message: "[1, 3, 80]",
// every dimension in decimal as it is (a negative one too), "[]" for none.
// Pure; safe from any thread.

#include <cstdint>
#include <span>
#include <string>

namespace aurelo {

std::string shapeText(std::span<const int64_t> shape);

}  // namespace aurelo
