// GRU and simple RNN kernels, sequence-first [s, b, I]. GRU gates are stored
// in the order reset, output (candidate), update. A reverse run walks the
// input backwards and its outputs stay in processing order.
#include <cblas.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

using Activation = float (*)(float);

Activation activation(const OpContext& c, const char* name, const char* fallback) {
  std::string a = c.stringParam(name, fallback);
  // Lower-casing lets "Tanh" and "tanh" name the same function. The lambda takes unsigned char
  // because tolower is undefined for negative values.
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (a == "sigmoid") return [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  if (a == "tanh" || a == "scaled_tanh") return [](float v) { return std::tanh(v); };
  if (a == "relu") return [](float v) { return v > 0 ? v : 0.0f; };
  if (a == "linear") return [](float v) { return v; };
  if (a == "hard_sigmoid" || a == "sigmoid_hard") return [](float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); };
  c.fail("unknown activation '" + a + "'");
}

// Returns a pointer into the tensor, or null for an absent optional input, which the callers read
// as zeros. Only the element count is checked, so a bias may come as [H] or [1, H].
const float* floats(const OpContext& c, const char* name, int64_t count, bool required) {
  const Tensor* t = c.input(name);
  if (t == nullptr) {
    if (required) c.fail(std::string("missing input '") + name + "'");
    return nullptr;
  }
  // The kernels index these pointers without further checks, so this test is what keeps their
  // loops in range.
  if (!t->f || t->count() != count) c.fail(std::string(name) + " must hold " + std::to_string(count) + " floats, has " + shapeText(t->shape));
  return t->fdata();
}

struct Sequence {
  int64_t S, B, I, H;
  bool reverse, sequence;
};

// Shared by both kernels, with 3 gates for the GRU and 1 for the simple RNN. H is the row count of
// weight_hh over gates: [12, 4] with 3 gates gives 4. The column count is settled later, when
// floats compares the total size.
Sequence sequenceOf(const OpContext& c, int64_t gates) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() != 3) c.fail("x must be a float tensor [s, b, I]");
  const Tensor& whh = c.required("weight_hh");
  if (whh.rank() != 2 || whh.shape[0] % gates != 0) c.fail("weight_hh must be [" + std::to_string(gates) + "H, H]");
  std::string direction = c.stringParam("direction", "forward");
  if (direction != "forward" && direction != "reverse") c.fail("unknown direction '" + direction + "'");
  return {x.shape[0], x.shape[1], x.shape[2], whh.shape[0] / gates, direction == "reverse", c.boolParam("output_sequence", false)};
}

// x·Wᵀ for every step at once: [S·B, G].
std::vector<float> project(const Tensor& x, const Sequence& s, const float* w, int64_t G) {
  std::vector<float> out(size_t(s.S * s.B * G), 0.0f);
  // BLAS requires leading dimensions of at least 1, so empty sizes skip the call and leave the
  // zeros. One product can cover the whole sequence because the inputs do not depend on the state.
  if (s.S * s.B > 0 && s.I > 0 && G > 0)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(s.S * s.B), int(G), int(s.I), 1.0f, x.fdata(), int(s.I), w,
                int(s.I), 0.0f, out.data(), int(G));
  return out;
}

// h·Wᵀ for a [B, H] state: [B, G].
void recur(const float* h, const Sequence& s, const float* w, int64_t G, float* out) {
  // Clears out for the case where the guard below skips the product. Otherwise the 0.0f factor
  // makes the call overwrite it.
  std::fill(out, out + s.B * G, 0.0f);
  if (s.B > 0 && s.H > 0 && G > 0)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(s.B), int(G), int(s.H), 1.0f, h, int(s.H), w, int(s.H), 0.0f,
                out, int(G));
}

void finish(OpContext& c, const Sequence& s, const std::vector<float>& steps, const std::vector<float>& h, DType dtype) {
  int64_t outSteps = s.sequence ? s.S : 1;
  Tensor y = allocate(dtype, {outSteps, s.B, s.H});
  // An empty sequence without output_sequence still yields one step, filled with zeros, while the
  // final state below is the initial one.
  if (s.S == 0) std::fill(y.fmut(), y.fmut() + y.count(), 0.0f);
  else if (s.sequence) std::copy(steps.begin(), steps.end(), y.fmut());
  else std::copy(h.begin(), h.end(), y.fmut());
  Tensor hOut = allocate(dtype, {s.B, s.H});
  std::copy(h.begin(), h.end(), hOut.fmut());
  c.setOutput(0, std::move(y));
  // The final state is delivered only if the operator declares a second output.
  if (c.outputCount() > 1) c.setOutput(1, std::move(hOut));
}

