// Shape and layout kernels. Reshapes share storage; everything else copies
// through strided loops. Every index read from a tensor is bounds-checked.
#include <algorithm>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

using support::rowStrides;

// Copies elements: out[i] = in[offset + Σ index_d * strides_d] over `shape`.
void gatherStrided(const OpContext& c, const Tensor& in, int64_t offset, const Shape& shape, const std::vector<int64_t>& strides,
                   Tensor& out) {
  // Transpose, split and both slices come through here and differ just in the offset, shape and
  // strides they pass.
  support::copyStrided(c.parallel(), in, {offset, shape, strides}, out);
}

void reshapeKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  std::vector<int64_t> spec = c.intsParam("shape");
  Shape out(spec.size());
  // Here inferred is the position of the -1, or -1 if there is none, and known is the product of
  // the other sizes.
  int64_t inferred = -1, known = 1;
  int64_t K = int64_t(spec.size()), rank = x.rank();
  for (int64_t k = 0; k < K; ++k) {
    int64_t v = spec[size_t(k)];
    if (v == 0) {
      // iOS17 matches a 0 with the input dimension from the right; earlier
      // opsets only position by position at equal rank.
      int64_t j = c.opset() >= 17 ? rank - (K - k) : (K == rank ? k : -1);
      // For x [2, 3, 4] and shape [0, -1] at opset 17, j is 3 - 2 = 1, so the 0 becomes 3 and the
      // -1 becomes 8. A 0 left of x's first dimension becomes 1. Earlier opsets get the marker -2,
      // which no dimension can equal, and fail.
      v = j >= 0 && j < rank ? x.shape[size_t(j)] : (c.opset() >= 17 ? 1 : -2);
      if (v == -2) c.fail("a 0 in shape needs an input of the same rank");
    }
    if (v == -1) {
      if (inferred >= 0) c.fail("shape has more than one -1");
      inferred = k;
      continue;
    }
    if (v < 0) c.fail("shape has a negative size");
    out[size_t(k)] = v;
    known *= v;
  }
  if (inferred >= 0) {
    // With a zero among the known sizes no unique value exists, and the test also keeps the modulo
    // from dividing by zero.
    if (known == 0 || x.count() % known != 0) c.fail("cannot infer the -1 of the shape for " + shapeText(x.shape));
    out[size_t(inferred)] = x.count() / known;
  }
  // Catches a mismatch when there was no -1. Because reshaped reuses the data, the element count
  // must stay the same.
  if (elementCount(out) != x.count()) c.fail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(out));
  c.setOutput(0, reshaped(x, out));
}

void transposeKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  std::vector<int64_t> perm = c.intsParam("perm");
  // The equal length checked here and the repeat test below together make perm a true permutation,
  // so no input dimension is lost.
  if (int64_t(perm.size()) != x.rank()) c.fail("perm does not match rank " + std::to_string(x.rank()));
  std::vector<bool> used(perm.size(), false);
  auto in = rowStrides(x.shape);
  Shape out(perm.size());
  std::vector<int64_t> strides(perm.size());
  for (size_t k = 0; k < perm.size(); ++k) {
    int64_t p = normaliseAxis(c, perm[k], x.rank());
    if (used[size_t(p)]) c.fail("perm repeats an axis");
    used[size_t(p)] = true;
    // Output dimension k walks input dimension p, so it takes both its size and its stride. For x
    // [2, 3] with strides [3, 1] and perm [1, 0], the output is [3, 2] with strides [1, 3], and no
    // data moves until the copy.
    out[k] = x.shape[size_t(p)];
    strides[k] = in[size_t(p)];
  }
  Tensor r = allocate(x.dtype, out);
  gatherStrided(c, x, 0, out, strides, r);
  c.setOutput(0, std::move(r));
}

void expandDimsKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  std::vector<int64_t> axes = c.intsParam("axes");
  // Axes refer to positions in the result and not in x. For x [3, 4] and axes [0, -1] the rank is
  // 4, positions 0 and 3 are new, and the shape is [1, 3, 4, 1].
  int64_t rank = x.rank() + int64_t(axes.size());
  std::vector<bool> inserted(size_t(rank), false);
  for (int64_t a : axes) {
    int64_t n = normaliseAxis(c, a, rank);
    // A repeat would mark too few positions, and the loop below would then read past the end of
    // x.shape.
    if (inserted[size_t(n)]) c.fail("axes repeat");
    inserted[size_t(n)] = true;
  }
  Shape out;
  size_t from = 0;
  for (int64_t k = 0; k < rank; ++k) out.push_back(inserted[size_t(k)] ? 1 : x.shape[from++]);
  c.setOutput(0, reshaped(x, out));
}

void squeezeKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  bool present;
  std::vector<int64_t> axes = c.intsParam("axes", &present);
  std::vector<bool> drop(size_t(x.rank()), false);
  // Without axes, every dimension of size 1 goes: [1, 3, 1] becomes [3].
  if (!present) {
    for (size_t k = 0; k < drop.size(); ++k) drop[k] = x.shape[k] == 1;
  } else {
    for (int64_t a : axes) {
      int64_t n = normaliseAxis(c, a, x.rank());
      // A named axis of another size is kept without a failure. A repeated axis just sets the same
      // flag again.
      drop[size_t(n)] = x.shape[size_t(n)] == 1;
    }
  }
  Shape out;
  for (size_t k = 0; k < drop.size(); ++k)
    if (!drop[k]) out.push_back(x.shape[k]);
  c.setOutput(0, reshaped(x, out));
}

void concatKernel(OpContext& c) {
  std::vector<const Tensor*> values = c.tuple("values");
  if (values.empty()) c.fail("values is empty");
  const Tensor& first = *values.front();
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), first.rank());
  bool interleave = c.boolParam("interleave", false);
  Shape out = first.shape;
  // Starts at zero because the loop below adds the axis size of every value, the first one
  // included.
  out[size_t(axis)] = 0;
  for (const Tensor* v : values) {
    if (v->dtype != first.dtype || v->rank() != first.rank()) c.fail("values differ in dtype or rank");
    for (int64_t d = 0; d < first.rank(); ++d)
      if (d != axis && v->shape[size_t(d)] != first.shape[size_t(d)])
        c.fail("values " + shapeText(first.shape) + " and " + shapeText(v->shape) + " do not join along axis " +
               std::to_string(axis));
    // Interleaving takes one slice from each value in turn, so the values must be equally long
    // along the axis too.
    if (interleave && v->shape != first.shape) c.fail("interleaved values must have one shape");
    out[size_t(axis)] += v->shape[size_t(axis)];
  }
  Tensor r = allocate(first.dtype, out);
  // Everything before the axis is folded into outer and everything behind it into inner. Two [2,
  // 3] values on axis 1 give [2, 6], with outer 2, joined 6, inner 1 and 6 elements per output
  // row.
  auto [outer, joined, inner] = support::aroundAxis(out, axis);
  int64_t rowOut = joined * inner;
  if (interleave) {
    // Slice i of value k goes to slot i * n + k, so two values a and b come out as a0, b0, a1, b1.
    int64_t n = int64_t(values.size()), len = first.shape[size_t(axis)];
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t i = 0; i < len; ++i)
        for (int64_t k = 0; k < n; ++k)
          support::copyRun(*values[size_t(k)], (o * len + i) * inner, r, o * rowOut + (i * n + k) * inner, inner);
  } else {
    // The offset of the current value inside an output row. In the [2, 6] example the second value
    // has at = 3 and fills elements 3 to 5 and 9 to 11.
    int64_t at = 0;
    for (const Tensor* v : values) {
      int64_t row = v->shape[size_t(axis)] * inner;
      for (int64_t o = 0; o < outer; ++o) support::copyRun(*v, o * row, r, o * rowOut + at, row);
      at += row;
    }
  }
  c.setOutput(0, std::move(r));
}

void splitKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  int64_t length = x.shape[size_t(axis)];
  bool present;
  std::vector<int64_t> sizes = c.intsParam("split_sizes", &present);
  if (!present) {
    // The number of parts defaults to the number of declared outputs. Testing n < 1 first keeps
    // the modulo from dividing by zero.
    int64_t n = c.intParam("num_splits", int64_t(c.outputCount()));
    if (n < 1 || length % n != 0) c.fail("cannot split " + std::to_string(length) + " into " + std::to_string(n) + " equal parts");
    sizes.assign(size_t(n), length / n);
  }
  int64_t total = 0;
  for (int64_t s : sizes) {
    if (s < 0) c.fail("split sizes must not be negative");
    total += s;
  }
  // Together with the sign check this keeps each window inside the axis, since the parts cover it
  // exactly.
  if (total != length) c.fail("split sizes do not add up to " + std::to_string(length));
  // Part k goes to output k, so the counts must match before the loop writes them.
  if (sizes.size() != c.outputCount()) c.fail("declares " + std::to_string(c.outputCount()) + " outputs for " + std::to_string(sizes.size()) + " parts");
  auto strides = rowStrides(x.shape);
  int64_t start = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    Shape out = x.shape;
    out[size_t(axis)] = sizes[k];
    Tensor r = allocate(x.dtype, out);
    // Each part walks x with x's own strides, and only the starting point moves. For x [4, 6]
    // split on axis 1 into 2 and 4, the second part starts at offset 2.
    gatherStrided(c, x, start * strides[size_t(axis)], out, strides, r);
    start += sizes[k];
    c.setOutput(k, std::move(r));
  }
}

void sliceByIndexKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  auto slice = support::indexSlice(c, x);
  Tensor r = allocate(x.dtype, slice.region.walk);
  gatherStrided(c, x, slice.region.offset, slice.region.walk, slice.region.steps, r);
  // The copy is made over region.walk, and the result is then given the shape in slice.shape,
  // which therefore has to describe the same number of elements.
  c.setOutput(0, reshaped(r, slice.shape));
}

void sliceBySizeKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  auto begin = c.intsParam("begin"), size = c.intsParam("size");
  size_t rank = size_t(x.rank());
  if (begin.size() != rank || size.size() != rank) c.fail("begin and size must have one entry per dimension");
  auto in = rowStrides(x.shape);
  Shape out(rank);
  int64_t offset = 0;
  for (size_t d = 0; d < rank; ++d) {
    // Negative starts count from the end and a size of -1 runs to the end. With n = 10, begin -3
    // becomes 7 and size -1 becomes 3.
    int64_t n = x.shape[d], b = begin[d] < 0 ? begin[d] + n : begin[d];
    int64_t len = size[d] == -1 ? n - b : size[d];
    // Checked after both conversions. Starting exactly at n is accepted when the length is 0.
    if (b < 0 || len < 0 || b + len > n) c.fail("slice lies outside dimension " + std::to_string(d));
    out[d] = len;
    offset += b * in[d];
  }
  Tensor r = allocate(x.dtype, out);
  gatherStrided(c, x, offset, out, in, r);
  c.setOutput(0, std::move(r));
}

void padKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  auto pad = c.intsParam("pad");
  std::string mode = c.stringParam("mode", "constant");
  double value = c.floatParam("constant_val", 0.0);
  size_t rank = size_t(x.rank());
  if (pad.size() % 2 != 0 || pad.size() / 2 > rank) c.fail("pad must hold a pair per padded dimension");
  // The pairs belong to the last dimensions, in order. Four entries for a rank 4 tensor give first
  // = 2, so they pad dimensions 2 and 3 and leave the others alone.
  size_t first = rank - pad.size() / 2;
  std::vector<int64_t> before(rank, 0), after(rank, 0);
  for (size_t k = 0; k < pad.size() / 2; ++k) {
    before[first + k] = pad[2 * k];
    after[first + k] = pad[2 * k + 1];
    if (pad[2 * k] < 0 || pad[2 * k + 1] < 0) c.fail("pad must not be negative");
    int64_t n = x.shape[first + k];
    // Reflection does not repeat the edge element, so a dimension of 4 can supply at most 3
    // elements per side.
    if (mode == "reflect" && (pad[2 * k] > n - 1 || pad[2 * k + 1] > n - 1)) c.fail("reflect padding exceeds the dimension");
    if (mode == "replicate" && n == 0 && (pad[2 * k] || pad[2 * k + 1])) c.fail("cannot replicate an empty dimension");
  }
  if (mode != "constant" && mode != "reflect" && mode != "replicate") c.fail("unknown mode '" + mode + "'");
  Shape out(rank);
  for (size_t d = 0; d < rank; ++d) out[d] = x.shape[d] + before[d] + after[d];
  auto in = rowStrides(x.shape);
  Tensor r = allocate(x.dtype, out);
  int64_t total = elementCount(out);
  std::vector<int64_t> index(rank, 0);
  // Splits the flat output position into coordinates, last dimension first. If a dimension of the
  // output is 0, total is 0 and the divisions by out[d] are not reached.
  for (int64_t o = 0; o < total; ++o) {
    int64_t rest = o, at = 0;
    bool inside = true;
    for (size_t d = rank; d-- > 0;) {
      int64_t i = rest % out[d] - before[d];
      rest /= out[d];
      int64_t n = x.shape[d];
      // Maps a coordinate in the padding back into x. With n = 4, reflect turns -1 into 1 and 4
      // into 2, while replicate turns them into 0 and 3.
      if (i < 0 || i >= n) {
        if (mode == "constant") inside = false;
        else if (mode == "reflect") i = i < 0 ? -i : 2 * (n - 1) - i;
        else i = i < 0 ? 0 : n - 1;
      }
      at += i * in[d];
    }
    // In constant mode, at may have been built from coordinates outside x, so it is read only when
    // inside is still true.
    if (r.f) r.fmut()[o] = inside ? x.fdata()[at] : float(value);
    else r.imut()[o] = inside ? x.idata()[at] : int32_t(value);
  }
  c.setOutput(0, std::move(r));
}

void gatherKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& indices = c.required("indices");
  if (!indices.i || indices.dtype == DType::boolean) c.fail("indices must be integers");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  int64_t batchDims = c.intParam("batch_dims", 0);
  // The batch dimensions must lie before the axis in x and must exist in indices, because the
  // loops below read both shapes up to batchDims.
  if (batchDims < 0 || batchDims > axis || batchDims > indices.rank()) c.fail("batch_dims out of range");
  for (int64_t d = 0; d < batchDims; ++d)
    if (x.shape[size_t(d)] != indices.shape[size_t(d)]) c.fail("batch dimensions of x and indices differ");
  // The axis is replaced by the dimensions of indices behind the batch ones. For x [2, 5, 3], axis
  // 1 and indices [4] the result is [2, 4, 3].
  Shape out(x.shape.begin(), x.shape.begin() + axis);
  out.insert(out.end(), indices.shape.begin() + batchDims, indices.shape.end());
  out.insert(out.end(), x.shape.begin() + axis + 1, x.shape.end());
  int64_t batch = 1, outer = 1, inner = 1, n = x.shape[size_t(axis)];
  for (int64_t d = 0; d < batchDims; ++d) batch *= x.shape[size_t(d)];
  for (int64_t d = batchDims; d < axis; ++d) outer *= x.shape[size_t(d)];
  for (int64_t d = axis + 1; d < x.rank(); ++d) inner *= x.shape[size_t(d)];
  // An empty batch dimension makes batch 0, and the maximum with 1 avoids dividing by it. The
  // loops below then do nothing.
  int64_t perBatch = indices.count() / std::max<int64_t>(batch, 1);
  // Negative indices count from the end before iOS17; later they are out of range.
  bool wrap = c.opset() < 17;
  Tensor r = allocate(x.dtype, out);
  // The loops visit the output in storage order, so the write position simply advances by inner.
  int64_t o = 0;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t p = 0; p < outer; ++p)
      for (int64_t j = 0; j < perBatch; ++j) {
        int64_t idx = indices.idata()[b * perBatch + j];
        if (idx < 0 && wrap) idx += n;
        if (idx < 0 || idx >= n) c.fail("index " + std::to_string(indices.idata()[b * perBatch + j]) + " is outside [0, " + std::to_string(n) + ")");
        // For x [2, 5, 3] on axis 1 without batch dimensions, p = 1 and index 4 give (5 + 4) * 3 =
        // 27, and elements 27 to 29 are copied.
        int64_t src = ((b * outer + p) * n + idx) * inner;
        support::copyRun(x, src, r, o, inner);
        o += inner;
      }
  c.setOutput(0, std::move(r));
}

