// Matrix products and convolutions on oneDNN, which always computes on the
// thread that calls it: the work is cut into chunks for the prediction's
// threads here. A linear layer or a convolution with constant weights is
// prepared at load in parts of whole output columns or channels, each with
// its own primitive per input shape and its weights reordered once into
// that primitive's layout (the widened weights are then dropped), the fused
// elementwise steps running as post-ops. Products of two runtime operands,
// and anything not prepared, are oneDNN's sgemm on blocks of the result's
// rows or columns. Weights of either float dtype are accepted with
// activations of the other (they are all held as fp32).
//
// Where the processor has AVX2 and FMA but no AVX-512, the products (and
// the ungrouped convolutions, as products over columns) run on the executor's
// own packed kernel instead (packed_products.h): it is faster there than
// oneDNN's, which is faster with AVX-512. A layer's constant weights are
// then packed once at load into the kernel's panels.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "coreml/mil/blob_file.h"
#include "coreml/mil/broadcast.h"
#include "coreml/mil/dnnl_support.h"
#include "coreml/mil/mil_error.h"
#include "coreml/mil/ops.h"
#include "coreml/mil/packed_products.h"

namespace coreml::mil {

namespace {

void requireFloat(const OpContext& c, const Tensor& t, const char* name) {
  if (!t.f) c.fail(std::string(name) + " must be a float tensor");
}

// Kept to int sizes, which every path below can take.
void requireBlasSizes(const OpContext& c, std::initializer_list<int64_t> sizes) {
  for (int64_t v : sizes)
    if (v > std::numeric_limits<int>::max()) c.fail("matrix dimension " + std::to_string(v) + " is too large");
}

using Desc = dnnl::memory::desc;
using Tag = dnnl::memory::format_tag;
constexpr auto kF32 = dnnl::memory::data_type::f32;

// One part of a prepared product (a convolution's output channels, a linear
// layer's output columns): its weights moved into a primitive's layout at
// load, and the primitives made for each input shape seen since.
// Thread-safe.
class PreparedPart {
 public:
  Shape weightShape;
  Desc plainWeights;  // how the weights were laid out in the program
  Desc weightsDesc;   // how `weights` holds them
  dnnl::memory weights;
  std::shared_ptr<float> storage;  // the program's own weights, when the primitive takes them as they are

  template <typename Plan, typename Make>
  std::shared_ptr<const Plan> plan(const Shape& key, Make&& make) {
    std::lock_guard lock(mutex_);
    auto& slot = plans_[key];
    if (!slot) slot = std::make_shared<Plan>(make());
    return std::static_pointer_cast<const Plan>(slot);
  }

  // The weights in `desc`, reordered once when a primitive wants another
  // layout than the one chosen at load.
  dnnl::memory weightsIn(const Desc& desc) {
    if (desc == weightsDesc) return weights;
    std::lock_guard lock(mutex_);
    for (auto& [d, m] : other_)
      if (d == desc) return m;
    dnnl::memory m(desc, onednn::engine());
    dnnl::stream stream(onednn::engine());
    dnnl::reorder(weights, m).execute(stream, weights, m);
    stream.wait();
    other_.emplace_back(desc, m);
    return m;
  }