void gruKernel(OpContext& c) {
  Sequence s = sequenceOf(c, 3);
  const Tensor& x = c.required("x");
  int64_t H = s.H, B = s.B;
  const float* wih = floats(c, "weight_ih", 3 * H * s.I, true);
  const float* whh = floats(c, "weight_hh", 3 * H * H, true);
  const float* bias = floats(c, "bias", 3 * H, false);
  const float* inputBias = floats(c, "input_bias", 3 * H, false);
  const float* h0 = floats(c, "initial_h", B * H, false);
  bool resetAfter = c.boolParam("reset_after", false);
  Activation ra = activation(c, "recurrent_activation", "sigmoid");
  Activation act = activation(c, "activation", "tanh");
  std::vector<float> projected = project(x, s, wih, 3 * H);
  // h is the state carried between steps and starts at zero unless initial_h is given.
  std::vector<float> h(size_t(B * H), 0.0f), gh(size_t(B * 3 * H)), candidate(size_t(B * H)), reset(size_t(B * H));
  if (h0) std::copy(h0, h0 + B * H, h.begin());
  std::vector<float> steps(size_t(s.S * B * H));
  auto b = [&](const float* v, int64_t k) { return v ? v[k] : 0.0f; };
  for (int64_t step = 0; step < s.S; ++step) {
    // With S = 5 a reverse run reads t = 4 in step 0. Results are stored under step, so the last
    // stored entry equals the final state in either direction.
    int64_t t = s.reverse ? s.S - 1 - step : step;
    const float* gx = projected.data() + t * B * 3 * H;
    // The product uses the state from before this step, so it has to run before h is overwritten
    // below.
    recur(h.data(), s, whh, 3 * H, gh.data());
    for (int64_t n = 0; n < B; ++n)
      for (int64_t k = 0; k < H; ++k) {
        const float* gxn = gx + n * 3 * H;
        const float* ghn = gh.data() + n * 3 * H;
        float r = ra(gxn[k] + ghn[k] + b(bias, k) + b(inputBias, k));
        reset[size_t(n * H + k)] = r;
        // With reset_after, r scales the finished recurrent product together with its bias, and
        // the input bias stays outside. Otherwise the reset vector is reused for r times h, and
        // the candidate has to wait for a second product.
        if (resetAfter)
          candidate[size_t(n * H + k)] = act(gxn[H + k] + b(inputBias, H + k) + r * (ghn[H + k] + b(bias, H + k)));
        else
          reset[size_t(n * H + k)] = r * h[size_t(n * H + k)];
      }
    if (!resetAfter) {
      // The candidate sees the reset hidden state: (r ⊙ h)·R_oᵀ.
      std::vector<float> ro(size_t(B * H));
      // The offset of H * H floats skips the H reset rows of weight_hh, so the product uses the
      // candidate rows.
      recur(reset.data(), s, whh + H * H, H, ro.data());
      for (int64_t n = 0; n < B; ++n)
        for (int64_t k = 0; k < H; ++k)
          candidate[size_t(n * H + k)] = act(gx[n * 3 * H + H + k] + ro[size_t(n * H + k)] + b(bias, H + k) + b(inputBias, H + k));
    }
    for (int64_t n = 0; n < B; ++n)
      for (int64_t k = 0; k < H; ++k) {
        float z = ra(gx[n * 3 * H + 2 * H + k] + gh[size_t(n * 3 * H + 2 * H + k)] + b(bias, 2 * H + k) + b(inputBias, 2 * H + k));
        float& hv = h[size_t(n * H + k)];
        // z is the share of the old state that is kept. With z = 0.25, a candidate of 2 and an old
        // value of 4, the result is 1.5 + 1 = 2.5. This loop runs last because the candidates need
        // the old h.
        hv = (1 - z) * candidate[size_t(n * H + k)] + z * hv;
      }
    std::copy(h.begin(), h.end(), steps.begin() + step * B * H);
  }
  finish(c, s, steps, h, x.dtype);
}

void rnnKernel(OpContext& c) {
  Sequence s = sequenceOf(c, 1);
  const Tensor& x = c.required("x");
  int64_t H = s.H, B = s.B;
  const float* wih = floats(c, "weight_ih", H * s.I, true);
  const float* whh = floats(c, "weight_hh", H * H, true);
  const float* bias = floats(c, "bias", H, false);
  const float* h0 = floats(c, "initial_h", B * H, false);
  Activation act = activation(c, "activation", "tanh");
  std::vector<float> projected = project(x, s, wih, H);
  std::vector<float> h(size_t(B * H), 0.0f), gh(size_t(B * H)), steps(size_t(s.S * B * H));
  if (h0) std::copy(h0, h0 + B * H, h.begin());
  for (int64_t step = 0; step < s.S; ++step) {
    int64_t t = s.reverse ? s.S - 1 - step : step;
    recur(h.data(), s, whh, H, gh.data());
    // gh already holds the product with the old state, so h can be overwritten in place. k runs
    // over batch and unit together, and k % H finds the unit: with H = 4, k = 6 uses bias 2 for
    // batch entry 1.
    for (int64_t k = 0; k < B * H; ++k) h[size_t(k)] = act(projected[size_t(t * B * H + k)] + gh[size_t(k)] + (bias ? bias[k % H] : 0.0f));
    std::copy(h.begin(), h.end(), steps.begin() + step * B * H);
  }
  finish(c, s, steps, h, x.dtype);
}

}  // namespace

std::vector<KernelEntry> gatedRecurrentKernels() { return {{"gru", gruKernel}, {"rnn", rnnKernel}}; }

}  // namespace coreml::mil