void stackKernel(OpContext& c) {
  std::vector<const Tensor*> values = c.tuple("values");
  if (values.empty()) c.fail("values is empty");
  const Tensor& first = *values.front();
  // The axis is a position in the result, which has one more dimension than the values, so -1 puts
  // the new dimension last.
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), first.rank() + 1);
  for (const Tensor* v : values)
    if (v->shape != first.shape || v->dtype != first.dtype) c.fail("stacked values must share shape and dtype");
  Shape out = first.shape;
  out.insert(out.begin() + axis, int64_t(values.size()));
  int64_t outer = 1, inner = 1;
  for (int64_t d = 0; d < axis; ++d) outer *= first.shape[size_t(d)];
  for (int64_t d = axis; d < first.rank(); ++d) inner *= first.shape[size_t(d)];
  Tensor r = allocate(first.dtype, out);
  int64_t n = int64_t(values.size());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t k = 0; k < n; ++k) {
      const Tensor* v = values[size_t(k)];
      // Two [2, 3] values on axis 1 give [2, 2, 3] with outer 2 and inner 3. For o = 1 and k = 0,
      // the run starting at 3 in the first value goes to position 6.
      support::copyRun(*v, o * inner, r, (o * n + k) * inner, inner);
    }
  c.setOutput(0, std::move(r));
}

void tileKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  auto reps = c.intsParam("reps");
  if (int64_t(reps.size()) != x.rank()) c.fail("reps must have one entry per dimension");
  Shape out(x.shape.size());
  for (size_t d = 0; d < out.size(); ++d) {
    if (reps[d] < 0) c.fail("reps must not be negative");
    out[d] = x.shape[d] * reps[d];
  }
  auto in = rowStrides(x.shape);
  Tensor r = allocate(x.dtype, out);
  // If a size or a repeat is 0, total is 0, so the modulo operations below do not meet a zero
  // divisor.
  int64_t total = elementCount(out);
  for (int64_t o = 0; o < total; ++o) {
    int64_t rest = o, at = 0;
    for (size_t d = out.size(); d-- > 0;) {
      // The first modulo gives the output coordinate and the second wraps it into x. With x of
      // length 3 repeated twice, output coordinate 4 reads element 1.
      at += (rest % out[d]) % x.shape[d] * in[d];
      rest /= out[d];
    }
    support::copyElement(x, at, r, o);
  }
  c.setOutput(0, std::move(r));
}

void shapeKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  // The result is a vector with one entry per dimension, so a scalar gives an empty one.
  Tensor r = allocate(DType::int32, {x.rank()});
  for (int64_t d = 0; d < x.rank(); ++d) r.imut()[d] = int32_t(x.shape[size_t(d)]);
  c.setOutput(0, std::move(r));
}

}  // namespace

std::vector<KernelEntry> layoutKernels() {
  return {
      {"reshape", reshapeKernel},         {"transpose", transposeKernel}, {"expand_dims", expandDimsKernel},
      {"squeeze", squeezeKernel},         {"concat", concatKernel},       {"split", splitKernel},
      {"slice_by_index", sliceByIndexKernel}, {"slice_by_size", sliceBySizeKernel}, {"pad", padKernel},
      {"gather", gatherKernel},           {"stack", stackKernel},         {"tile", tileKernel},
      {"shape", shapeKernel},
  };
}

}  // namespace coreml::mil