 private:
  std::mutex mutex_;
  std::map<Shape, std::shared_ptr<const void>> plans_;
  std::vector<std::pair<Desc, dnnl::memory>> other_;
};

// A prepared product's parts: part p computes output channels (or
// columns) [first[p], first[p + 1]); a convolution's hold whole groups.
class PreparedParts : public OpCache {
 public:
  Shape weightShape;  // the whole product's
  onednn::PrimitiveSteps steps;  // the op's fused steps: the primitives' post-ops, then those by hand
  std::vector<std::unique_ptr<PreparedPart>> parts;
  std::vector<int64_t> first;
};

PreparedParts* preparedParts(const OpContext& c) {
  auto* cache = dynamic_cast<PreparedParts*>(c.op().cache.get());
  return cache && !cache->parts.empty() ? cache : nullptr;
}

// A primitive and the descriptions it was made with.
template <typename Primitive>
struct Plan {
  Primitive primitive;
  Desc weights, dst, scratchpad;
};

dnnl::primitive_attr attributes(const std::vector<FusedStep>& steps, const Desc& dst) {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (!steps.empty()) attr.set_post_ops(onednn::postOps(steps, dst));
  return attr;
}

// The fused steps are part of the op; anything not folded into a primitive
// applies them here.
void finish(OpContext& c, Tensor& r) {
  if (!c.op().fused.empty()) onednn::applySteps(c, c.op().fused, r.fmut(), r.count());
}

// A product's constant operand packed at load for the AVX2 kernel: a
// linear layer's weights as op(B) (w transposed), a pointwise
// convolution's as op(A).
class PackedWeights : public OpCache {
 public:
  Shape weightShape;
  packed::PackedPanels panels;
  bool columns = false;  // a convolution whose input is gathered into columns first
};

PackedWeights* packedWeights(const OpContext& c) { return dynamic_cast<PackedWeights*>(c.op().cache.get()); }

bool packedRuntimeProducts() { return packed::chosenProducts() == packed::Products::avx2; }

// A single row or column is a matrix-vector product, which oneDNN's gemv
// runs faster than a kernel of 6 x 16 tiles (bench/coreml).
bool packedFits(int64_t M, int64_t N) { return M > 1 && N > 1; }

// The path of a product nothing was prepared for, as product() takes it.
ProductPath runtimePath(int64_t M, int64_t N) {
  return packedRuntimeProducts() && packedFits(M, N) ? ProductPath::kernel : ProductPath::sgemm;
}

void record(const OpContext& c, ProductPath path) {
  if (c.run().products) c.run().products->push_back({c.op().label, path});
}

// The op's fused steps as the kernel's epilogue; adds bring their operand,
// which must be laid out like the whole result of `count` elements.
packed::Epilogue productEpilogue(const OpContext& c, int64_t count) {
  packed::Epilogue e;
  const auto& steps = c.op().fused;
  if (steps.empty()) return e;
  e.steps = &steps;
  for (const auto& s : steps) e.addends.push_back(onednn::stepOperand(c, s, count));
  return e;
}

// C = op(A) · op(B) (+ C where `accumulate`) on the path the processor
// takes, for the products nothing was prepared for.
void product(const OpContext& c, bool transposeA, bool transposeB, int64_t M, int64_t N, int64_t K, const float* A,
             int64_t lda, const float* B, int64_t ldb, bool accumulate, float* C, int64_t ldc) {
  if (packedRuntimeProducts() && packedFits(M, N)) {
    packed::Epilogue e;
    e.accumulate = accumulate;
    packed::gemm(c.parallel(), M, N, K, {A, lda, transposeA, nullptr}, {B, ldb, transposeB, nullptr}, C, ldc, e);
    return;
  }
  onednn::sgemm(c, transposeA, transposeB, M, N, K, 1.0f, A, lda, B, ldb, accumulate ? 1.0f : 0.0f, C, ldc);
}

// ---- linear

// The columns [first, first + N) of y[M, ld] = x[M, K] · w^T, as a matmul
// on weights described by `weights`.
dnnl::matmul::primitive_desc linearPrimitive(int64_t M, int64_t K, int64_t N, int64_t ld, bool bias, const Desc& weights,
                                             const std::vector<FusedStep>& steps) {
  Desc src({M, K}, kF32, Tag::ab), dst({M, N}, kF32, dnnl::memory::dims{ld, 1});
  auto attr = attributes(steps, dst);
  if (bias) return {dnnl::matmul::desc(src, weights, Desc({1, N}, kF32, Tag::ab), dst), attr, onednn::engine()};
  return {dnnl::matmul::desc(src, weights, dst), attr, onednn::engine()};
}

// Part p of a prepared linear layer over all M rows, on the calling thread.
void runLinearPart(OpContext& c, PreparedParts& parts, size_t p, int64_t M, int64_t K, int64_t N, const float* x,
                   const Tensor* bias, float* y) {
  PreparedPart& part = *parts.parts[p];
  const int64_t first = parts.first[p], count = parts.first[p + 1] - first;
  const auto& steps = parts.steps.postOps;
  auto plan = part.plan<Plan<dnnl::matmul>>({M}, [&] {
    dnnl::matmul::primitive_desc pd;
    try {
      pd = linearPrimitive(M, K, count, N, bias != nullptr, part.weightsDesc, steps);
    } catch (const dnnl::error&) {
      // This shape wants its weights in another layout.
      pd = linearPrimitive(M, K, count, N, bias != nullptr, Desc({K, count}, kF32, Tag::any), steps);
    }
    return Plan<dnnl::matmul>{dnnl::matmul(pd), pd.weights_desc(), pd.dst_desc(), pd.scratchpad_desc()};
  });
  auto& engine = onednn::engine();
  std::unordered_map<int, dnnl::memory> args{
      {DNNL_ARG_SRC, dnnl::memory(Desc({M, K}, kF32, Tag::ab), engine, const_cast<float*>(x))},
      {DNNL_ARG_WEIGHTS, part.weightsIn(plan->weights)},
      {DNNL_ARG_DST, dnnl::memory(plan->dst, engine, y + first)}};
  if (bias) args[DNNL_ARG_BIAS] = dnnl::memory(Desc({1, count}, kF32, Tag::ab), engine, const_cast<float*>(bias->fdata()) + first);
  onednn::execute(c, plan->primitive, std::move(args), plan->scratchpad, steps, plan->dst, first, M * N);
}

// y[m, n] += bias[n] over M rows, in parallel by rows.
void addBias(const OpContext& c, float* y, int64_t M, int64_t N, const float* bias) {
  c.parallel().forRange(M, std::max<int64_t>(1, 16384 / std::max<int64_t>(N, 1)), [&](int64_t first, int64_t last) {
    for (int64_t m = first; m < last; ++m)
      for (int64_t n = 0; n < N; ++n) y[m * N + n] += bias[n];
  });
}

// y[M, N] = x[M, K] * w[N, K]^T + bias[N]: the prepared parts side by side
// on the prediction's threads, else sgemm on the weights as the program
// holds them.
void linearKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  const Tensor* bias = c.input("bias");
  PreparedParts* parts = preparedParts(c);
  PackedWeights* packedW = packedWeights(c);
  const Shape& ws = parts ? parts->weightShape : packedW ? packedW->weightShape : w.shape;
  requireFloat(c, x, "x");
  if (!parts && !packedW) requireFloat(c, w, "weight");
  if (ws.size() != 2) c.fail("weight must be rank 2, got " + shapeText(ws));
  if (x.rank() < 1) c.fail("x must have rank 1 or more");
  int64_t K = x.shape.back(), N = ws[0];
  if (ws[1] != K) c.fail("x " + shapeText(x.shape) + " does not fit weight " + shapeText(ws));
  if (bias && (bias->count() != N || !bias->f)) c.fail("bias must hold " + std::to_string(N) + " floats");
  Shape out = x.shape;
  out.back() = N;
  // From the leading dimensions: with K = 0, x holds no element but the
  // result still has its rows (the bias alone).
  const int64_t M = elementCount(Shape(x.shape.begin(), x.shape.end() - 1));
  requireBlasSizes(c, {M, N, K});
  Tensor r = allocate(x.dtype, out);
  float* y = r.fmut();
  if (packedW || (!parts && packedRuntimeProducts() && packedFits(M, N))) {
    record(c, packedW ? ProductPath::packedKernel : ProductPath::kernel);
    packed::Epilogue e = productEpilogue(c, M * N);
    e.columnBias = bias ? bias->fdata() : nullptr;
    const packed::Operand weights = packedW ? packed::Operand{nullptr, 0, false, &packedW->panels}
                                            : packed::Operand{w.fdata(), K, true, nullptr};
    packed::gemm(c.parallel(), M, N, K, {x.fdata(), K, false, nullptr}, weights, y, N, e);
    c.setOutput(0, std::move(r));
    return;
  }
  if (parts && M > 0) {
    record(c, ProductPath::primitive);
    const int64_t P = int64_t(parts->parts.size());
    c.parallel().forRange(P, 1, [&](int64_t first, int64_t last) {
      for (int64_t p = first; p < last; ++p) runLinearPart(c, *parts, size_t(p), M, K, N, x.fdata(), bias, y);
    });
    onednn::applySteps(c, parts->steps.after, y, M * N);
    c.setOutput(0, std::move(r));
    return;
  }
  record(c, M == 0 || K == 0 ? ProductPath::direct : ProductPath::sgemm);
  if (K == 0) std::fill(y, y + M * N, 0.0f);
  else onednn::sgemm(c, false, true, M, N, K, 1.0f, x.fdata(), K, w.fdata(), K, 0.0f, y, N);
  if (bias) addBias(c, y, M, N, bias->fdata());
  finish(c, r);
  c.setOutput(0, std::move(r));
}

// out[item] = x[item] · y[item] for a batch of items (operand offsets per
// item), cut into blocks of 16 rows of the items together: a chunk computes
// its rows of each item it covers with one product per item.
void batchGemm(const OpContext& c, const std::vector<std::pair<int64_t, int64_t>>& offsets, int64_t M, int64_t N,
               int64_t K, bool tx, bool ty, const float* px, const float* py, float* o) {
  constexpr int64_t kRows = 16;
  const int64_t items = int64_t(offsets.size()), blocks = (M + kRows - 1) / kRows;
  const double blockWork = double(kRows) * double(N) * double(std::max<int64_t>(K, 1));
  const auto grain = int64_t(std::max(1.0, onednn::kProductChunkWork / blockWork));
  c.parallel().forRange(items * blocks, grain, [&](int64_t first, int64_t last) {
    for (int64_t u = first; u < last;) {
      const int64_t item = u / blocks, end = std::min(last, (item + 1) * blocks);
      const int64_t from = (u % blocks) * kRows, to = std::min(M, ((end - 1) % blocks + 1) * kRows);
      const float* a = px + offsets[size_t(item)].first * M * K;
      const float* b = py + offsets[size_t(item)].second * K * N;
      float* out = o + item * M * N;
      if (K == 0) std::fill(out + from * N, out + to * N, 0.0f);
      else onednn::sgemmHere(c, tx, ty, to - from, N, K, 1.0f, a + (tx ? from : from * K), tx ? M : K, b, ty ? K : N, 0.0f,
                             out + from * N, N);
      u = end;
    }
  });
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
  if (packedRuntimeProducts() && packedFits(M, N)) {
    record(c, ProductPath::kernel);
    std::vector<packed::Item> items;
    if (batch.empty()) items.push_back({});
    else
      forEachBroadcast(batch, sx, sy, [&](int64_t index, int64_t ox, int64_t oy) {
        items.push_back({ox * M * K, oy * K * N, index * M * N});
      });
    packed::gemm(c.parallel(), M, N, K, {px, tx ? M : K, tx, nullptr}, {py, ty ? K : N, ty, nullptr}, o, N,
                 productEpilogue(c, r.count()), items);
    c.setOutput(0, std::move(r));
    return;
  }
  record(c, M > 0 && N > 0 && K > 0 ? ProductPath::sgemm : ProductPath::direct);
  if (M > 0 && N > 0) {
    if (batch.empty()) {
      if (K == 0) std::fill(o, o + M * N, 0.0f);
      else onednn::sgemm(c, tx, ty, M, N, K, 1.0f, px, tx ? M : K, py, ty ? K : N, 0.0f, o, N);
    } else {
      std::vector<std::pair<int64_t, int64_t>> offsets;
      forEachBroadcast(batch, sx, sy, [&](int64_t, int64_t ox, int64_t oy) { offsets.emplace_back(ox, oy); });
      batchGemm(c, offsets, M, N, K, tx, ty, px, py, o);
    }
  }
  finish(c, r);
  c.setOutput(0, std::move(r));
}

struct ConvGeometry {
  int64_t spatial = 0;
  std::vector<int64_t> in, kernel, out, stride, dilation, padBefore, padAfter;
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
    g.padAfter.push_back(after);
  }
  return g;
}

