#pragma once
// The executor's use of oneDNN: one CPU engine, row-major sgemm, and the
// post-ops that fused elementwise steps become.

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "coreml/mil/graph.h"
#include "coreml/mil/ops.h"
#include "coreml/mil/tensor.h"

namespace coreml::mil::onednn {

dnnl::engine& engine();

// C[M, N] = alpha · op(A) · op(B) + beta · C, row-major, cut into blocks
// of C's rows or columns (whichever keeps the larger operand read once) on
// the prediction's threads. Fails the op when oneDNN refuses.
void sgemm(const OpContext& c, bool transposeA, bool transposeB, int64_t M, int64_t N, int64_t K, float alpha,
           const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);
// The same on the calling thread alone (for use inside a chunk).
void sgemmHere(const OpContext& c, bool transposeA, bool transposeB, int64_t M, int64_t N, int64_t K, float alpha,
               const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

// Multiply-adds a chunk of a product should hold at least: below this, a
// chunk costs less than handing it to another thread.
constexpr double kProductChunkWork = 1 << 19;

// The op's fused steps split between a primitive and the hand: oneDNN
// (2.6) gives every eltwise_linear post-op after the first the first one's
// factor, so a primitive takes one scaling at most. Scalings with nothing
// between them fold into one factor; from a second scaling on, the steps
// are applied by hand (applySteps) to the whole result once the primitive
// has run.
struct PrimitiveSteps {
  std::vector<FusedStep> postOps;  // the primitive's, in order
  std::vector<FusedStep> after;    // then these, in order
};
PrimitiveSteps primitiveSteps(const std::vector<FusedStep>& steps);

// Steps (at most one scaling among them) as post-ops for a result
// described by `dst`. Adds bring their operand's tensor, in order, through
// execute.
dnnl::post_ops postOps(const std::vector<FusedStep>& steps, const dnnl::memory::desc& dst);

// Runs `primitive` on the calling thread with `args` plus a scratchpad and
// the fused adds' operands, read from element `offset` on (where this
// part of the result starts in the whole, of `wholeCount` elements).
void execute(const OpContext& c, const dnnl::primitive& primitive, std::unordered_map<int, dnnl::memory> args,
             const dnnl::memory::desc& scratchpad, const std::vector<FusedStep>& steps, const dnnl::memory::desc& dst,
             int64_t offset, int64_t wholeCount);

// The fused steps applied by hand to `out` (count elements), for results
// that no primitive produced.
void applySteps(const OpContext& c, const std::vector<FusedStep>& steps, float* out, int64_t count);

// The operand a fused add brings (null for other steps); it must be laid out
// like the whole result of `count` elements.
const float* stepOperand(const OpContext& c, const FusedStep& step, int64_t count);

dnnl::memory::dims dims(const Shape& shape);

}  // namespace coreml::mil::onednn
