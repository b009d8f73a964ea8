// Sorting, scans and creation: topk, argsort, cumsum, band_part, fill,
// fill_like, range_1d, sliding_windows, reverse and reverse_sequence. Ties
// in sorting keep the lower index first.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

using support::rowStrides;

// Upper limit of 268435456 elements for the kernels whose output size comes from parameters or a
// reference rather than from data they copy.
constexpr int64_t kMaxCreated = int64_t(1) << 28;

// The tensor seen as [outer, n, inner] around `axis`.
struct AxisView {
  // Element j of a lane lies at (o·n + j)·inner + i, so neighbours along the axis are `inner`
  // apart. The ones are the empty products for an axis at either end.
  int64_t outer = 1, n = 1, inner = 1;
};

// For shape [2, 3, 4] and axis 1 this gives outer 2, n 3 and inner 4.
AxisView around(const Shape& shape, int64_t axis) {
  AxisView v;
  for (int64_t d = 0; d < int64_t(shape.size()); ++d) {
    if (d < axis) v.outer *= shape[size_t(d)];
    else if (d == axis) v.n = shape[size_t(d)];
    else v.inner *= shape[size_t(d)];
  }
  return v;
}

// Indices 0..n-1 of one lane ordered by value (NaN last), stable.
std::vector<int64_t> order(const Tensor& x, int64_t base, int64_t step, int64_t n, bool ascending) {
  // Sorts positions, not values, so x is left alone and the callers can return indices as well as
  // elements.
  std::vector<int64_t> idx(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) {
    double va = x.at(base + a * step), vb = x.at(base + b * step);
    // Comparing NaN with < or > is false both ways, which would make it look equal to every number
    // and break the ordering std::stable_sort requires. Here NaN follows numbers in both
    // directions, and two NaNs count as equal.
    if (std::isnan(va) || std::isnan(vb)) return !std::isnan(va) && std::isnan(vb);
    return ascending ? va < vb : va > vb;
  });
  return idx;
}

void topkKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", -1), x.rank());
  AxisView v = around(x.shape, axis);
  int64_t k = c.intParam("k", 1);
  // From opset 17 on, -1 asks for the whole axis. In earlier opsets it falls through to the range
  // check and fails.
  if (k == -1 && c.opset() >= 17) k = v.n;
  if (k < 0 || k > v.n) c.fail("k " + std::to_string(k) + " is outside the axis of " + std::to_string(v.n));
  bool ascending = c.boolParam("ascending", false);
  bool sorted = c.boolParam("sort", true);
  Shape shape = x.shape;
  shape[size_t(axis)] = k;
  Tensor values = allocate(x.dtype, shape);
  Tensor indices = allocate(DType::int32, shape);
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t i = 0; i < v.inner; ++i) {
      int64_t base = o * v.n * v.inner + i;
      // The whole lane is sorted and then cut to k, so ties at the cut go to the lower index.
      auto idx = order(x, base, v.inner, v.n, ascending);
      idx.resize(size_t(k));
      // Unsorted results keep the input order of the chosen elements.
      if (!sorted) std::sort(idx.begin(), idx.end());
      for (int64_t j = 0; j < k; ++j) {
        // Lanes of the result have k elements instead of n, so its position is computed apart from
        // that of x.
        int64_t to = o * k * v.inner + j * v.inner + i;
        support::copyElement(x, base + idx[size_t(j)] * v.inner, values, to);
        indices.imut()[to] = int32_t(idx[size_t(j)]);
      }
    }
  c.setOutput(0, std::move(values));
  if (c.outputCount() > 1) {
    // The indices are written through the int32 accessor first, and the declared type is set just
    // before they are handed over.
    indices.dtype = c.declaredDType(1);
    c.setOutput(1, std::move(indices));
  }
}

void argsortKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", -1), x.rank());
  bool ascending = c.boolParam("ascending", false);
  AxisView v = around(x.shape, axis);
  Tensor out = allocate(DType::int32, x.shape);
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t i = 0; i < v.inner; ++i) {
      int64_t base = o * v.n * v.inner + i;
      auto idx = order(x, base, v.inner, v.n, ascending);
      // Writes the original position of the j-th element in order. The lane 3, 1, 2 gives 0, 2, 1
      // in the default descending order.
      for (int64_t j = 0; j < v.n; ++j) out.imut()[base + j * v.inner] = int32_t(idx[size_t(j)]);
    }
  c.setOutput(0, std::move(out));
}

