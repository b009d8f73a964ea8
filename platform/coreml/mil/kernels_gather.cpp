// gather_nd, the scatters and non_zero. A model
// file is untrusted: every index read from a tensor is checked, and an index
// outside its dimension fails the prediction. Negative indices count from
// the end up to iOS16; from iOS17 they are out of range, as the format says.
#include <algorithm>
#include <cmath>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

using support::forEachIndex;
using support::rowStrides;

// With size 5 below opset 17, -1 becomes 4, while -6 becomes -1 and still fails. From 17 on, -1 is
// left alone and fails. A dimension of size 0 accepts no index.
int64_t checkedIndex(const OpContext& c, int64_t index, int64_t size) {
  int64_t i = index < 0 && c.opset() < 17 ? index + size : index;
  // The message quotes the index as the model supplied it, before the size was added.
  if (i < 0 || i >= size) c.fail("index " + std::to_string(index) + " is outside a dimension of " + std::to_string(size));
  return i;
}

const Tensor& indexTensor(const OpContext& c, const char* name) {
  const Tensor& t = c.required(name);
  // Bool tensors have integer storage too, so testing t.i alone would let them pass as indices.
  if (!t.i || t.dtype == DType::boolean) c.fail(std::string(name) + " must hold integers");
  return t;
}

// Each row of indices names a position in x's dimensions after the batch ones, and the block
// behind it is copied out. With x [2, 3, 4] and indices [5, 2], five rows of two indices select
// blocks of 4, giving [5, 4].
void gatherNdKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& indices = indexTensor(c, "indices");
  int64_t bd = c.intParam("batch_dims", 0);
  if (indices.rank() < 1) c.fail("indices must have rank 1 or more");
  int64_t k = indices.shape.back();
  // This must come before the loops below, which read x.shape up to bd + k. Keeping bd below the
  // rank of indices reserves its last dimension for the index rows.
  if (bd < 0 || bd >= indices.rank() || bd + k > x.rank()) c.fail("indices do not fit x " + shapeText(x.shape));
  for (int64_t d = 0; d < bd; ++d)
    if (indices.shape[size_t(d)] != x.shape[size_t(d)]) c.fail("batch dimensions of indices and x differ");
  // The output takes the shape of indices without its last dimension, followed by the dimensions
  // of x that the rows do not reach.
  Shape outShape(indices.shape.begin(), indices.shape.end() - 1);
  for (int64_t d = bd + k; d < x.rank(); ++d) outShape.push_back(x.shape[size_t(d)]);
  int64_t batches = 1, inner = 1;
  for (int64_t d = 0; d < bd; ++d) batches *= x.shape[size_t(d)];
  for (int64_t d = bd + k; d < x.rank(); ++d) inner *= x.shape[size_t(d)];
  int64_t rows = elementCount(Shape(indices.shape.begin() + bd, indices.shape.end() - 1));
  auto xs = rowStrides(x.shape);
  // The stride of the last batch dimension is the element count of one batch, so b can run over
  // the batch dimensions flattened together. For x [2, 3, 4] with one batch dimension it is 12.
  int64_t batchStride = bd > 0 ? xs[size_t(bd - 1)] : 0;
  Tensor out = allocate(x.dtype, outShape);
  for (int64_t b = 0; b < batches; ++b)
    for (int64_t r = 0; r < rows; ++r) {
      const int32_t* row = indices.idata() + (b * rows + r) * k;
      int64_t at = b * batchStride;
      for (int64_t j = 0; j < k; ++j) at += checkedIndex(c, row[j], x.shape[size_t(bd + j)]) * xs[size_t(bd + j)];
      // The dimensions behind the indexed ones are contiguous in row-major order, so the block is
      // inner consecutive elements. With k = 0 it is the whole batch.
      for (int64_t e = 0; e < inner; ++e) support::copyElement(x, at + e, out, (b * rows + r) * inner + e);
    }
  c.setOutput(0, std::move(out));
}

using Combine = double (*)(double, double);

// Returns a plain function pointer taking the current value first and the update second, so sub is
// data minus update and div is data over update. There is no return after fail because it does not
// come back.
Combine combiner(const OpContext& c) {
  std::string mode = c.stringParam("mode", "add");
  if (mode == "update") return [](double, double u) { return u; };
  if (mode == "add") return [](double a, double u) { return a + u; };
  if (mode == "sub") return [](double a, double u) { return a - u; };
  if (mode == "mul") return [](double a, double u) { return a * u; };
  if (mode == "div") return [](double a, double u) { return a / u; };
  if (mode == "max") return [](double a, double u) { return std::max(a, u); };
  if (mode == "min") return [](double a, double u) { return std::min(a, u); };
  c.fail("unknown mode '" + mode + "'");
}

void combineInto(Tensor& out, int64_t at, double update, Combine f) {
  // Reads the value already in out, so duplicate indices build on one another: adding 2 and then 3
  // at one position adds 5.
  double v = f(out.at(at), update);
  // Integers saturate here instead of wrapping, so 2147483647 plus 1 stays 2147483647. An infinity
  // or NaN, such as 5 divided by 0, is stored as 0. Fractions are cut toward zero.
  if (out.f) out.fmut()[at] = float(v);
  else out.imut()[at] = int32_t(std::isfinite(v) ? std::clamp(v, -2147483648.0, 2147483647.0) : 0);
}

