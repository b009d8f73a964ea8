#pragma once
// Small helpers shared by the kernel families: row-major strides, element
// access whatever the storage, copies, strided regions.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "coreml/mil/ops.h"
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

// Copies `count` consecutive elements of `source` from `from` to `destination` at `to` (same storage kind).
inline void copyRun(const Tensor& source, int64_t from, Tensor& destination, int64_t to, int64_t count) {
  if (source.f) std::copy_n(source.fdata() + from, count, destination.fmut() + to);
  else std::copy_n(source.idata() + from, count, destination.imut() + to);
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

// A shape seen as [outer, length, inner] around one of its axes.
struct AxisSpan {
  int64_t outer = 1, length = 1, inner = 1;
};

inline AxisSpan aroundAxis(const Shape& shape, int64_t axis) {
  AxisSpan span;
  for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
    if (d < axis) span.outer *= shape[size_t(d)];
    else if (d == axis) span.length = shape[size_t(d)];
    else span.inner *= shape[size_t(d)];
  }
  return span;
}

// Calls f(k, index) for every row-major coordinate `index` of `shape`, k its flat position.
template <typename F>
void forEachIndex(const Shape& shape, F&& f) {
  int64_t total = elementCount(shape);
  std::vector<int64_t> index(shape.size(), 0);
  for (int64_t k = 0; k < total; ++k) {
    f(k, index);
    for (size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

// A strided view of a row-major tensor: walked in row-major order over
// `walk`, element k sits at offset + Σ index_d * steps_d.
struct StridedRegion {
  int64_t offset = 0;
  Shape walk;
  std::vector<int64_t> steps;
};

// Calls f(k, at) for every element k of `region`, `at` its flat index in the tensor.
template <typename F>
void forEachStrided(const StridedRegion& region, F&& f) {
  int64_t total = elementCount(region.walk);
  size_t rank = region.walk.size();
  std::vector<int64_t> index(rank, 0);
  int64_t at = region.offset;
  for (int64_t k = 0; k < total; ++k) {
    f(k, at);
    for (size_t d = rank; d-- > 0;) {
      ++index[d];
      at += region.steps[d];
      if (index[d] < region.walk[d]) break;
      at -= region.steps[d] * region.walk[d];
      index[d] = 0;
    }
  }
}

// out[k] = in[region element k] for every element of `region`, in row-major
// order of its walk, split by rows over the prediction's threads. `in` and
// `out` hold the same storage kind (both are 4-byte elements).
void copyStrided(const Parallel& parallel, const Tensor& in, const StridedRegion& region, Tensor& out);

// One fused step (relu, silu, scale, add...) over out[0, count) in place,
// as every product path applies it after the product; `addend` is an add's
// operand from the same element on (null for the other steps).
void applyFusedStep(const FusedStep& step, const float* addend, float* out, int64_t count);

// The region slice_by_index selects from `x` (Python slice semantics per
// dimension, with the begin, end and squeeze masks), read from the op's
// begin, end, stride and mask inputs. `shape` is the slice's shape without
// its squeezed dimensions.
struct IndexSlice {
  StridedRegion region;
  Shape shape;
};
IndexSlice indexSlice(const OpContext& c, const Tensor& x);

}  // namespace coreml::mil::support
