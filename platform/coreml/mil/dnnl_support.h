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

// C[M, N] = alpha · op(A) · op(B) + beta · C, row-major, on the calling
// thread's oneDNN threads. Fails the op when oneDNN refuses.
void sgemm(const OpContext& c, bool transposeA, bool transposeB, int64_t M, int64_t N, int64_t K, float alpha,
           const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);

// The op's fused steps as post-ops for a result described by `dst`. Adds
// bring their operand's tensor, in order, through `binaries`.
dnnl::post_ops postOps(const std::vector<FusedStep>& steps, const dnnl::memory::desc& dst);

// Runs `primitive` with `args` plus a scratchpad of `bytes` from the
// prediction's buffers and the fused adds' operands.
void execute(const OpContext& c, const dnnl::primitive& primitive, std::unordered_map<int, dnnl::memory> args,
             const dnnl::memory::desc& scratchpad, const std::vector<FusedStep>& steps, const dnnl::memory::desc& dst);

// The fused steps applied by hand to `out` (count elements), for results
// that no primitive produced.
void applySteps(const OpContext& c, const std::vector<FusedStep>& steps, float* out, int64_t count);

dnnl::memory::dims dims(const Shape& shape);

}  // namespace coreml::mil::onednn