// Indices apply in order, so with "update" the last duplicate wins.
void scatterKernel(OpContext& c) {
  const Tensor& data = c.required("data");
  const Tensor& indices = indexTensor(c, "indices");
  const Tensor& updates = c.required("updates");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), data.rank());
  Combine f = combiner(c);
  if (indices.rank() != 1) c.fail("indices must be a vector");
  Shape expected = data.shape;
  // Updates match data except along the axis, where there is one slice per index. Data [4, 3] on
  // axis 0 with two indices needs updates [2, 3].
  expected[size_t(axis)] = indices.count();
  if (updates.shape != expected) c.fail("updates have shape " + shapeText(updates.shape) + ", expected " + shapeText(expected));
  auto ds = rowStrides(data.shape);
  // Works on a copy, so positions that no index names keep their value from data.
  Tensor out = support::copyOf(data);
  // The coordinates p of an update are also those of its target, except that the axis coordinate
  // is looked up in indices. With data [4, 3], strides [3, 1] and indices [2, 0], the update at
  // (0, 1) lands at 2 * 3 + 1 = 7.
  forEachIndex(updates.shape, [&](int64_t k, const std::vector<int64_t>& p) {
    int64_t at = 0;
    for (size_t d = 0; d < p.size(); ++d)
      at += (int64_t(d) == axis ? checkedIndex(c, indices.idata()[p[d]], data.shape[d]) : p[d]) * ds[d];
    combineInto(out, at, updates.at(k), f);
  });
  // Runs once after the loop, so duplicates accumulate before this step and not between updates.
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void scatterAlongAxisKernel(OpContext& c) {
  const Tensor& data = c.required("data");
  const Tensor& indices = indexTensor(c, "indices");
  const Tensor& updates = c.required("updates");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), data.rank());
  Combine f = combiner(c);
  if (indices.shape != updates.shape || indices.rank() != data.rank()) c.fail("indices and updates must share one shape of data's rank");
  // Off the axis, p is used as a coordinate of data without a bounds check, so these sizes have to
  // agree.
  for (int64_t d = 0; d < data.rank(); ++d)
    if (d != axis && indices.shape[size_t(d)] != data.shape[size_t(d)]) c.fail("indices and data differ outside the axis");
  auto ds = rowStrides(data.shape);
  Tensor out = support::copyOf(data);
  // Unlike in scatterKernel, every update has its own index, read at the flat position k. With
  // data [2, 3] on axis 1, the update at (1, 0) with index 2 goes to 1 * 3 + 2 = 5.
  forEachIndex(indices.shape, [&](int64_t k, const std::vector<int64_t>& p) {
    int64_t at = 0;
    for (size_t d = 0; d < p.size(); ++d)
      at += (int64_t(d) == axis ? checkedIndex(c, indices.idata()[k], data.shape[d]) : p[d]) * ds[d];
    combineInto(out, at, updates.at(k), f);
  });
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void scatterNdKernel(OpContext& c) {
  const Tensor& data = c.required("data");
  const Tensor& indices = indexTensor(c, "indices");
  const Tensor& updates = c.required("updates");
  Combine f = combiner(c);
  if (indices.rank() < 1) c.fail("indices must have rank 1 or more");
  int64_t k = indices.shape.back();
  // Needed before the loops below, which read data's shape and strides at up to k positions.
  if (k > data.rank()) c.fail("index rows are longer than data's rank");
  Shape expected(indices.shape.begin(), indices.shape.end() - 1);
  for (int64_t d = k; d < data.rank(); ++d) expected.push_back(data.shape[size_t(d)]);
  if (updates.shape != expected) c.fail("updates have shape " + shapeText(updates.shape) + ", expected " + shapeText(expected));
  auto ds = rowStrides(data.shape);
  int64_t inner = 1;
  for (int64_t d = k; d < data.rank(); ++d) inner *= data.shape[size_t(d)];
  int64_t rows = elementCount(Shape(indices.shape.begin(), indices.shape.end() - 1));
  Tensor out = support::copyOf(data);
  // Each row picks one block of inner elements. With data [4, 3] and rows of one index, index 3 in
  // row 1 starts at 9, so updates 3 to 5 go to positions 9 to 11.
  for (int64_t r = 0; r < rows; ++r) {
    int64_t at = 0;
    for (int64_t j = 0; j < k; ++j) at += checkedIndex(c, indices.idata()[r * k + j], data.shape[size_t(j)]) * ds[size_t(j)];
    for (int64_t e = 0; e < inner; ++e) combineInto(out, at + e, updates.at(r * inner + e), f);
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void nonZeroKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  std::vector<int64_t> rows;
  forEachIndex(x.shape, [&](int64_t k, const std::vector<int64_t>& p) {
    // Appends the coordinates of each hit back to back. NaN differs from 0 and therefore counts as
    // a hit.
    if (x.at(k) != 0) rows.insert(rows.end(), p.begin(), p.end());
  });
  int64_t rank = x.rank();
  // The flat list holds rank numbers per hit: four numbers at rank 2 make a [2, 2] result. A
  // scalar has no coordinates, and the test avoids dividing by its rank of 0.
  Tensor out = allocate(DType::int32, {rank == 0 ? 0 : int64_t(rows.size()) / rank, rank});
  for (size_t k = 0; k < rows.size(); ++k) out.imut()[k] = int32_t(rows[k]);
  c.setOutput(0, std::move(out));
}

}  // namespace

// The plain gather operator is registered by layoutKernels, not here.
std::vector<KernelEntry> gatherKernels() {
  return {{"gather_nd", gatherNdKernel},
          {"scatter", scatterKernel},
          {"scatter_along_axis", scatterAlongAxisKernel},
          {"scatter_nd", scatterNdKernel},
          {"non_zero", nonZeroKernel}};
}

}  // namespace coreml::mil