// ---- convolution on oneDNN

Tag activationTag(int64_t rank) { return rank == 3 ? Tag::ncw : rank == 4 ? Tag::nchw : Tag::ncdhw; }

// Weights [Cout, Cin / groups, k...], grouped as oneDNN wants them.
Desc convWeights(const Shape& w, int64_t groups, Tag tag) {
  if (groups == 1) return Desc(onednn::dims(w), kF32, tag);
  Shape grouped = {groups, w[0] / groups};
  grouped.insert(grouped.end(), w.begin() + 1, w.end());
  return Desc(onednn::dims(grouped), kF32, tag);
}

Tag plainConvWeightsTag(int64_t rank, int64_t groups) {
  if (groups == 1) return rank == 3 ? Tag::oiw : rank == 4 ? Tag::oihw : Tag::oidhw;
  return rank == 3 ? Tag::goiw : rank == 4 ? Tag::goihw : Tag::goidhw;
}

dnnl::convolution_forward::primitive_desc convPrimitive(const Shape& x, const Shape& w, const ConvGeometry& g,
                                                         bool bias, const Desc& weights,
                                                         const std::vector<FusedStep>& steps) {
  Shape out = {x[0], w[0]};
  out.insert(out.end(), g.out.begin(), g.out.end());
  Desc src(onednn::dims(x), kF32, activationTag(x.size())), dst(onednn::dims(out), kF32, activationTag(x.size()));
  dnnl::memory::dims strides(g.stride.begin(), g.stride.end()), dilates, padL(g.padBefore.begin(), g.padBefore.end()),
      padR(g.padAfter.begin(), g.padAfter.end());
  for (int64_t d : g.dilation) dilates.push_back(d - 1);
  auto attr = attributes(steps, dst);
  using Conv = dnnl::convolution_forward;
  auto kind = dnnl::prop_kind::forward_inference;
  auto algorithm = dnnl::algorithm::convolution_direct;
  if (bias)
    return {Conv::desc(kind, algorithm, src, weights, Desc({w[0]}, kF32, Tag::a), dst, strides, dilates, padL, padR), attr,
            onednn::engine()};
  return {Conv::desc(kind, algorithm, src, weights, dst, strides, dilates, padL, padR), attr, onednn::engine()};
}

