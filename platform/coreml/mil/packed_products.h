#pragma once
// Single-precision matrix products of our own for processors with AVX2 and
// FMA but no AVX-512, where oneDNN's sgemm stays well below the core's peak.
// The classic register-blocked form: op(A) is cut into panels of 6 rows and
// op(B) into panels of 16 columns, each K block laid out as the micro-kernel
// reads it (6 x 16 accumulators, broadcast FMAs); K is blocked for L1 and
// L2, the result's rows and columns into units of work for the threads.
// Constant operands (a layer's weights) are packed once at load, runtime
// ones per call. Bias and the fused relu or scale apply while a tile is in
// registers; the other fused steps over a unit of the result while it is
// still in cache.
//
// Every element of the result is summed in the same order whatever the
// thread count or the units: K blocks depend on K alone and tiles sit on a
// fixed grid, so 1 and N threads give the same bits.
//
// Thread-safe: products may run at once on any threads (each packs into
// buffers of its own thread), packed panels are read-only once made, and
// the path chosen is an atomic.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "coreml/mil/graph.h"
#include "coreml/mil/parallel.h"

namespace coreml::mil::packed {

enum class Products { onednn, avx2 };

// Which runs the products: this kernel where the processor has AVX2 and FMA
// and no AVX-512, oneDNN elsewhere (it is faster with AVX-512).
// VANTLE_EXECUTOR_PRODUCTS=avx2 or =onednn overrides that, read once; avx2
// where the processor lacks it gives oneDNN.
Products chosenProducts();
bool avx2Available();
// The rule itself, given the setting (null when unset) and the processor.
Products chooseProducts(const char* setting, bool avx2, bool avx512);
// Tests and benchmarks switch paths in process (products prepared at load
// keep the path they were prepared for).
void useProducts(Products products);

// Where the kernel's buffers come from: 64-byte aligned blocks of `bytes`
// from std::aligned_alloc, or from what a test injects (null restores the
// default). A block that cannot be had ends the product in std::bad_alloc,
// as oneDNN's allocations do: packing at load then throws it, and a
// prediction fails with it.
using Allocator = void* (*)(size_t bytes);
void useAllocator(Allocator allocator);

// An operand packed into panels: `width` 6 for op(A)'s rows, 16 for op(B)'s
// columns; zero-padded to whole panels.
struct PackedPanels {
  int64_t extent = 0;  // M for A, N for B
  int64_t K = 0;
  int width = 0;
  std::shared_ptr<float> data;  // 32-byte aligned
};

// op(A)[M, K] with A(m, k) = transposed ? a[k * lda + m] : a[m * lda + k].
PackedPanels packLeft(const float* a, int64_t lda, bool transposed, int64_t M, int64_t K);
// op(B)[K, N] with B(k, n) = transposed ? b[n * ldb + k] : b[k * ldb + n].
PackedPanels packRight(const float* b, int64_t ldb, bool transposed, int64_t K, int64_t N);

// An operand as the program holds it, or packed once.
struct Operand {
  const float* data = nullptr;
  int64_t ld = 0;
  bool transposed = false;
  const PackedPanels* packed = nullptr;
};

// What happens to the result as it is written.
struct Epilogue {
  bool accumulate = false;            // C += product, not C = product
  const float* rowBias = nullptr;     // + rowBias[m]
  const float* columnBias = nullptr;  // + columnBias[n]
  const std::vector<FusedStep>* steps = nullptr;
  // Per step, an add's operand laid out like C (addend[m * ldc + n]).
  std::vector<const float*> addends;
};

// One product of a batch: where its operands and result start, in
// elements, from the pointers given (packed operands are shared).
struct Item {
  int64_t a = 0, b = 0, c = 0;
};

// The packing buffers the calling thread keeps for its next products: at
// most 64 MiB, whatever the products it ran.
size_t keptScratchBytes();

// C[M, N] = op(A) · op(B), then the epilogue, for each item, cut into units
// on `parallel`'s threads. K may be 0 (the product is zero).
void gemm(const Parallel& parallel, int64_t M, int64_t N, int64_t K, const Operand& a, const Operand& b, float* c,
          int64_t ldc, const Epilogue& epilogue, const std::vector<Item>& items = {Item{}});

}  // namespace coreml::mil::packed
