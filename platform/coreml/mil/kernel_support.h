#pragma once
// Small helpers shared by the kernel families added after the first set:
// row-major strides, element access whatever the storage, copies.

#include <cstdint>
#include <vector>

#include "coreml/mil/tensor.h"

namespace coreml::mil::support {

inline std::vector<int64_t> rowStrides(const Shape& shape) {
  std::vector<int64_t> s(shape.size(), 1);
  for (size_t k = shape.size(); k-- > 1;) s[k - 1] = s[k] * shape[k];
  return s;
}

// A tensor of the same dtype and shape holding a copy of `t`'s elements.
inline Tensor copyOf(const Tensor& t) {
  Tensor out = allocate(t.dtype, t.shape);
  int64_t n = t.count();
  if (t.f) std::copy(t.fdata(), t.fdata() + n, out.fmut());
  else if (t.i) std::copy(t.idata(), t.idata() + n, out.imut());
  else out.s = t.s;
  return out;
}

inline void setElement(Tensor& t, int64_t index, double value) {
  if (t.f) t.fmut()[index] = float(value);
  else t.imut()[index] = int32_t(value);
}

// Copies element `from` of `source` to element `to` of `destination` (same storage kind).
inline void copyElement(const Tensor& source, int64_t from, Tensor& destination, int64_t to) {
  if (source.f) destination.fmut()[to] = source.fdata()[from];
  else destination.imut()[to] = source.idata()[from];
}

}  // namespace coreml::mil::support
