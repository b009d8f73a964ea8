#pragma once
// Reading a stored run of 32-bit floats: every whole four bytes, in order,
// as one little-endian IEEE 754 value, whatever the machine's own byte
// order; one to three trailing bytes are ignored. Pure; safe from any thread.

#include <string_view>
#include <vector>

namespace aurelo {

std::vector<float> littleEndianFloats(std::string_view bytes);

}  // namespace aurelo