// The channels of `count` output channels starting at `first`: their
// number of groups and of input channels.
struct PartChannels {
  int64_t groups, inputs, firstInput;
};

PartChannels partChannels(int64_t first, int64_t count, int64_t groups, int64_t Cin, int64_t Cout) {
  if (groups == 1) return {1, Cin, 0};
  const int64_t Og = Cout / groups, Cg = Cin / groups;
  return {count / Og, count / Og * Cg, first / Og * Cg};
}

// Part p of batch item n of a prepared convolution, on the calling thread.
void runConvPart(OpContext& c, PreparedParts& parts, size_t p, int64_t n, const Tensor& x, const Tensor* bias,
                 const ConvGeometry& g, int64_t groups, Tensor& r) {
  PreparedPart& part = *parts.parts[p];
  const int64_t first = parts.first[p], count = parts.first[p + 1] - first, Cin = x.shape[1], Cout = r.shape[1];
  const PartChannels pc = partChannels(first, count, groups, Cin, Cout);
  const int64_t inCount = x.count() / std::max<int64_t>(x.shape[0] * Cin, 1), outCount = r.count() / std::max<int64_t>(r.shape[0] * Cout, 1);
  Shape xs = x.shape;
  xs[0] = 1;
  xs[1] = pc.inputs;
  const auto& steps = parts.steps.postOps;
  using Conv = dnnl::convolution_forward;
  auto plan = part.plan<Plan<Conv>>(xs, [&] {
    Conv::primitive_desc pd;
    try {
      pd = convPrimitive(xs, part.weightShape, g, bias != nullptr, part.weightsDesc, steps);
    } catch (const dnnl::error&) {
      pd = convPrimitive(xs, part.weightShape, g, bias != nullptr, convWeights(part.weightShape, pc.groups, Tag::any), steps);
    }
    return Plan<Conv>{Conv(pd), pd.weights_desc(), pd.dst_desc(), pd.scratchpad_desc()};
  });
  auto& engine = onednn::engine();
  const int64_t at = (n * Cout + first) * outCount;
  std::unordered_map<int, dnnl::memory> args{
      {DNNL_ARG_SRC, dnnl::memory(Desc(onednn::dims(xs), kF32, activationTag(x.rank())), engine,
                                  const_cast<float*>(x.fdata()) + (n * Cin + pc.firstInput) * inCount)},
      {DNNL_ARG_WEIGHTS, part.weightsIn(plan->weights)},
      {DNNL_ARG_DST, dnnl::memory(plan->dst, engine, r.fmut() + at)}};
  if (bias) args[DNNL_ARG_BIAS] = dnnl::memory(Desc({count}, kF32, Tag::a), engine, const_cast<float*>(bias->fdata()) + first);
  onednn::execute(c, plan->primitive, std::move(args), plan->scratchpad, steps, plan->dst, at, r.count());
}

