// Reversals: reverse along axes, and reverse_sequence, which reverses each
// batch entry's first `lengths` elements along the sequence axis.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

using support::rowStrides;

void reverseKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  bool present;
  auto axes = c.intsParam("axes", &present);
  // Leaving `axes` out flips every dimension. Listing an axis twice flips it once, as the entry is
  // set rather than toggled.
  std::vector<bool> flip(size_t(x.rank()), !present);
  for (int64_t a : axes) flip[size_t(normaliseAxis(c, a, x.rank()))] = true;
  // A flipped axis is walked from its last element with a negative step.
  support::StridedRegion region{0, x.shape, rowStrides(x.shape)};
  for (size_t d = 0; d < flip.size(); ++d)
    if (flip[d]) {
      // For shape [2, 3] with axis 1 flipped, the offset becomes 2 and the steps 3 and -1, so
      // elements are read as 2, 1, 0, 5, 4, 3. The offset must use the step before its sign
      // changes.
      region.offset += (x.shape[d] - 1) * region.steps[d];
      region.steps[d] = -region.steps[d];
    }
  Tensor out = allocate(x.dtype, x.shape);
  support::forEachStrided(region, [&](int64_t k, int64_t at) { support::copyElement(x, at, out, k); });
  c.setOutput(0, std::move(out));
}

void reverseSequenceKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& lengths = c.required("lengths");
  int64_t seq = normaliseAxis(c, c.intParam("seq_axis", 0), x.rank());
  int64_t batch = normaliseAxis(c, c.intParam("batch_axis", 0), x.rank());
  // One axis cannot both select the length and be reversed by it.
  if (seq == batch) c.fail("seq_axis and batch_axis must differ");
  if (!lengths.i || lengths.count() != x.shape[size_t(batch)]) c.fail("lengths must hold one integer per batch entry");
  auto xs = rowStrides(x.shape);
  Tensor out = allocate(x.dtype, x.shape);
  // The walk follows the output; k is its flat position, and just the coordinate on the sequence
  // axis is changed to find the source.
  support::forEachIndex(x.shape, [&](int64_t k, const std::vector<int64_t>& index) {
    int64_t len = lengths.idata()[index[size_t(batch)]];
    if (len < 0 || len > x.shape[size_t(seq)]) c.fail("length " + std::to_string(len) + " is outside the sequence axis");
    int64_t t = index[size_t(seq)];
    // With length 3 on an axis of 5, the sources are 2, 1, 0, 3, 4: elements past the length stay
    // in place.
    int64_t source = t < len ? len - 1 - t : t;
    int64_t at = 0;
    for (size_t d = 0; d < index.size(); ++d) at += (int64_t(d) == seq ? source : index[d]) * xs[d];
    support::copyElement(x, at, out, k);
  });
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> reversalKernels() {
  return {{"reverse", reverseKernel}, {"reverse_sequence", reverseSequenceKernel}};
}

}  // namespace coreml::mil
