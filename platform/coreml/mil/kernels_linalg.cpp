// Matrix products and convolutions through OpenBLAS's sgemm. Weights of
// either float dtype are accepted with activations of the other (they are
// all held as fp32).
#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "coreml/mil/broadcast.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

void requireFloat(const OpContext& c, const Tensor& t, const char* name) {
  if (!t.f) c.fail(std::string(name) + " must be a float tensor");
}

// BLAS takes int sizes.
void requireBlasSizes(const OpContext& c, std::initializer_list<int64_t> sizes) {
  for (int64_t v : sizes)
    if (v > std::numeric_limits<int>::max()) c.fail("matrix dimension " + std::to_string(v) + " is too large");
}

// y[M, N] = x[M, K] * w[N, K]^T + bias[N]
void linearKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  const Tensor* bias = c.input("bias");
  requireFloat(c, x, "x");
  requireFloat(c, w, "weight");
  if (w.rank() != 2) c.fail("weight must be rank 2, got " + shapeText(w.shape));
  if (x.rank() < 1) c.fail("x must have rank 1 or more");
  int64_t K = x.shape.back(), N = w.shape[0];
  if (w.shape[1] != K) c.fail("x " + shapeText(x.shape) + " does not fit weight " + shapeText(w.shape));
  if (bias && (bias->count() != N || !bias->f)) c.fail("bias must hold " + std::to_string(N) + " floats");
  Shape out = x.shape;
  out.back() = N;
  int64_t M = x.count() / std::max<int64_t>(K, 1);
  requireBlasSizes(c, {M, N, K});
  Tensor r = allocate(x.dtype, out);
  float* y = r.fmut();
  if (bias) {
    for (int64_t m = 0; m < M; ++m) std::memcpy(y + m * N, bias->fdata(), size_t(N) * sizeof(float));
  } else if (K == 0) {
    std::fill(y, y + M * N, 0.0f);
  }
  if (M > 0 && N > 0 && K > 0)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(N), int(K), 1.0f, x.fdata(), int(K), w.fdata(),
                int(K), bias ? 1.0f : 0.0f, y, int(N));
  c.setOutput(0, std::move(r));
}

void matmulKernel(OpContext& c) {
  Tensor x = c.required("x");
  Tensor y = c.required("y");
  requireFloat(c, x, "x");
  requireFloat(c, y, "y");
  if (x.rank() < 1 || y.rank() < 1) c.fail("x and y must have rank 1 or more");
  bool tx = c.boolParam("transpose_x", false), ty = c.boolParam("transpose_y", false);
  bool xVector = x.rank() == 1, yVector = y.rank() == 1;
  if ((xVector && tx) || (yVector && ty)) c.fail("a rank-1 operand cannot be transposed");
  if (xVector) x = reshaped(x, {1, x.shape[0]});
  if (yVector) y = reshaped(y, {y.shape[0], 1});
  int64_t M = tx ? x.shape[x.rank() - 1] : x.shape[x.rank() - 2];
  int64_t K = tx ? x.shape[x.rank() - 2] : x.shape[x.rank() - 1];
  int64_t K2 = ty ? y.shape[y.rank() - 1] : y.shape[y.rank() - 2];
  int64_t N = ty ? y.shape[y.rank() - 2] : y.shape[y.rank() - 1];
  if (K != K2) c.fail("inner dimensions differ: x " + shapeText(x.shape) + ", y " + shapeText(y.shape));
  requireBlasSizes(c, {M, N, K});
  Shape bx(x.shape.begin(), x.shape.end() - 2), by(y.shape.begin(), y.shape.end() - 2);
  Shape batch = broadcastShapes(c, bx, by);
  auto sx = broadcastStrides(bx, batch), sy = broadcastStrides(by, batch);
  Shape out = batch;
  if (!xVector) out.push_back(M);
  if (!yVector) out.push_back(N);
  Tensor r = allocate(x.dtype, out);
  float* o = r.fmut();
  const float *px = x.fdata(), *py = y.fdata();
  int64_t xm = M * K, ym = K * N, om = M * N;
  auto gemm = [&](int64_t index, int64_t ox, int64_t oy) {
    if (M == 0 || N == 0) return;
    if (K == 0) {
      std::fill(o + index * om, o + (index + 1) * om, 0.0f);
      return;
    }
    cblas_sgemm(CblasRowMajor, tx ? CblasTrans : CblasNoTrans, ty ? CblasTrans : CblasNoTrans, int(M), int(N), int(K),
                1.0f, px + ox * xm, tx ? int(M) : int(K), py + oy * ym, ty ? int(K) : int(N), 0.0f, o + index * om, int(N));
  };
  if (batch.empty()) gemm(0, 0, 0);
  else forEachBroadcast(batch, sx, sy, gemm);
  c.setOutput(0, std::move(r));
}