// Runs the prepared convolution, its parts of every batch item on the
// prediction's threads; false when the shape is one oneDNN does not take
// (nothing to compute), left to the plain path.
bool convOnDnnl(OpContext& c, PreparedParts& parts, const Tensor& x, const Tensor* bias, const ConvGeometry& g,
                int64_t groups, Tensor& r) {
  if (r.count() == 0 || x.count() == 0) return false;
  const int64_t P = int64_t(parts.parts.size());
  c.parallel().forRange(x.shape[0] * P, 1, [&](int64_t first, int64_t last) {
    for (int64_t u = first; u < last; ++u) runConvPart(c, parts, size_t(u % P), u / P, x, bias, g, groups, r);
  });
  onednn::applySteps(c, parts.steps.after, r.fmut(), r.count());
  return true;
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

// One filter per channel along one axis: a few taps each, so a direct loop
// beats any product (oneDNN's plain-layout path runs it as a product per
// channel).
bool isDepthwise1d(const Shape& x, const Shape& w, int64_t groups) {
  return x.size() == 3 && w.size() == 3 && groups == x[1] && w[0] == x[1] && w[1] == 1;
}

void depthwiseConv1d(OpContext& c, const Tensor& x, const float* w, const Tensor* bias, const ConvGeometry& g, Tensor& r) {
  const int64_t channels = x.shape[0] * x.shape[1], C = x.shape[1], D = g.in[0], O = g.out[0], K = g.kernel[0];
  const int64_t s = g.stride[0];
  const float* in = x.fdata();
  float* y = r.fmut();
  c.parallel().forRange(channels, std::max<int64_t>(1, 16384 / std::max<int64_t>(O * K, 1)), [&](int64_t first, int64_t last) {
    for (int64_t nc = first; nc < last; ++nc) {
      const float* row = in + nc * D;
      const float* taps = w + (nc % C) * K;
      float* out = y + nc * O;
      std::fill(out, out + O, bias ? bias->fdata()[nc % C] : 0.0f);
      for (int64_t k = 0; k < K; ++k) {
        // Input p·s + offset; the outputs whose input lies inside the row.
        const int64_t offset = k * g.dilation[0] - g.padBefore[0];
        const int64_t from = offset >= 0 ? 0 : (-offset + s - 1) / s;
        const int64_t to = std::min(O, D - offset <= 0 ? 0 : (D - offset + s - 1) / s);
        const float tap = taps[k];
        if (s == 1) {
          for (int64_t p = from; p < to; ++p) out[p] += tap * row[p + offset];
        } else {
          for (int64_t p = from; p < to; ++p) out[p] += tap * row[p * s + offset];
        }
      }
    }
  });
}

void convKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  const Tensor* bias = c.input("bias");
  PreparedParts* cache = preparedParts(c);
  PackedWeights* packedW = packedWeights(c);
  requireFloat(c, x, "x");
  if (!cache && !packedW) requireFloat(c, w, "weight");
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
  if (packedW) {
    record(c, ProductPath::packedKernel);
    // y[n] = w[Cout, Cin · kernel] · columns of x[n]: a pointwise
    // convolution's input is its own columns, any other's are gathered,
    // each channel's rows on its own.
    const int64_t patch = Cin * kernelCount;
    const float* columns = x.fdata();
    int64_t perItem = Cin * inCount;
    Tensor scratch;
    if (packedW->columns) {
      requireBlasSizes(c, {patch, outCount, patch * outCount});
      scratch = allocate(DType::fp32, {N * patch * outCount});
      float* to = scratch.fmut();
      c.parallel().forRange(N * Cin, std::max<int64_t>(1, 16384 / std::max<int64_t>(kernelCount * outCount, 1)),
                            [&](int64_t first, int64_t last) {
        for (int64_t u = first; u < last; ++u)
          im2col(x.fdata() + u * inCount, 1, g, to + (u / Cin) * patch * outCount + (u % Cin) * kernelCount * outCount);
      });
      columns = scratch.fdata();
      perItem = patch * outCount;
    }
    std::vector<packed::Item> items;
    for (int64_t n = 0; n < N; ++n) items.push_back({0, n * perItem, n * Cout * outCount});
    packed::Epilogue e = productEpilogue(c, r.count());
    e.rowBias = bias ? bias->fdata() : nullptr;
    packed::gemm(c.parallel(), Cout, outCount, patch, {nullptr, 0, false, &packedW->panels},
                 {columns, outCount, false, nullptr}, r.fmut(), outCount, e, items);
    c.setOutput(0, std::move(r));
    return;
  }
  if (!cache && isDepthwise1d(x.shape, w.shape, groups)) {
    record(c, ProductPath::direct);
    depthwiseConv1d(c, x, w.fdata(), bias, g, r);
    finish(c, r);
    c.setOutput(0, std::move(r));
    return;
  }
  if (cache) {
    record(c, r.count() == 0 || x.count() == 0 ? ProductPath::direct : ProductPath::primitive);
    if (!convOnDnnl(c, *cache, x, bias, g, groups, r)) {
      for (int64_t k = 0; k < r.count(); ++k) r.fmut()[k] = bias ? bias->fdata()[(k / std::max<int64_t>(outCount, 1)) % Cout] : 0.0f;
      finish(c, r);
    }
    c.setOutput(0, std::move(r));
    return;
  }
  float* y = r.fmut();
  int64_t patch = Cg * kernelCount;
  requireBlasSizes(c, {Og, outCount, patch, patch * outCount});
  record(c, r.count() == 0 || patch == 0 ? ProductPath::direct : runtimePath(Og, outCount));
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
      product(c, false, false, Og, outCount, patch, w.fdata() + grp * Og * patch, patch, columns, outCount, true, ys,
              outCount);
    }
  }
  finish(c, r);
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
  record(c, N == 0 || Cg == 0 || inCount == 0 || Og * kernelCount == 0 ? ProductPath::direct : runtimePath(Og * kernelCount, inCount));
  Tensor scratch = allocate(DType::fp32, {Og * kernelCount * inCount});
  float* columns = scratch.fmut();
  std::vector<int64_t> k(dims);
  for (int64_t n = 0; n < N; ++n)
    for (int64_t g = 0; g < groups; ++g) {
      float* y = r.fmut() + (n * Cout + g * Og) * outCount;
      for (int64_t o = 0; o < Og; ++o) std::fill(y + o * outCount, y + (o + 1) * outCount, bias ? bias->fdata()[g * Og + o] : 0.0f);
      if (inCount == 0 || Cg == 0) continue;
      product(c, true, false, Og * kernelCount, inCount, Cg, w.fdata() + g * Cg * Og * kernelCount, Og * kernelCount,
              x.fdata() + (n * Cin + g * Cg) * inCount, inCount, false, columns, inCount);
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

// Multiply-adds a part of a prepared convolution should hold at least.
constexpr double kConvPartWork = 1 << 20;

// One part's weights: where the same implementation takes them as the
// program holds them they stay there (no copy, no second layout in
// memory), else they move into the primitive's layout.
std::unique_ptr<PreparedPart> preparePart(const Shape& x, const Shape& w, const ConvGeometry& g, int64_t groups, bool bias,
                                          const std::vector<FusedStep>& steps) {
  auto pd = convPrimitive(x, w, g, bias, convWeights(w, groups, Tag::any), steps);
  auto part = std::make_unique<PreparedPart>();
  part->weightShape = w;
  part->plainWeights = convWeights(w, groups, plainConvWeightsTag(int64_t(w.size()), groups));
  part->weightsDesc = pd.weights_desc();
  try {
    if (convPrimitive(x, w, g, bias, part->plainWeights, steps).impl_info_str() == pd.impl_info_str())
      part->weightsDesc = part->plainWeights;
  } catch (const dnnl::error&) {
  }
  return part;
}

// A linear layer's parts: at most kChunksPerThread per thread, each of at
// least kLinearPartWeights weights (whole blocks of 16 columns), cut from the
// weights alone so that any number of rows shares them.
constexpr int64_t kLinearPartWeights = 1 << 17;

std::shared_ptr<OpCache> prepareLinear(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  if (!w.f || w.rank() != 2 || x.rank() < 1 || x.shape.back() != w.shape[1]) return nullptr;
  int64_t K = w.shape[1], N = w.shape[0], M = x.count() / std::max<int64_t>(K, 1);
  if (M == 0 || N == 0 || K == 0) return nullptr;
  requireBlasSizes(c, {M, N, K});
  const int64_t blocks = (N + 15) / 16;
  const int64_t P = std::clamp<int64_t>(N * K / kLinearPartWeights, 1,
                                        std::min<int64_t>(blocks, executorThreads() * Parallel::kChunksPerThread));
  auto parts = std::make_shared<PreparedParts>();
  parts->weightShape = w.shape;
  parts->steps = onednn::primitiveSteps(c.op().fused);
  const bool bias = c.input("bias") != nullptr;
  for (int64_t p = 0; p <= P; ++p) parts->first.push_back(std::min(N, blocks * p / P * 16));
  for (int64_t p = 0; p < P; ++p) {
    const int64_t count = parts->first[size_t(p) + 1] - parts->first[size_t(p)];
    auto pd = linearPrimitive(M, K, count, N, bias, Desc({K, count}, kF32, Tag::any), parts->steps.postOps);
    auto part = std::make_unique<PreparedPart>();
    part->weightShape = {count, K};
    part->plainWeights = Desc({K, count}, kF32, Tag::ba);
    part->weightsDesc = pd.weights_desc();
    parts->parts.push_back(std::move(part));
  }
  return parts;
}

// The parts are cut at load for the process's thread count, from the
// declared shape, so every call of the op cuts its work the same way.
// Parts hold whole groups and, where they can, multiples of 16 channels
// (the blocks oneDNN's layouts use).
std::shared_ptr<OpCache> prepareConv(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  if (!w.f) return nullptr;
  ConvGeometry g = convGeometry(c, x, w);
  int64_t groups = c.intParam("groups", 1), Cin = x.shape[1], Cout = w.shape[0];
  if (groups < 1 || Cin % groups != 0 || Cout % groups != 0 || w.shape[1] != Cin / groups) return nullptr;
  if (isDepthwise1d(x.shape, w.shape, groups)) return nullptr;  // run directly on the weights as they are
  const int64_t Og = Cout / groups, unit = groups == 1 ? 16 : Og * std::max<int64_t>(1, 16 / Og);
  const int64_t units = (Cout + unit - 1) / unit;
  double work = double(x.count()) / double(std::max<int64_t>(Cin, 1)) * double(Cout) * double(w.count() / std::max<int64_t>(Cout, 1));
  for (size_t d = 0; d < g.in.size(); ++d) work *= double(g.out[d]) / double(std::max<int64_t>(g.in[d], 1));
  const int64_t P = std::clamp<int64_t>(int64_t(work / kConvPartWork), 1,
                                        std::min<int64_t>(units, executorThreads() * Parallel::kChunksPerThread));
  auto parts = std::make_shared<PreparedParts>();
  parts->weightShape = w.shape;
  parts->steps = onednn::primitiveSteps(c.op().fused);
  for (int64_t p = 0; p <= P; ++p) parts->first.push_back(std::min(Cout, units * p / P * unit));
  for (int64_t p = 0; p < P; ++p) {
    const int64_t count = parts->first[size_t(p) + 1] - parts->first[size_t(p)];
    const PartChannels pc = partChannels(parts->first[size_t(p)], count, groups, Cin, Cout);
    Shape xs = x.shape, ws = w.shape;
    xs[0] = 1;
    xs[1] = pc.inputs;
    ws[0] = count;
    parts->parts.push_back(preparePart(xs, ws, g, pc.groups, c.input("bias") != nullptr, parts->steps.postOps));
  }
  return parts;
}

// A linear layer's weights packed for the AVX2 kernel.
std::shared_ptr<OpCache> packLinear(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  if (!w.f || w.rank() != 2 || x.rank() < 1 || x.shape.back() != w.shape[1]) return nullptr;
  const int64_t K = w.shape[1], N = w.shape[0], M = x.count() / std::max<int64_t>(K, 1);
  if (N == 0 || K == 0 || !packedFits(M, N)) return nullptr;
  auto cache = std::make_shared<PackedWeights>();
  cache->weightShape = w.shape;
  cache->panels = packed::packRight(w.fdata(), K, true, K, N);
  return cache;
}

// An ungrouped convolution's weights [Cout, Cin, k...] packed for the AVX2
// kernel as the rows of a product over the input's columns (im2col; a
// pointwise one with unit strides and no padding reads the input as it
// is). With fewer than kMinimumPatch terms per output the tiles are
// mostly loads and stores, and oneDNN's direct convolution stays.
constexpr int64_t kMinimumPatch = 32;

std::shared_ptr<OpCache> packConv(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& w = c.required("weight");
  if (!w.f || c.intParam("groups", 1) != 1 || x.rank() < 3 || w.rank() != x.rank() || w.shape[1] != x.shape[1]) return nullptr;
  ConvGeometry g = convGeometry(c, x, w);
  bool pointwise = true;
  int64_t positions = 1;
  for (size_t d = 0; d < g.kernel.size(); ++d) {
    pointwise = pointwise && g.kernel[d] == 1 && g.stride[d] == 1 && g.padBefore[d] == 0 && g.padAfter[d] == 0;
    positions *= g.out[d];
  }
  const int64_t Cout = w.shape[0], patch = w.count() / std::max<int64_t>(Cout, 1);
  if (Cout == 0 || patch == 0 || !packedFits(Cout, positions) || (!pointwise && patch < kMinimumPatch)) return nullptr;
  auto cache = std::make_shared<PackedWeights>();
  cache->weightShape = w.shape;
  cache->columns = !pointwise;
  cache->panels = packed::packLeft(w.fdata(), patch, false, Cout, patch);
  return cache;
}

// Moves each part's weights (a contiguous slice of the program's, whole
// output channels or columns) into its chosen layout.
void fillWeights(PreparedParts& parts, const Tensor& w) {
  const int64_t perChannel = w.count() / std::max<int64_t>(w.shape[0], 1);
  for (size_t p = 0; p < parts.parts.size(); ++p) {
    PreparedPart& part = *parts.parts[p];
    float* slice = const_cast<float*>(w.fdata()) + parts.first[p] * perChannel;
    dnnl::memory plain(part.plainWeights, onednn::engine(), slice);
    if (part.weightsDesc == part.plainWeights) {
      part.storage = w.f;
      part.weights = plain;
      continue;
    }
    part.weights = dnnl::memory(part.weightsDesc, onednn::engine());
    dnnl::stream stream(onednn::engine());
    dnnl::reorder(plain, part.weights).execute(stream, plain, part.weights);
    stream.wait();
  }
}

// The pages of weights read in place from the weight file that no part
// reads any longer (packed, or reordered into a primitive's layout) leave
// the process: the file stays mapped for the other constants in it.
void releaseUnreadWeights(const OpCache& cache, const Tensor& w) {
  if (dynamic_cast<const PackedWeights*>(&cache)) {
    BlobFile::releasePages(w, w.fdata(), w.count());
    return;
  }
  const auto* parts = dynamic_cast<const PreparedParts*>(&cache);
  if (!parts) return;
  const int64_t perChannel = w.count() / std::max<int64_t>(w.shape[0], 1);
  for (size_t p = 0; p < parts->parts.size(); ++p)
    if (!parts->parts[p]->storage)
      BlobFile::releasePages(w, w.fdata() + parts->first[p] * perChannel, (parts->first[p + 1] - parts->first[p]) * perChannel);
}

}  // namespace

