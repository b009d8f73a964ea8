// State kernels: reading and writing a prediction's states, and the
// slice_update that streaming caches use to write one region of a tensor.
#include <algorithm>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

using support::rowStrides;

void readStateKernel(OpContext& c) { c.setOutput(0, c.states().read(c.inputInfo("input"))); }

void writeStateKernel(OpContext& c) {
  const ValueInfo& state = c.inputInfo("input");
  const Tensor& data = c.required("data");
  if (!data.f) c.fail("writes " + std::string(dtypeName(data.dtype)) + " into fp16 state '" + state.name + "'");
  if (data.shape != state.dims)
    c.fail("writes shape " + shapeText(data.shape) + " into state '" + state.name + "' of shape " + shapeText(state.dims));
  c.states().write(state, data);
}

int64_t clampIndex(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

// Python slice semantics per dimension, as slice_by_index has them.
void sliceUpdateKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& update = c.required("update");
  if (x.floating() != update.floating()) c.fail("update and x must have the same dtype");
  size_t rank = size_t(x.rank());
  auto begin = c.intsParam("begin"), end = c.intsParam("end");
  bool present;
  auto stride = c.intsParam("stride", &present);
  if (!present) stride.assign(rank, 1);
  auto mask = [&](const char* name) {
    const Tensor* t = c.input(name);
    std::vector<bool> m(rank, false);
    if (t == nullptr) return m;
    if (size_t(t->count()) != rank) c.fail(std::string(name) + " must have one entry per dimension");
    for (size_t k = 0; k < rank; ++k) m[k] = t->idata()[k] != 0;
    return m;
  };
  auto beginMask = mask("begin_mask"), endMask = mask("end_mask"), squeezeMask = mask("squeeze_mask");
  if (begin.size() != rank || end.size() != rank || stride.size() != rank)
    c.fail("begin, end and stride must have " + std::to_string(rank) + " entries");
  auto strides = rowStrides(x.shape);
  Shape walk(rank), expected;
  std::vector<int64_t> steps(rank);
  int64_t offset = 0;
  for (size_t d = 0; d < rank; ++d) {
    int64_t n = x.shape[d], s = stride[d];
    if (s == 0) c.fail("stride must not be 0");
    int64_t b = begin[d], e = end[d], count;
    if (squeezeMask[d]) {
      b = b < 0 ? b + n : b;
      if (b < 0 || b >= n) c.fail("squeezed index " + std::to_string(begin[d]) + " is outside dimension " + std::to_string(d));
      count = 1;
    } else if (s > 0) {
      b = beginMask[d] ? 0 : clampIndex(b < 0 ? b + n : b, 0, n);
      e = endMask[d] ? n : clampIndex(e < 0 ? e + n : e, 0, n);
      count = e > b ? (e - b + s - 1) / s : 0;
    } else {
      b = beginMask[d] ? n - 1 : clampIndex(b < 0 ? b + n : b, -1, n - 1);
      e = endMask[d] ? -1 : clampIndex(e < 0 ? e + n : e, -1, n - 1);
      count = b > e ? (b - e - s - 1) / (-s) : 0;
    }
    walk[d] = count;
    steps[d] = s * strides[d];
    if (count > 0) offset += b * strides[d];
    if (!squeezeMask[d]) expected.push_back(count);
  }
  if (update.shape != expected)
    c.fail("update has shape " + shapeText(update.shape) + ", the slice has " + shapeText(expected));
  Tensor out = support::copyOf(x);
  int64_t total = elementCount(walk);
  std::vector<int64_t> index(rank, 0);
  int64_t at = offset;
  for (int64_t k = 0; k < total; ++k) {
    support::copyElement(update, k, out, at);
    for (size_t d = rank; d-- > 0;) {
      ++index[d];
      at += steps[d];
      if (index[d] < walk[d]) break;
      at -= steps[d] * walk[d];
      index[d] = 0;
    }
  }
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> stateKernels() {
  return {{"read_state", readStateKernel}, {"write_state", writeStateKernel}, {"slice_update", sliceUpdateKernel}};
}

}  // namespace coreml::mil