struct ConvGeometry {
  int64_t spatial = 0;
  std::vector<int64_t> in, kernel, out, stride, dilation, padBefore;
};

ConvGeometry convGeometry(OpContext& c, const Tensor& x, const Tensor& w) {
  ConvGeometry g;
  g.spatial = x.rank() - 2;
  if (g.spatial < 1 || g.spatial > 3) c.fail("x must be rank 3 to 5, got " + shapeText(x.shape));
  if (w.rank() != x.rank()) c.fail("weight " + shapeText(w.shape) + " does not match x " + shapeText(x.shape));
  size_t S = size_t(g.spatial);
  bool present;
  g.stride = c.intsParam("strides", &present);
  if (!present) g.stride.assign(S, 1);
  g.dilation = c.intsParam("dilations", &present);
  if (!present) g.dilation.assign(S, 1);
  std::vector<int64_t> pad = c.intsParam("pad", &present);
  if (!present) pad.assign(2 * S, 0);
  if (g.stride.size() != S || g.dilation.size() != S || pad.size() != 2 * S)
    c.fail("strides, dilations or pad do not match " + std::to_string(S) + " spatial dimensions");
  std::string padType = c.stringParam("pad_type", "valid");
  for (size_t d = 0; d < S; ++d) {
    int64_t D = x.shape[2 + d], K = w.shape[2 + d], s = g.stride[d], dl = g.dilation[d];
    if (s < 1 || dl < 1) c.fail("strides and dilations must be positive");
    int64_t Ke = (K - 1) * dl + 1, before = 0, after = 0;
    if (padType == "custom") {
      before = pad[2 * d];
      after = pad[2 * d + 1];
      if (before < 0 || after < 0) c.fail("pad must not be negative");
    } else if (padType == "same" || padType == "same_lower") {
      int64_t total = std::max<int64_t>(0, ((D + s - 1) / s - 1) * s + Ke - D);
      before = padType == "same" ? total / 2 : total - total / 2;
      after = total - before;
    } else if (padType != "valid") {
      c.fail("unknown pad_type '" + padType + "'");
    }
    int64_t span = D + before + after - Ke;
    if (span < 0) c.fail("kernel is larger than the padded input " + shapeText(x.shape));
    g.in.push_back(D);
    g.kernel.push_back(K);
    g.out.push_back(span / s + 1);
    g.padBefore.push_back(before);
  }
  return g;
}

// Gathers the receptive fields of one group into columns [Cg * prod(K), prod(out)].
void im2col(const float* x, int64_t channels, const ConvGeometry& g, float* columns) {
  int64_t outCount = 1, kernelCount = 1, inCount = 1;
  for (int64_t d = 0; d < g.spatial; ++d) {
    outCount *= g.out[size_t(d)];
    kernelCount *= g.kernel[size_t(d)];
    inCount *= g.in[size_t(d)];
  }
  std::vector<int64_t> k(size_t(g.spatial)), o(size_t(g.spatial));
  for (int64_t ch = 0; ch < channels; ++ch) {
    const float* plane = x + ch * inCount;
    for (int64_t kk = 0; kk < kernelCount; ++kk) {
      int64_t rest = kk;
      for (int64_t d = g.spatial; d-- > 0;) {
        k[size_t(d)] = rest % g.kernel[size_t(d)];
        rest /= g.kernel[size_t(d)];
      }
      float* row = columns + (ch * kernelCount + kk) * outCount;
      if (g.spatial == 1) {
        int64_t base = k[0] * g.dilation[0] - g.padBefore[0];
        for (int64_t p = 0; p < g.out[0]; ++p) {
          int64_t at = base + p * g.stride[0];
          row[p] = (at >= 0 && at < g.in[0]) ? plane[at] : 0.0f;
        }
        continue;
      }
      for (int64_t p = 0; p < outCount; ++p) {
        int64_t r = p, offset = 0, scale = 1;
        bool inside = true;
        for (int64_t d = g.spatial; d-- > 0;) {
          int64_t od = r % g.out[size_t(d)];
          r /= g.out[size_t(d)];
          int64_t at = od * g.stride[size_t(d)] + k[size_t(d)] * g.dilation[size_t(d)] - g.padBefore[size_t(d)];
          inside = inside && at >= 0 && at < g.in[size_t(d)];
          offset += at * scale;
          scale *= g.in[size_t(d)];
        }
        row[p] = inside ? plane[offset] : 0.0f;
      }
    }
  }
}

void convKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  const Tensor* bias = c.input("bias");
  requireFloat(c, x, "x");
  requireFloat(c, w, "weight");
  ConvGeometry g = convGeometry(c, x, w);
  int64_t N = x.shape[0], Cin = x.shape[1], Cout = w.shape[0];
  int64_t groups = c.intParam("groups", 1);
  if (groups < 1 || Cin % groups != 0 || Cout % groups != 0 || w.shape[1] != Cin / groups)
    c.fail("groups " + std::to_string(groups) + " do not fit x " + shapeText(x.shape) + " and weight " + shapeText(w.shape));
  if (bias && (bias->count() != Cout || !bias->f)) c.fail("bias must hold " + std::to_string(Cout) + " floats");
  int64_t Cg = Cin / groups, Og = Cout / groups;
  int64_t outCount = 1, kernelCount = 1, inCount = 1;
  for (int64_t d = 0; d < g.spatial; ++d) {
    outCount *= g.out[size_t(d)];
    kernelCount *= g.kernel[size_t(d)];
    inCount *= g.in[size_t(d)];
  }
  Shape out = {N, Cout};
  out.insert(out.end(), g.out.begin(), g.out.end());
  Tensor r = allocate(x.dtype, out);
  float* y = r.fmut();
  int64_t patch = Cg * kernelCount;
  requireBlasSizes(c, {Og, outCount, patch, patch * outCount});
  // Scratch through the tensor allocator: reused between calls and size-capped.
  Tensor scratch = allocate(DType::fp32, {patch * outCount});
  float* columns = scratch.fmut();
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t grp = 0; grp < groups; ++grp) {
      const float* xs = x.fdata() + (n * Cin + grp * Cg) * inCount;
      float* ys = y + (n * Cout + grp * Og) * outCount;
      for (int64_t o = 0; o < Og; ++o)
        std::fill(ys + o * outCount, ys + (o + 1) * outCount, bias ? bias->fdata()[grp * Og + o] : 0.0f);
      if (outCount == 0 || patch == 0) continue;
      im2col(xs, Cg, g, columns);
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(Og), int(outCount), int(patch), 1.0f,
                  w.fdata() + grp * Og * patch, int(patch), columns, int(outCount), 1.0f, ys, int(outCount));
    }
  }
  c.setOutput(0, std::move(r));
}