void prepareProducts(Graph& graph) {
  keepProductsOnThisThread();
  std::vector<int> uses(graph.values.size(), 0);
  std::function<void(const std::vector<Op>&)> count = [&](const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      for (const auto& [key, a] : op.arguments)
        for (int v : a.values) ++uses[size_t(v)];
      for (const auto& s : op.fused)
        if (s.value >= 0) ++uses[size_t(s.value)];
      for (const auto& b : op.blocks) {
        count(b.ops);
        for (int v : b.outputs) ++uses[size_t(v)];
      }
    }
  };
  count(graph.ops);
  for (int v : graph.outputs) ++uses[size_t(v)];
  std::vector<Tensor> environment(graph.values.size());
  for (size_t v = 0; v < graph.constants.size(); ++v)
    if (graph.constants[v]) environment[v] = *graph.constants[v];
  for (Op& op : graph.ops) {
    if (op.type != "linear" && op.type != "conv") continue;
    auto weight = std::find_if(op.arguments.begin(), op.arguments.end(), [](const auto& a) { return a.first == "weight"; });
    auto x = std::find_if(op.arguments.begin(), op.arguments.end(), [](const auto& a) { return a.first == "x"; });
    if (weight == op.arguments.end() || x == op.arguments.end() || !weight->second.constant ||
        weight->second.values.size() != 1 || x->second.values.size() != 1)
      continue;
    int w = weight->second.values.front(), input = x->second.values.front();
    if (uses[size_t(w)] != 1 || !environment[size_t(w)].f) continue;
    // The primitive chosen at load sees the declared shape, unknown sizes
    // standing in as a typical one; other shapes get their own primitives.
    const ValueInfo& info = graph.values[size_t(input)];
    Tensor shapeOnly;
    shapeOnly.dtype = DType::fp32;
    for (size_t d = 0; d < info.dims.size(); ++d) shapeOnly.shape.push_back(info.dims[d] >= 0 ? info.dims[d] : d == 0 ? 1 : 64);
    Tensor saved = environment[size_t(input)];
    environment[size_t(input)] = shapeOnly;
    RunContext run;
    OpContext context(op, graph.values, environment, run);
    std::shared_ptr<OpCache> cache;
    try {
      if (packedRuntimeProducts()) cache = op.type == "linear" ? packLinear(context) : packConv(context);
      if (!cache) {
        cache = op.type == "linear" ? prepareLinear(context) : prepareConv(context);
        if (cache) fillWeights(static_cast<PreparedParts&>(*cache), environment[size_t(w)]);
      }
    } catch (const MilError&) {
      cache = nullptr;  // the kernel reports the fault when it runs
    } catch (const dnnl::error&) {
      cache = nullptr;  // left to the plain path
    } catch (const std::bad_alloc&) {
      cache = nullptr;  // no room for a second copy: the weights stay as they are
    }
    environment[size_t(input)] = saved;
    if (!cache) continue;
    releaseUnreadWeights(*cache, environment[size_t(w)]);
    op.cache = std::move(cache);
    // The weights live in the primitive's layout (or the kernel's panels)
    // now; the value keeps its shape for the checks.
    graph.constants[size_t(w)]->f.reset();
    environment[size_t(w)].f.reset();
  }
}

std::vector<KernelEntry> linalgKernels() {
  return {{"linear", linearKernel}, {"matmul", matmulKernel}, {"conv", convKernel}, {"conv_transpose", convTransposeKernel}};
}

}  // namespace coreml::mil
