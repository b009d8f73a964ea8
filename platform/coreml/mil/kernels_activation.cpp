// Activations with per-channel or clamping parameters: prelu and
// softplus_parametric (one alpha/beta per channel, dimension 1),
// clamped_relu and thresholded_relu.
#include <algorithm>
#include <cmath>

#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// Channel of flat element k of an [N, C, *D] tensor.
struct Channels {
  // For a rank 2 tensor inner stays 1, so consecutive elements belong to consecutive channels.
  int64_t C = 1, inner = 1;
  // Dividing by inner numbers the channel runs across the whole tensor, and the modulo drops the
  // batch part. For shape [2, 3, 4], element 17 gives 17 / 4 = 4 and 4 % 3 = 1, channel 1 of the
  // second batch.
  int64_t of(int64_t k) const { return (k / inner) % C; }
};

// If a trailing dimension is zero, inner becomes 0, but x then has no elements and the callers'
// loops never reach the division in of().
Channels channels(const OpContext& c, const Tensor& x) {
  if (x.rank() < 2 || !x.f) c.fail("x must be a float tensor [N, C, ...]");
  Channels ch;
  ch.C = x.shape[1];
  for (int64_t d = 2; d < x.rank(); ++d) ch.inner *= x.shape[size_t(d)];
  return ch;
}

// A single value is accepted too and is shared by all channels. Checking the length here lets
// channelValue index without a bounds check.
const Tensor& perChannel(const OpContext& c, const char* name, int64_t C) {
  const Tensor& t = c.required(name);
  if (!t.f || (t.count() != C && t.count() != 1)) c.fail(std::string(name) + " must hold one float per channel (" + std::to_string(C) + ")");
  return t;
}

double channelValue(const Tensor& t, int64_t channel) { return t.count() == 1 ? t.fdata()[0] : t.fdata()[channel]; }

void preluKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  Channels ch = channels(c, x);
  const Tensor& alpha = perChannel(c, "alpha", ch.C);
  Tensor out = allocate(x.dtype, x.shape);
  for (int64_t k = 0; k < x.count(); ++k) {
    float v = x.fdata()[k];
    out.fmut()[k] = v > 0 ? v : float(channelValue(alpha, ch.of(k)) * v);
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void softplusParametricKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  Channels ch = channels(c, x);
  const Tensor& alpha = perChannel(c, "alpha", ch.C);
  const Tensor& beta = perChannel(c, "beta", ch.C);
  Tensor out = allocate(x.dtype, x.shape);
  for (int64_t k = 0; k < x.count(); ++k) {
    double z = channelValue(beta, ch.of(k)) * x.fdata()[k];
    // This is alpha * log(1 + exp(z)) rearranged so that the exponent is never positive and exp
    // cannot overflow. With z = 1000 the log term is 0 and the max term gives 1000, where the
    // direct form would give infinity.
    out.fmut()[k] = float(channelValue(alpha, ch.of(k)) * (std::log1p(std::exp(-std::fabs(z))) + std::max(z, 0.0)));
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void clampedReluKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f) c.fail("x must be a float tensor");
  float alpha = float(c.floatParam("alpha", 0)), beta = float(c.floatParam("beta", 6));
  Tensor out = allocate(x.dtype, x.shape);
  for (int64_t k = 0; k < x.count(); ++k) {
    float v = x.fdata()[k];
    // The cap applies after the slope. With alpha 0.5 and beta 6, -4 becomes -2 and 8 becomes 6.
    out.fmut()[k] = std::min(beta, v >= 0 ? v : alpha * v);
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void thresholdedReluKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f) c.fail("x must be a float tensor");
  float alpha = float(c.floatParam("alpha", 1));
  Tensor out = allocate(x.dtype, x.shape);
  // An element equal to alpha is kept. Every result is either an input element or zero, so no
  // rounding step follows.
  for (int64_t k = 0; k < x.count(); ++k) out.fmut()[k] = x.fdata()[k] >= alpha ? x.fdata()[k] : 0.0f;
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> activationKernels() {
  return {{"prelu", preluKernel},
          {"softplus_parametric", softplusParametricKernel},
          {"clamped_relu", clampedReluKernel},
          {"thresholded_relu", thresholdedReluKernel}};
}

}  // namespace coreml::mil
