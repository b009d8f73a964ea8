#pragma once
// Load-time evaluation of the constexpr_* ops: dequantisation, palettes
// (look-up tables), sparse masks and casts. Each result becomes an ordinary
// constant, so compressed models run as float models.

#include <map>
#include <string>
#include <vector>

#include "coreml/mil/tensor.h"

namespace coreml::mil {

bool isConstexprOp(const std::string& type);

// Throws MilError naming the operand at fault.
std::vector<Tensor> evaluateConstexpr(const std::string& type, const std::map<std::string, Tensor>& operands);

// Element `index` of an LSB-first stream of `bits`-wide fields.
uint32_t bitField(const unsigned char* bytes, int64_t index, int bits);

// Bit width of a sub-byte integer dtype (int4, uint1 ... uint6), else 0.
int subByteBits(DType dtype);

}  // namespace coreml::mil
