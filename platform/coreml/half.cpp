/*
 * Converts between float and binary16 with integer arithmetic on the bit patterns. The scalar
 * functions split a value into sign, exponent and mantissa, handle infinities, NaNs and subnormals
 * apart, and put the fields back together; the array overloads call them once per element.
 */
#include "coreml/half.h"

#include <cstring>

namespace coreml {

float halfToFloat(uint16_t bits) noexcept {
  uint32_t sign = uint32_t(bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 0x1fu;
  uint32_t mantissa = bits & 0x3ffu;
  uint32_t out;
  if (exponent == 0x1f) {
    out = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // The exponent bias moves from 15 to 127, hence 112: 1.0 is 0x3c00 with exponent 15, which
    // becomes 127 and gives 0x3f800000.
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    // Subnormal half: normalise into a float.
    int shift = 0;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    mantissa &= 0x3ffu;
    // For 0x0001 ten shifts reach the hidden bit, and 113 - 10 = 103 encodes 2^-24.
    out = sign | (uint32_t(113 - shift) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &out, sizeof value);
  return value;
}

uint16_t floatToHalf(float value) noexcept {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
  uint32_t exponent = (bits >> 23) & 0xffu;
  uint32_t mantissa = bits & 0x7fffffu;
  // Setting 0x200 keeps a NaN whose payload sits only in the dropped low bits from turning into
  // infinity.
  if (exponent == 0xff) return uint16_t(sign | 0x7c00u | (mantissa ? 0x200u | (mantissa >> 13) : 0u));
  int e = int(exponent) - 127 + 15;
  if (e >= 0x1f) return uint16_t(sign | 0x7c00u);
  if (e <= 0) {
    // Values under 2^-25, float zeros and subnormals included, are less than half the smallest
    // subnormal.
    if (e < -10) return sign;
    // Subnormal result: shift the full mantissa (with its hidden bit) right.
    uint32_t full = mantissa | 0x800000u;
    uint32_t shift = uint32_t(14 - e);
    uint32_t half = full >> shift;
    uint32_t remainder = full & ((1u << shift) - 1);
    uint32_t midpoint = 1u << (shift - 1);
    if (remainder > midpoint || (remainder == midpoint && (half & 1u))) ++half;
    return uint16_t(sign | half);
  }
  uint32_t half = (uint32_t(e) << 10) | (mantissa >> 13);
  uint32_t remainder = mantissa & 0x1fffu;
  // A carry out of the mantissa correctly bumps the exponent (up to infinity).
  if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) ++half;
  return uint16_t(sign | half);
}

void halfToFloat(const uint16_t* source, float* destination, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void floatToHalf(const float* source, uint16_t* destination, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

}  // namespace coreml
