#pragma once
// IEEE 754 binary16 conversions. Narrowing rounds to nearest, ties to even;
// values beyond the largest half (65504) become infinities, tiny ones
// subnormals or signed zeros; NaN stays NaN.

#include <cstddef>
#include <cstdint>

namespace coreml {

float halfToFloat(uint16_t bits) noexcept;
uint16_t floatToHalf(float value) noexcept;

// Rounds a float to the nearest half and back.
inline float roundToHalf(float value) noexcept { return halfToFloat(floatToHalf(value)); }

void halfToFloat(const uint16_t* source, float* destination, size_t count) noexcept;
void floatToHalf(const float* source, uint16_t* destination, size_t count) noexcept;

}  // namespace coreml
