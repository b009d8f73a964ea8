#pragma once
// The iOS18 sparse compression ops that come in pairs with
// constexpr_sparse_to_dense: constexpr_lut_to_sparse (a palettised sparse
// weight) and constexpr_sparse_blockwise_shift_scale (a quantised one).
// Each gives the mask and the non-zero values, in dense order.

#include <map>
#include <string>
#include <vector>

#include "coreml/mil/tensor.h"

namespace coreml::mil {

bool isSparseConstexpr(const std::string& type);

// Throws MilError naming the operand at fault.
std::vector<Tensor> evaluateSparseConstexpr(const std::string& type, const std::map<std::string, Tensor>& operands);

}  // namespace coreml::mil
