// State kernels: reading and writing a prediction's states, and the
// slice_update that streaming caches use to write one region of a tensor.
#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// The state is looked up by the declared info of "input", not by a tensor; c.states() fails when
// the call has no states.
void readStateKernel(OpContext& c) { c.setOutput(0, c.states().read(c.inputInfo("input"))); }

void writeStateKernel(OpContext& c) {
  const ValueInfo& state = c.inputInfo("input");
  const Tensor& data = c.required("data");
  // Both checks come before the store is touched, so a refused write leaves the state as it was.
  if (!data.f) c.fail("writes " + std::string(dtypeName(data.dtype)) + " into fp16 state '" + state.name + "'");
  if (data.shape != state.dims)
    c.fail("writes shape " + shapeText(data.shape) + " into state '" + state.name + "' of shape " + shapeText(state.dims));
  c.states().write(state, data);
}

void sliceUpdateKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& update = c.required("update");
  if (x.floating() != update.floating()) c.fail("update and x must have the same dtype");
  auto slice = support::indexSlice(c, x);
  // Shapes must match exactly, without broadcasting, because the loop below indexes update by the
  // region's own element count.
  if (update.shape != slice.shape)
    c.fail("update has shape " + shapeText(update.shape) + ", the slice has " + shapeText(slice.shape));
  // x is const here, so the region is written into a copy and the elements outside it keep x's
  // values.
  Tensor out = support::copyOf(x);
  // k counts through update while at is the place in out: for a 1-D region covering elements 2, 5
  // and 8, k runs 0, 1, 2.
  support::forEachStrided(slice.region, [&](int64_t k, int64_t at) { support::copyElement(update, k, out, at); });
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> stateKernels() {
  return {{"read_state", readStateKernel}, {"write_state", writeStateKernel}, {"slice_update", sliceUpdateKernel}};
}

}  // namespace coreml::mil
