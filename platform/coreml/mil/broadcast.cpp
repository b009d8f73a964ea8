/*
 * Expands a tensor to a larger shape by walking the output and stepping through the input with one
 * stride per output axis, shapes aligned at their last axes.
 */
#include "coreml/mil/broadcast.h"

#include "coreml/mil/mil_error.h"

namespace coreml::mil {

std::vector<int64_t> broadcastStrides(const Shape& input, const Shape& out) {
  if (input.size() > out.size()) throw MilError("shape " + shapeText(input) + " cannot broadcast to " + shapeText(out));
  std::vector<int64_t> strides(out.size(), 0);
  int64_t stride = 1;
  for (size_t k = input.size(); k-- > 0;) {
    size_t o = k + (out.size() - input.size());
    // A stride of 0 repeats the element: {3, 1} to {2, 3, 4} gives {0, 1, 0}.
    strides[o] = input[k] == 1 ? 0 : stride;
    stride *= input[k];
  }
  return strides;
}

Tensor broadcastTo(const Tensor& input, const Shape& out) {
  if (input.shape == out) return input;
  Tensor result = allocate(input.dtype, out);
  auto sa = broadcastStrides(input.shape, out);
  // The walk takes two sets of strides; the second is unused here.
  std::vector<int64_t> none(out.size(), 0);
  if (input.f) {
    const float* a = input.fdata();
    float* r = result.fmut();
    forEachBroadcast(out, sa, none, [&](int64_t o, int64_t x, int64_t) { r[o] = a[x]; });
  } else {
    const int32_t* a = input.idata();
    int32_t* r = result.imut();
    forEachBroadcast(out, sa, none, [&](int64_t o, int64_t x, int64_t) { r[o] = a[x]; });
  }
  return result;
}

}  // namespace coreml::mil