// Every input element scatters x · w into the full-size output at
// p·stride + k·dilation; the result is then cropped by the padding. One sgemm
// per group gives all products; a col2im pass adds them into place.
void convTransposeKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  const Tensor* bias = c.input("bias");
  requireFloat(c, x, "x");
  requireFloat(c, w, "weight");
  int64_t S = x.rank() - 2;
  if (S < 1 || S > 3 || w.rank() != x.rank()) c.fail("x " + shapeText(x.shape) + " and weight " + shapeText(w.shape) + " do not fit");
  int64_t N = x.shape[0], Cin = x.shape[1], groups = c.intParam("groups", 1);
  if (groups < 1 || Cin % groups != 0 || w.shape[0] != Cin) c.fail("groups do not fit x and weight");
  int64_t Og = w.shape[1], Cout = Og * groups, Cg = Cin / groups;
  if (bias && (bias->count() != Cout || !bias->f)) c.fail("bias must hold " + std::to_string(Cout) + " floats");
  bool present;
  auto stride = c.intsParam("strides", &present);
  if (!present) stride.assign(size_t(S), 1);
  auto dilation = c.intsParam("dilations", &present);
  if (!present) dilation.assign(size_t(S), 1);
  auto pad = c.intsParam("pad", &present);
  if (!present) pad.assign(size_t(2 * S), 0);
  auto requested = c.intsParam("output_shape", &present);
  if (stride.size() != size_t(S) || dilation.size() != size_t(S) || pad.size() != size_t(2 * S))
    c.fail("strides, dilations or pad do not match the spatial dimensions");
  if (present && requested.size() != size_t(x.rank())) c.fail("output_shape must give every dimension");
  std::string padType = c.stringParam("pad_type", "valid");
  const size_t dims = static_cast<size_t>(S);
  std::vector<int64_t> in(dims), kernel(dims), full(dims), out(dims), before(dims);
  for (int64_t d = 0; d < S; ++d) {
    size_t i = size_t(d);
    in[i] = x.shape[i + 2];
    kernel[i] = w.shape[i + 2];
    if (stride[i] < 1 || dilation[i] < 1) c.fail("strides and dilations must be positive");
    full[i] = in[i] == 0 ? 0 : (in[i] - 1) * stride[i] + (kernel[i] - 1) * dilation[i] + 1;
    if (padType == "custom") {
      before[i] = pad[2 * i];
      out[i] = full[i] - pad[2 * i] - pad[2 * i + 1];
    } else if (padType == "same") {
      out[i] = in[i] * stride[i];
      before[i] = std::max<int64_t>(0, full[i] - out[i]) / 2;
    } else if (padType == "valid") {
      out[i] = full[i];
    } else {
      c.fail("unknown pad_type '" + padType + "'");
    }
    if (present) out[i] = requested[i + 2];
    if (out[i] < 0 || before[i] < 0) c.fail("padding exceeds the output");
  }
  Shape outShape = {N, Cout};
  outShape.insert(outShape.end(), out.begin(), out.end());
  int64_t inCount = 1, kernelCount = 1, outCount = 1;
  for (int64_t d = 0; d < S; ++d) inCount *= in[size_t(d)], kernelCount *= kernel[size_t(d)], outCount *= out[size_t(d)];
  requireBlasSizes(c, {Og * kernelCount, inCount, Cg});
  Tensor r = allocate(x.dtype, outShape);
  Tensor scratch = allocate(DType::fp32, {Og * kernelCount * inCount});
  float* columns = scratch.fmut();
  std::vector<int64_t> k(dims);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t g = 0; g < groups; ++g) {
      float* y = r.fmut() + (n * Cout + g * Og) * outCount;
      for (int64_t o = 0; o < Og; ++o) std::fill(y + o * outCount, y + (o + 1) * outCount, bias ? bias->fdata()[g * Og + o] : 0.0f);
      if (inCount == 0 || Cg == 0) continue;
      cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, int(Og * kernelCount), int(inCount), int(Cg), 1.0f,
                  w.fdata() + g * Cg * Og * kernelCount, int(Og * kernelCount), x.fdata() + (n * Cin + g * Cg) * inCount,
                  int(inCount), 0.0f, columns, int(inCount));
      for (int64_t row = 0; row < Og * kernelCount; ++row) {
        int64_t o = row / kernelCount, rest = row % kernelCount;
        for (int64_t d = S; d-- > 0;) k[size_t(d)] = rest % kernel[size_t(d)], rest /= kernel[size_t(d)];
        const float* col = columns + row * inCount;
        for (int64_t q = 0; q < inCount; ++q) {
          int64_t rem = q, at = 0, scale = 1;
          bool inside = true;
          for (int64_t d = S; d-- > 0;) {
            size_t i = size_t(d);
            int64_t pd = rem % in[i];
            rem /= in[i];
            int64_t f = pd * stride[i] + k[i] * dilation[i] - before[i];
            inside = inside && f >= 0 && f < out[i];
            at += f * scale;
            scale *= out[i];
          }
          if (inside) y[o * outCount + at] += col[q];
        }
      }
    }
  c.setOutput(0, std::move(r));
}

}  // namespace

std::vector<KernelEntry> linalgKernels() {
  return {{"linear", linearKernel}, {"matmul", matmulKernel}, {"conv", convKernel}, {"conv_transpose", convTransposeKernel}};
}

}  // namespace coreml::mil
