// l2_norm (over the last three dimensions, per index of the others) and
// local_response_norm (across a window of channels).
#include <algorithm>
#include <cmath>

#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// Treats the last three dimensions as one contiguous run of `inner` values, so a [2, 3, 4, 5]
// input is scaled as two independent blocks of 60.
void l2NormKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() < 3) c.fail("x must be a float tensor of rank 3 or more");
  double eps = c.floatParam("epsilon", 1e-6);
  int64_t inner = x.shape[size_t(x.rank() - 3)] * x.shape[size_t(x.rank() - 2)] * x.shape.back();
  // An empty block would make this a division by zero; zero blocks skips the loop instead.
  int64_t outer = inner == 0 ? 0 : x.count() / inner;
  Tensor out = allocate(x.dtype, x.shape);
  for (int64_t o = 0; o < outer; ++o) {
    const float* p = x.fdata() + o * inner;
    double sum = 0;
    for (int64_t k = 0; k < inner; ++k) sum += double(p[k]) * p[k];
    // Epsilon joins the sum before the root, so a block holding 3 and 4 is scaled by about 1/5,
    // and a positive epsilon keeps an all-zero block at zero.
    double scale = 1 / std::sqrt(sum + eps);
    for (int64_t k = 0; k < inner; ++k) out.fmut()[o * inner + k] = float(p[k] * scale);
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

// x_c / (k + α/size · Σ x_j²)^β, j from c − ⌊(size−1)/2⌋ to c + ⌈(size−1)/2⌉.
void localResponseNormKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() < 3) c.fail("x must be a float tensor [N, C, ...]");
  int64_t size = c.intParam("size", 0);
  if (size < 1) c.fail("size must be positive");
  double alpha = c.floatParam("alpha", 1e-4), beta = c.floatParam("beta", 0.75), bias = c.floatParam("k", 1);
  int64_t N = x.shape[0], C = x.shape[1], inner = 1;
  for (int64_t d = 2; d < x.rank(); ++d) inner *= x.shape[size_t(d)];
  // An even size puts the extra channel after the centre: size 4 gives 1 before and 2 after, size
  // 5 gives 2 and 2.
  int64_t before = (size - 1) / 2, after = size - 1 - before;
  Tensor out = allocate(x.dtype, x.shape);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t ch = 0; ch < C; ++ch)
      for (int64_t i = 0; i < inner; ++i) {
        double sum = 0;
        // The window is clipped at the first and last channel, but alpha is still divided by the
        // full size.
        for (int64_t j = std::max<int64_t>(0, ch - before); j <= std::min(C - 1, ch + after); ++j) {
          double v = x.fdata()[(n * C + j) * inner + i];
          sum += v * v;
        }
        int64_t at = (n * C + ch) * inner + i;
        out.fmut()[at] = float(x.fdata()[at] / std::pow(bias + alpha / double(size) * sum, beta));
      }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

}  // namespace

// The kernels have internal linkage, so this table is how they leave the file.
std::vector<KernelEntry> localNormKernels() {
  return {{"l2_norm", l2NormKernel}, {"local_response_norm", localResponseNormKernel}};
}

}  // namespace coreml::mil
