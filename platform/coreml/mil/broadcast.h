#pragma once
// Walking two operands under NumPy broadcasting: the output is visited in
// row-major order, each operand through strides that are 0 along the
// dimensions it is broadcast over.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "coreml/mil/parallel.h"
#include "coreml/mil/tensor.h"

namespace coreml::mil {

// Strides of `input` seen in an output of shape `out` (aligned on the right).
std::vector<int64_t> broadcastStrides(const Shape& input, const Shape& out);

// Calls f(outIndex, aOffset, bOffset) for every output element in order.
template <typename F>
void forEachBroadcast(const Shape& out, const std::vector<int64_t>& sa, const std::vector<int64_t>& sb, F&& f) {
  int64_t total = elementCount(out);
  if (total == 0) return;
  size_t rank = out.size();
  if (rank == 0) {
    f(int64_t(0), int64_t(0), int64_t(0));
    return;
  }
  int64_t inner = out[rank - 1];
  int64_t ia = sa[rank - 1], ib = sb[rank - 1];
  std::vector<int64_t> index(rank, 0);
  int64_t oa = 0, ob = 0;
  for (int64_t o = 0; o < total; o += inner) {
    for (int64_t k = 0; k < inner; ++k) f(o + k, oa + k * ia, ob + k * ib);
    for (size_t d = rank - 1; d-- > 0;) {
      ++index[d];
      oa += sa[d];
      ob += sb[d];
      if (index[d] < out[d]) break;
      oa -= sa[d] * out[d];
      ob -= sb[d] * out[d];
      index[d] = 0;
    }
  }
}

// forEachBroadcast with the output's rows (its last dimension) split over
// the prediction's threads. f must not throw.
template <typename F>
void parallelBroadcast(const Parallel& parallel, const Shape& out, const std::vector<int64_t>& sa, const std::vector<int64_t>& sb,
                       F&& f) {
  int64_t total = elementCount(out);
  size_t rank = out.size();
  if (total == 0) return;
  if (rank == 0) {
    f(int64_t(0), int64_t(0), int64_t(0));
    return;
  }
  int64_t inner = out[rank - 1], ia = sa[rank - 1], ib = sb[rank - 1], rows = total / inner;
  parallel.forRange(rows, std::max<int64_t>(1, 16384 / inner), [&](int64_t first, int64_t last) {
    std::vector<int64_t> index(rank, 0);
    int64_t oa = 0, ob = 0, rest = first;
    for (size_t d = rank - 1; d-- > 0;) {
      index[d] = rest % out[d];
      rest /= out[d];
      oa += index[d] * sa[d];
      ob += index[d] * sb[d];
    }
    for (int64_t row = first; row < last; ++row) {
      int64_t o = row * inner;
      for (int64_t k = 0; k < inner; ++k) f(o + k, oa + k * ia, ob + k * ib);
      for (size_t d = rank - 1; d-- > 0;) {
        ++index[d];
        oa += sa[d];
        ob += sb[d];
        if (index[d] < out[d]) break;
        oa -= sa[d] * out[d];
        ob -= sb[d] * out[d];
        index[d] = 0;
      }
    }
  });
}

// Copies `input` (row-major) into a new tensor of shape `out` it broadcasts to.
Tensor broadcastTo(const Tensor& input, const Shape& out);

}  // namespace coreml::mil
