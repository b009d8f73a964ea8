/*
 * Runs matrix products and oneDNN primitives for the kernels, along with the elementwise steps
 * fused onto them. primitiveSteps divides the steps, postOps describes the first part to the
 * primitive, execute runs it with the operands bound, and applySteps finishes the rest on the
 * whole result. postOps and execute must get the same step list, because a step's index is also
 * its post-op index. Failures reported by oneDNN become failures of the op through OpContext.
 */
#include "coreml/mil/dnnl_support.h"

#include <string>

#include "coreml/mil/kernel_support.h"

namespace coreml::mil::onednn {

// Created on first use and shared by all threads; C++ makes the initialisation of a local static
// run once even under concurrent calls.
dnnl::engine& engine() {
  static dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
  return cpu;
}

void sgemmHere(const OpContext& c, bool transposeA, bool transposeB, int64_t M, int64_t N, int64_t K, float alpha,
               const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
  // An empty result needs no work. K == 0 still goes through, since C must then be scaled by beta.
  if (M == 0 || N == 0) return;
  dnnl_status_t status = dnnl_sgemm(transposeA ? 'T' : 'N', transposeB ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  if (status != dnnl_success) c.fail("the matrix product failed (oneDNN status " + std::to_string(int(status)) + ")");
}

void sgemm(const OpContext& c, bool transposeA, bool transposeB, int64_t M, int64_t N, int64_t K, float alpha,
           const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
  if (M == 0 || N == 0) return;
  // Blocks of 16 rows or columns, the vector width the kernels work in.
  constexpr int64_t kBlock = 16;
  const bool byRows = M > N;
  // The longer side of C is cut, rounding up: 100 rows make 7 blocks, the last holding rows 96 to
  // 99. Each chunk writes its own rows or columns, so no locking is needed.
  const int64_t extent = byRows ? M : N, blocks = (extent + kBlock - 1) / kBlock;
  // Counting K as at least 1 keeps the divisor below from being zero. With N = 40 and K = 64 a
  // block of rows is 40960 multiply-adds, so the grain is 12 blocks.
  const double blockWork = double(kBlock) * double(byRows ? N : M) * double(std::max<int64_t>(K, 1));
  const auto grain = int64_t(std::max(1.0, kProductChunkWork / blockWork));
  c.parallel().forRange(blocks, grain, [&](int64_t first, int64_t last) {
    const int64_t from = first * kBlock, to = std::min(extent, last * kBlock);
    // Cutting rows moves only A and C, cutting columns only B and C. In a transposed operand the
    // cut runs along the other stored dimension, hence `from` in place of a multiple of the
    // leading dimension, and the reverse for B.
    if (byRows)
      sgemmHere(c, transposeA, transposeB, to - from, N, K, alpha, A + (transposeA ? from : from * lda), lda, B, ldb, beta,
                C + from * ldc, ldc);
    else
      sgemmHere(c, transposeA, transposeB, M, to - from, K, alpha, A, lda, B + (transposeB ? from * ldb : from), ldb, beta,
                C + from, ldc);
  });
}

PrimitiveSteps primitiveSteps(const std::vector<FusedStep>& steps) {
  PrimitiveSteps split;
  bool scaled = false;
  for (const auto& s : steps) {
    const bool scale = s.kind == FusedStep::Kind::scale;
    // Once one step goes to `after`, the later ones must follow to keep the order. Scale 2, scale
    // 3, relu, scale 4, add splits into scale 6, relu for the primitive and scale 4, add by hand.
    if (!split.after.empty() || (scale && scaled && split.postOps.back().kind != FusedStep::Kind::scale)) {
      split.after.push_back(s);
    } else if (scale && scaled) {
      split.postOps.back().alpha *= s.alpha;
    } else {
      split.postOps.push_back(s);
      scaled = scaled || scale;
    }
  }
  return split;
}

dnnl::post_ops postOps(const std::vector<FusedStep>& steps, const dnnl::memory::desc& dst) {
  using A = dnnl::algorithm;
  dnnl::post_ops ops;
  // Appends exactly one post-op per step, which execute relies on when it binds add operands by
  // index.
  for (const auto& s : steps) {
    switch (s.kind) {
      case FusedStep::Kind::relu: ops.append_eltwise(1.0f, A::eltwise_relu, 0.0f, 0.0f); break;
      case FusedStep::Kind::silu: ops.append_eltwise(1.0f, A::eltwise_swish, 1.0f, 0.0f); break;
      case FusedStep::Kind::sigmoid: ops.append_eltwise(1.0f, A::eltwise_logistic, 0.0f, 0.0f); break;
      case FusedStep::Kind::tanh: ops.append_eltwise(1.0f, A::eltwise_tanh, 0.0f, 0.0f); break;
      case FusedStep::Kind::geluErf: ops.append_eltwise(1.0f, A::eltwise_gelu_erf, 0.0f, 0.0f); break;
      case FusedStep::Kind::geluTanh: ops.append_eltwise(1.0f, A::eltwise_gelu_tanh, 0.0f, 0.0f); break;
      case FusedStep::Kind::scale: ops.append_eltwise(1.0f, A::eltwise_linear, s.alpha, 0.0f); break;
      case FusedStep::Kind::add: ops.append_binary(A::binary_add, dst); break;
    }
  }
  return ops;
}

void execute(const OpContext& c, const dnnl::primitive& primitive, std::unordered_map<int, dnnl::memory> args,
             const dnnl::memory::desc& scratchpad, const std::vector<FusedStep>& steps, const dnnl::memory::desc& dst,
             int64_t offset, int64_t wholeCount) {
  // Declared out here so that the scratch memory outlives the wait on the stream.
  Tensor pad;
  size_t bytes = scratchpad.get_size();
  if (bytes > 0) {
    // Rounds bytes up to whole floats: 10 bytes take 3.
    pad = allocate(DType::fp32, {int64_t((bytes + 3) / 4)});
    args[DNNL_ARG_SCRATCHPAD] = dnnl::memory(scratchpad, engine(), pad.fmut());
  }
  for (size_t k = 0; k < steps.size(); ++k) {
    if (steps[k].kind != FusedStep::Kind::add) continue;
    const Tensor& other = c.value(steps[k].value);
    // The operand is checked against the whole result, though this call may compute only the part
    // that starts at `offset`.
    if (!other.f || other.count() != wholeCount)
      c.fail("the added operand does not match the result");
    // `k` counts all steps, not just adds. The const_cast is there because dnnl::memory takes a
    // mutable pointer; the operand is only a source.
    args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(int(k)) | DNNL_ARG_SRC_1] =
        dnnl::memory(dst, engine(), const_cast<float*>(other.fdata()) + offset);
  }
  // One stream per thread, so concurrent calls do not share one.
  thread_local dnnl::stream stream(engine());
  try {
    primitive.execute(stream, args);
    stream.wait();
  } catch (const dnnl::error& e) {
    c.fail(std::string("oneDNN failed: ") + e.what());
  }
}

const float* stepOperand(const OpContext& c, const FusedStep& step, int64_t count) {
  if (step.kind != FusedStep::Kind::add) return nullptr;
  const Tensor& t = c.value(step.value);
  if (!t.f || t.count() != count) c.fail("the added operand does not match the result");
  return t.fdata();
}

void applySteps(const OpContext& c, const std::vector<FusedStep>& steps, float* out, int64_t count) {
  for (const auto& s : steps) {
    // Looked up before the parallel loop, so a mismatch fails on the calling thread. Each step
    // covers the whole output before the next one starts.
    const float* other = stepOperand(c, s, count);
    c.parallel().forRange(count, 16384, [&](int64_t b, int64_t e) {
      support::applyFusedStep(s, other ? other + b : nullptr, out + b, e - b);
    });
  }
}

dnnl::memory::dims dims(const Shape& shape) { return dnnl::memory::dims(shape.begin(), shape.end()); }

}  // namespace coreml::mil::onednn
