// Recurrent kernels. Input is sequence-first [s, b, I]; gates are stored in
// the order input, forget, output, cell. The input projections of all steps
// are one sgemm; each step adds the hidden projection.
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// C[M, N] = alpha · A[M, K] · B[N, K]ᵀ + beta · C, row-major.
void gemmNT(int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc) {
  // Skips an empty product. B is passed as transposed, so weights can stay stored with one row per
  // output unit. Callers test K themselves, since their leading dimensions equal K and would be 0
  // with it.
  if (M > 0 && N > 0) dnnl_sgemm('N', 'T', M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

using Activation = float (*)(float);

float sigmoidF(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhF(float v) { return std::tanh(v); }
float reluF(float v) { return v > 0 ? v : 0.0f; }
float linearF(float v) { return v; }
float hardSigmoidF(float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); }

// memcpy of `count` floats; an empty batch or gate leaves both pointers
// null, which memcpy must never be given.
void copyFloats(float* to, const float* from, int64_t count) {
  if (count > 0) std::memcpy(to, from, size_t(count) * sizeof(float));
}

// Names are matched without regard to case; an unknown name fails the kernel.
Activation activation(const OpContext& c, const char* name, const char* fallback) {
  std::string a = c.stringParam(name, fallback);
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
  if (a == "sigmoid") return sigmoidF;
  if (a == "tanh" || a == "scaled_tanh") return tanhF;
  if (a == "relu") return reluF;
  if (a == "linear") return linearF;
  if (a == "hard_sigmoid" || a == "sigmoid_hard") return hardSigmoidF;
  c.fail("unknown activation '" + a + "'");
}

// Returns a pointer into the input's own data, or null for an absent optional input, which the
// kernels treat as zeros.
const float* floats(const OpContext& c, const char* name, int64_t count, bool required) {
  const Tensor* t = c.input(name);
  if (t == nullptr) {
    if (required) c.fail(std::string("missing input '") + name + "'");
    return nullptr;
  }
  // The exact count is what lets callers index the raw pointer without bounds checks. Only the
  // number of elements is compared, not how they are divided into dimensions.
  if (!t->f || t->count() != count) c.fail(std::string(name) + " must hold " + std::to_string(count) + " floats, has " + shapeText(t->shape));
  return t->fdata();
}

// Weights of one pass over the sequence, as borrowed pointers into the kernel's inputs. wih holds
// 4H rows of I, whh 4H rows of H, bias 4H values, and peephole 3H values for the input, forget and
// output gates. bias and peephole may be null.
struct Direction {
  const float *wih, *whh, *bias, *peephole;
  bool reverse;
};

// Runs one direction from state (h, cell); states[k] receives h after the
// k-th processed step, [B, H] per step.
void runLstm(const OpContext& c, const float* x, int64_t S, int64_t B, int64_t I, int64_t H, const Direction& d,
             float* h, float* cell, float* states) {
  Activation ra = activation(c, "recurrent_activation", "sigmoid");
  Activation ca = activation(c, "cell_activation", "tanh");
  Activation act = activation(c, "activation", "tanh");
  const Tensor* clipT = c.input("clip");
  // The value matters only when the clip input exists; clipT, not the number, decides whether
  // clipping happens.
  float clip = clipT ? float(clipT->at(0)) : 0.0f;
  int64_t G = 4 * H;
  std::vector<float> projected(size_t(S * B * G));
  if (S * B > 0 && I > 0)
    gemmNT(int(S * B), int(G), int(I), 1.0f, x, int(I), d.wih, int(I), 0.0f,
                projected.data(), int(G));
  std::vector<float> gates(size_t(B * G));
  for (int64_t step = 0; step < S; ++step) {
    // t is the position in the input and step the order of processing. With S = 4 in reverse, step
    // 0 reads t = 3. States are stored by step, so the caller has to realign them where input time
    // matters.
    int64_t t = d.reverse ? S - 1 - step : step;
    // The gates start from this step's input projection, and the product below adds the hidden
    // part to it through beta = 1. The product reads h for the whole batch before the loop
    // overwrites any of it.
    copyFloats(gates.data(), projected.data() + t * B * G, B * G);
    if (H > 0)
      gemmNT(int(B), int(G), int(H), 1.0f, h, int(H), d.whh, int(H), 1.0f,
                  gates.data(), int(G));
    for (int64_t b = 0; b < B; ++b) {
      // One row holds the four gates one after another. With H = 2 it has 8 values: input at 0,
      // forget at 2, output at 4 and cell at 6.
      float* g = gates.data() + b * G;
      float* hb = h + b * H;
      float* cb = cell + b * H;
      for (int64_t k = 0; k < H; ++k) {
        float bi = d.bias ? d.bias[k] : 0, bf = d.bias ? d.bias[H + k] : 0, bo = d.bias ? d.bias[2 * H + k] : 0,
              bz = d.bias ? d.bias[3 * H + k] : 0;
        float pi = d.peephole ? d.peephole[k] : 0, pf = d.peephole ? d.peephole[H + k] : 0,
              po = d.peephole ? d.peephole[2 * H + k] : 0;
        // The input and forget gates look through their peepholes at the previous cell state, so
        // cb[k] must not be overwritten before both are computed.
        float i = ra(g[k] + bi + pi * cb[k]);
        float f = ra(g[H + k] + bf + pf * cb[k]);
        float z = ca(g[3 * H + k] + bz);
        float cn = f * cb[k] + i * z;
        // Clipping comes before the output gate, so the gate, the hidden state and the stored cell
        // all see the limited value.
        if (clipT) cn = std::min(std::max(cn, -clip), clip);
        // The output gate's peephole uses the new cell state, unlike the other two.
        float o = ra(g[2 * H + k] + bo + po * cn);
        cb[k] = cn;
        hb[k] = o * act(cn);
      }
    }
    copyFloats(states + step * B * H, h, B * H);
  }
}

void lstmKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() != 3) c.fail("x must be a float tensor [s, b, I]");
  int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2];
  const Tensor& whhT = c.required("weight_hh");
  if (whhT.rank() != 2 || whhT.shape[0] % 4 != 0) c.fail("weight_hh must be [4H, H]");
  // The hidden size comes from the rows of weight_hh: [8, 2] gives H = 2. The column count is
  // covered by the 4·H·H element check in floats below.
  int64_t H = whhT.shape[0] / 4;
  std::string direction = c.stringParam("direction", "forward");
  bool bidirectional = direction == "bidirectional";
  if (!bidirectional && direction != "forward" && direction != "reverse") c.fail("unknown direction '" + direction + "'");
  // Number of passes. A plain reverse layer is still one pass, with its flag set in `forward`.
  int64_t D = bidirectional ? 2 : 1;
  bool sequence = c.boolParam("output_sequence", false);
  // Initial states hold D·H values per batch entry, the first direction's half before the
  // second's.
  const float* h0 = floats(c, "initial_h", B * D * H, false);
  const float* c0 = floats(c, "initial_c", B * D * H, false);
  Direction forward{floats(c, "weight_ih", 4 * H * I, true), floats(c, "weight_hh", 4 * H * H, true),
                    floats(c, "bias", 4 * H, false), floats(c, "peephole", 3 * H, false), direction == "reverse"};
  int64_t outSteps = sequence ? S : 1;
  Tensor y = allocate(x.dtype, {outSteps, B, D * H});
  Tensor hOut = allocate(x.dtype, {B, D * H});
  Tensor cOut = allocate(x.dtype, {B, D * H});
  // Holds the states of one direction and is reused by the next, so it must be copied to y before
  // the next pass. It covers all S steps even when just the last is returned.
  std::vector<float> sequenceBuffer(size_t(S * B * H));
  for (int64_t dir = 0; dir < D; ++dir) {
    Direction d = forward;
    if (dir == 1)
      d = Direction{floats(c, "weight_ih_back", 4 * H * I, true), floats(c, "weight_hh_back", 4 * H * H, true),
                    floats(c, "bias_back", 4 * H, false), floats(c, "peephole_back", 3 * H, false), true};
    // Each direction starts from its own state, zero where no initial one is given.
    std::vector<float> h(size_t(B * H), 0.0f), cell(size_t(B * H), 0.0f);
    for (int64_t b = 0; b < B; ++b)
      for (int64_t k = 0; k < H; ++k) {
        // Picks this direction's half of the row. With D = 2 and H = 3, batch entry 1 in direction
        // 1 starts at 1·6 + 3 = 9.
        if (h0) h[size_t(b * H + k)] = h0[b * D * H + dir * H + k];
        if (c0) cell[size_t(b * H + k)] = c0[b * D * H + dir * H + k];
      }
    runLstm(c, x.fdata(), S, B, I, H, d, h.data(), cell.data(), sequenceBuffer.data());
    for (int64_t b = 0; b < B; ++b) {
      copyFloats(hOut.fmut() + b * D * H + dir * H, h.data() + b * H, H);
      copyFloats(cOut.fmut() + b * D * H + dir * H, cell.data() + b * H, H);
    }
    // sequenceBuffer[k] is the state after the k-th processed step. The
    // backward half of a bidirectional layer is realigned to input time.
    for (int64_t k = 0; k < outSteps; ++k) {
      // An empty sequence has no last state, and S - 1 would index before the buffer. y becomes
      // zero, while hOut and cOut already carry the initial states.
      if (S == 0) {
        std::fill(y.fmut(), y.fmut() + y.count(), 0.0f);
        break;
      }
      // With S = 4, the backward pass handled time 0 last, so output 0 takes state 3. A plain
      // reverse layer runs as direction 0 and keeps processing order. Without sequence output both
      // directions give their last processed state.
      int64_t source = sequence ? (dir == 1 ? S - 1 - k : k) : S - 1;
      for (int64_t b = 0; b < B; ++b)
        copyFloats(y.fmut() + (k * B + b) * D * H + dir * H, sequenceBuffer.data() + (source * B + b) * H, H);
    }
  }
  c.setOutput(0, std::move(y));
  if (c.outputCount() > 1) c.setOutput(1, std::move(hOut));
  if (c.outputCount() > 2) c.setOutput(2, std::move(cOut));
}