// For 1, 2, 3 the result is 1, 3, 6; exclusive gives 0, 1, 3, reverse gives 6, 5, 3, and both
// together give 5, 3, 0.
void cumsumKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  bool exclusive = c.boolParam("exclusive", false), reverse = c.boolParam("reverse", false);
  AxisView v = around(x.shape, axis);
  Tensor out = allocate(x.dtype, x.shape);
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t i = 0; i < v.inner; ++i) {
      // The running sum is kept in double and restarts for each lane, so storing an element does
      // not feed its rounding into later sums.
      double sum = 0;
      for (int64_t s = 0; s < v.n; ++s) {
        // Reverse changes the order of visiting, but results are stored at the position visited,
        // so the output is not flipped.
        int64_t j = reverse ? v.n - 1 - s : s;
        int64_t at = (o * v.n + j) * v.inner + i;
        double value = x.at(at);
        if (!exclusive) sum += value;
        support::setElement(out, at, sum);
        if (exclusive) sum += value;
      }
    }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void bandPartKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (x.rank() < 2) c.fail("x must have rank 2 or more");
  int64_t lower = c.intParam("lower", -1), upper = c.intParam("upper", -1);
  int64_t M = x.shape[size_t(x.rank() - 2)], N = x.shape.back();
  Tensor out = support::copyOf(x);
  // Leading dimensions are treated as a run of matrices; empty matrices give none and avoid a
  // division by zero.
  int64_t matrices = M * N == 0 ? 0 : x.count() / (M * N);
  for (int64_t b = 0; b < matrices; ++b)
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = 0; n < N; ++n) {
        // A negative bound keeps its whole side of the diagonal. With lower 1 and upper 0, element
        // (1, 0) stays, (2, 0) is cleared because 2 > 1, and (0, 1) is cleared because 1 > 0.
        bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
        if (!keep) support::setElement(out, (b * M + m) * N + n, 0);
      }
  c.setOutput(0, std::move(out));
}

Tensor filled(const OpContext& c, Shape shape, DType dtype) {
  // Sizes are tested before they are multiplied, since two negative ones would give a positive
  // count.
  for (int64_t d : shape)
    if (d < 0) c.fail("shape " + shapeText(shape) + " has a negative size");
  if (elementCount(shape) > kMaxCreated) c.fail("shape " + shapeText(shape) + " is too large");
  double value = c.floatParam("value", 0);
  Tensor out = allocate(dtype, shape);
  for (int64_t k = 0; k < out.count(); ++k) support::setElement(out, k, value);
  roundIfHalf(out);
  return out;
}

void fillKernel(OpContext& c) { c.setOutput(0, filled(c, c.intsParam("shape"), c.declaredDType(0))); }

// Takes just the shape from the reference; the element type is the one declared for the output.
void fillLikeKernel(OpContext& c) { c.setOutput(0, filled(c, c.required("ref_tensor").shape, c.declaredDType(0))); }

void range1dKernel(OpContext& c) {
  const Tensor& startT = c.required("start");
  double start = c.floatParam("start", 0), end = c.floatParam("end", 0), step = c.floatParam("step", 1);
  // A zero step is refused before the division below, and finite inputs keep NaN out of the bounds
  // and the step.
  if (step == 0 || !std::isfinite(start) || !std::isfinite(end) || !std::isfinite(step)) c.fail("needs finite bounds and a step other than 0");
  // The end is left out: from 0 to 5 by 2 gives ceil(2.5) = 3 elements, 0, 2 and 4. A step that
  // points away from the end gives a negative quotient and so an empty result.
  double length = std::max(0.0, std::ceil((end - start) / step));
  // Compared as a double, because converting a value too large for int64_t would be undefined.
  if (length > double(kMaxCreated)) c.fail("would create " + std::to_string(length) + " elements");
  Tensor out = allocate(startT.dtype, {int64_t(length)});
  // Multiplying from the start each time keeps rounding errors from building up as they would with
  // repeated addition.
  for (int64_t k = 0; k < out.count(); ++k) support::setElement(out, k, start + double(k) * step);
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void slidingWindowsKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  int64_t size = c.intParam("size", 0), stride = c.intParam("stride", 1);
  AxisView v = around(x.shape, axis);
  if (size < 1 || stride < 1 || size > v.n) c.fail("window size " + std::to_string(size) + " and stride must fit the axis of " + std::to_string(v.n));
  // Counts full windows. An axis of 7 with size 3 and stride 2 gives 3, starting at 0, 2 and 4; an
  // axis of 6 gives 2 and leaves its last element out.
  int64_t windows = (v.n - size) / stride + 1;
  Shape shape = x.shape;
  shape[size_t(axis)] = windows;
  // The window's own elements become a new axis right after the one that counts windows: [2, 7, 4]
  // becomes [2, 3, 3, 4] in the case above. The loops below nest in the same order, so `to` counts
  // up.
  shape.insert(shape.begin() + axis + 1, size);
  Tensor out = allocate(x.dtype, shape);
  int64_t to = 0;
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t w = 0; w < windows; ++w)
      for (int64_t k = 0; k < size; ++k)
        for (int64_t i = 0; i < v.inner; ++i) support::copyElement(x, (o * v.n + w * stride + k) * v.inner + i, out, to++);
  c.setOutput(0, std::move(out));
}

void reverseKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  bool present;
  auto axes = c.intsParam("axes", &present);
  // Without `axes` every dimension is flipped; with an empty list none is.
  std::vector<bool> flip(size_t(x.rank()), !present);
  for (int64_t a : axes) flip[size_t(normaliseAxis(c, a, x.rank()))] = true;
  auto xs = rowStrides(x.shape);
  Tensor out = allocate(x.dtype, x.shape);
  std::vector<int64_t> index(x.shape.size(), 0);
  for (int64_t k = 0; k < x.count(); ++k) {
    int64_t at = 0;
    // A flipped dimension is read from its far end: with size 3, index 0 reads 2 and index 2 reads
    // 0.
    for (size_t d = 0; d < index.size(); ++d) at += (flip[d] ? x.shape[d] - 1 - index[d] : index[d]) * xs[d];
    support::copyElement(x, at, out, k);
    // Steps index to the next output position, the last dimension fastest, to match the flat
    // counter k.
    for (size_t d = index.size(); d-- > 0;) {
      if (++index[d] < x.shape[d]) break;
      index[d] = 0;
    }
  }
  c.setOutput(0, std::move(out));
}

void reverseSequenceKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& lengths = c.required("lengths");
  int64_t seq = normaliseAxis(c, c.intParam("seq_axis", 0), x.rank());
  int64_t batch = normaliseAxis(c, c.intParam("batch_axis", 0), x.rank());
  if (seq == batch) c.fail("seq_axis and batch_axis must differ");
  if (!lengths.i || lengths.count() != x.shape[size_t(batch)]) c.fail("lengths must hold one integer per batch entry");
  auto xs = rowStrides(x.shape);
  Tensor out = allocate(x.dtype, x.shape);
  std::vector<int64_t> index(x.shape.size(), 0);
  for (int64_t k = 0; k < x.count(); ++k) {
    int64_t len = lengths.idata()[index[size_t(batch)]];
    // Checked as elements are visited, so the first one of a batch entry with a bad length stops
    // the kernel before its source is computed.
    if (len < 0 || len > x.shape[size_t(seq)]) c.fail("length " + std::to_string(len) + " is outside the sequence axis");
    int64_t t = index[size_t(seq)];
    // The first len elements are mirrored among themselves and the rest map to their own position,
    // so a length of 0 or 1 changes nothing.
    int64_t source = t < len ? len - 1 - t : t;
    int64_t at = 0;
    for (size_t d = 0; d < index.size(); ++d) at += (int64_t(d) == seq ? source : index[d]) * xs[d];
    support::copyElement(x, at, out, k);
    for (size_t d = index.size(); d-- > 0;) {
      if (++index[d] < x.shape[d]) break;
      index[d] = 0;
    }
  }
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> sortingKernels() {
  return {{"topk", topkKernel},
          {"argsort", argsortKernel},
          {"cumsum", cumsumKernel},
          {"band_part", bandPartKernel},
          {"fill", fillKernel},
          {"fill_like", fillLikeKernel},
          {"range_1d", range1dKernel},
          {"sliding_windows", slidingWindowsKernel},
          {"reverse", reverseKernel},
          {"reverse_sequence", reverseSequenceKernel}};
}

}  // namespace coreml::mil