// GRU, gates [r; o; z]. Without reset_after the reset gate scales h before
// the candidate's hidden projection; with it (iOS18), it scales the
// projection, and input_bias holds the input-side biases.
void gruKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() != 3) c.fail("x must be a float tensor [s, b, I]");
  int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2];
  const Tensor& whhT = c.required("weight_hh");
  if (whhT.rank() != 2 || whhT.shape[0] % 3 != 0) c.fail("weight_hh must be [3H, H]");
  // G counts the three gates of one row: reset at 0, candidate at H and update at 2H.
  int64_t H = whhT.shape[0] / 3, G = 3 * H;
  std::string direction = c.stringParam("direction", "forward");
  if (direction != "forward" && direction != "reverse") c.fail("unknown direction '" + direction + "'");
  bool sequence = c.boolParam("output_sequence", false), resetAfter = c.boolParam("reset_after", false);
  const float* wih = floats(c, "weight_ih", G * I, true);
  const float* whh = floats(c, "weight_hh", G * H, true);
  const float* bias = floats(c, "bias", G, false);
  const float* inputBias = floats(c, "input_bias", G, false);
  const float* h0 = floats(c, "initial_h", B * H, false);
  Activation ra = activation(c, "recurrent_activation", "sigmoid");
  Activation act = activation(c, "activation", "tanh");
  std::vector<float> h(size_t(B * H), 0.0f);
  if (h0) std::copy(h0, h0 + B * H, h.begin());
  const size_t units = static_cast<size_t>(H);
  // projected and hidden cover the batch, while rh, r, z and o are scratch for one batch entry and
  // are overwritten by the next.
  std::vector<float> projected(size_t(S * B * G), 0.0f), hidden(size_t(B * G)), rh(units), r(units), z(units), o(units);
  if (S * B > 0 && I > 0)
    gemmNT(int(S * B), int(G), int(I), 1.0f, x.fdata(), int(I), wih, int(I), 0.0f,
                projected.data(), int(G));
  Tensor y = allocate(x.dtype, {sequence ? S : 1, B, H});
  // Leaves zeros as the output when there are no steps and a single output step is still returned.
  std::fill(y.fmut(), y.fmut() + y.count(), 0.0f);
  for (int64_t step = 0; step < S; ++step) {
    int64_t t = direction == "reverse" ? S - 1 - step : step;
    const float* px = projected.data() + t * B * G;
    // beta = 0 replaces the previous step's values. The projection of the whole batch is taken
    // from the old state before any row of h changes.
    if (H > 0)
      gemmNT(int(B), int(G), int(H), 1.0f, h.data(), int(H), whh, int(H), 0.0f,
                  hidden.data(), int(G));
    for (int64_t b = 0; b < B; ++b) {
      const float* gx = px + b * G;
      const float* gh = hidden.data() + b * G;
      float* hb = h.data() + b * H;
      auto ib = [&](int64_t k) { return inputBias ? inputBias[k] : 0.0f; };
      auto hbias = [&](int64_t k) { return bias ? bias[k] : 0.0f; };
      for (int64_t k = 0; k < H; ++k) {
        // Reset and update gates are the same in both modes; just the candidate depends on
        // reset_after.
        r[size_t(k)] = ra(gx[k] + ib(k) + gh[k] + hbias(k));
        z[size_t(k)] = ra(gx[2 * H + k] + ib(2 * H + k) + gh[2 * H + k] + hbias(2 * H + k));
      }
      if (resetAfter) {
        for (int64_t k = 0; k < H; ++k) o[size_t(k)] = act(gx[H + k] + ib(H + k) + r[size_t(k)] * (gh[H + k] + hbias(H + k)));
      } else {
        // R_o (r ⊙ h): the candidate's hidden projection of the reset state.
        for (int64_t k = 0; k < H; ++k) rh[size_t(k)] = r[size_t(k)] * hb[k];
        // The candidate part of `hidden` was made from the unscaled state, so it cannot be used
        // here. The product is formed again with rows H to 2H - 1 of whh, summed in double and
        // then narrowed.
        for (int64_t k = 0; k < H; ++k) {
          double acc = 0;
          for (int64_t j = 0; j < H; ++j) acc += double(whh[(H + k) * H + j]) * rh[size_t(j)];
          o[size_t(k)] = act(gx[H + k] + ib(H + k) + float(acc) + hbias(H + k));
        }
      }
      // z is the share of the old state that is kept. With z = 0.25, a candidate of 2 and an old
      // value of 4, the new state is 0.75·2 + 0.25·4 = 2.5. This runs last because the candidate
      // still needs the old row.
      for (int64_t k = 0; k < H; ++k) hb[k] = (1 - z[size_t(k)]) * o[size_t(k)] + z[size_t(k)] * hb[k];
    }
    // Stored by processing step, so a reverse layer's first output belongs to the last input.
    if (sequence) std::copy(h.begin(), h.end(), y.fmut() + step * B * H);
  }
  if (!sequence && S > 0) std::copy(h.begin(), h.end(), y.fmut());
  Tensor hOut = allocate(x.dtype, {B, H});
  std::copy(h.begin(), h.end(), hOut.fmut());
  c.setOutput(0, std::move(y));
  if (c.outputCount() > 1) c.setOutput(1, std::move(hOut));
}

void rnnKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() != 3) c.fail("x must be a float tensor [s, b, I]");
  int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2];
  const Tensor& whhT = c.required("weight_hh");
  if (whhT.rank() != 2) c.fail("weight_hh must be [H, H]");
  // H comes from the rows alone; the H·H element check in floats then rejects a matrix that is not
  // square.
  int64_t H = whhT.shape[0];
  std::string direction = c.stringParam("direction", "forward");
  if (direction != "forward" && direction != "reverse") c.fail("unknown direction '" + direction + "'");
  bool sequence = c.boolParam("output_sequence", false);
  const float* wih = floats(c, "weight_ih", H * I, true);
  const float* whh = floats(c, "weight_hh", H * H, true);
  const float* bias = floats(c, "bias", H, false);
  const float* h0 = floats(c, "initial_h", B * H, false);
  Activation act = activation(c, "activation", "tanh");
  std::vector<float> h(size_t(B * H), 0.0f), g(size_t(B * H));
  if (h0) std::copy(h0, h0 + B * H, h.begin());
  Tensor y = allocate(x.dtype, {sequence ? S : 1, B, H});
  std::fill(y.fmut(), y.fmut() + y.count(), 0.0f);
  for (int64_t step = 0; step < S; ++step) {
    int64_t t = direction == "reverse" ? S - 1 - step : step;
    // Both products below use beta = 1 and add to g, so g has to be reset to the bias, or to zero,
    // at every step.
    for (int64_t b = 0; b < B; ++b)
      for (int64_t k = 0; k < H; ++k) g[size_t(b * H + k)] = bias ? bias[k] : 0.0f;
    if (I > 0 && H > 0)
      gemmNT(int(B), int(H), int(I), 1.0f, x.fdata() + t * B * I, int(I), wih, int(I),
                  1.0f, g.data(), int(H));
    if (H > 0)
      gemmNT(int(B), int(H), int(H), 1.0f, h.data(), int(H), whh, int(H), 1.0f,
                  g.data(), int(H));
    // The new state is written after the hidden product has read the old one. Here g carries no
    // gates, so the activation is the whole update.
    for (size_t k = 0; k < h.size(); ++k) h[k] = act(g[k]);
    if (sequence) std::copy(h.begin(), h.end(), y.fmut() + step * B * H);
  }
  // With no steps y stays zero, while hOut below still returns the initial state.
  if (!sequence && S > 0) std::copy(h.begin(), h.end(), y.fmut());
  Tensor hOut = allocate(x.dtype, {B, H});
  std::copy(h.begin(), h.end(), hOut.fmut());
  c.setOutput(0, std::move(y));
  if (c.outputCount() > 1) c.setOutput(1, std::move(hOut));
}

}  // namespace

std::vector<KernelEntry> recurrentKernels() { return {{"lstm", lstmKernel}, {"gru", gruKernel}, {"rnn", rnnKernel}}; }

}  // namespace coreml::mil
