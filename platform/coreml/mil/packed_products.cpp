#include "coreml/mil/packed_products.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coreml/mil/kernel_support.h"

namespace coreml::mil::packed {

namespace {

// Only these functions hold AVX2 instructions: the file is compiled for the
// baseline, so nothing shared with other files (inline library code) can
// carry them onto a processor without AVX2.
#define VANTLE_AVX2 __attribute__((target("avx2,fma")))
#define VANTLE_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

constexpr int kRows = 6;      // a tile's rows: 12 accumulators, 2 for B, 1 broadcast
constexpr int kColumns = 16;  // two vectors of 8
// A K block's B panel (16 x 384 floats, 24 KB) stays in L1 while the A
// panels of a unit (at most kUnitRowPanels x 6 x 384 floats, 288 KB) come
// from L2. On Zen 3 blocks of 384 beat 256 and 512 (89 GFLOP/s a core
// against 85 and 87 on the encoder's largest product).
constexpr int64_t kDepth = 384;
constexpr int64_t kUnitRowPanels = 32;
// A runtime B a unit packs for itself is at most 512 columns wide (768 KB
// a K block).
constexpr int64_t kUnitColumnPanels = 32;

Products detect() {
  __builtin_cpu_init();
  return chooseProducts(std::getenv("VANTLE_EXECUTOR_PRODUCTS"), avx2Available(), __builtin_cpu_supports("avx512f"));
}

std::atomic<Products>& chosen() {
  static std::atomic<Products> products{detect()};
  return products;
}

int64_t roundUp(int64_t n, int64_t to) { return (n + to - 1) / to * to; }

// K blocks depend on K alone, so packing at load and running agree and
// every element sums in the same order.
int64_t depthBlocks(int64_t K) { return std::max<int64_t>(1, (K + kDepth - 1) / kDepth); }
int64_t depthStart(int64_t K, int64_t p) { return K * p / depthBlocks(K); }

struct FreeFloats {
  void operator()(float* p) const { std::free(p); }
};

std::atomic<Allocator> injected{nullptr};

// `count` floats, 64-byte aligned; throws std::bad_alloc when they cannot
// be had.
float* allocateFloats(int64_t count) {
  const size_t bytes = size_t(roundUp(std::max<int64_t>(count, 1) * 4, 64));
  const Allocator allocator = injected.load(std::memory_order_relaxed);
  void* p = allocator ? allocator(bytes) : std::aligned_alloc(64, bytes);
  if (!p) throw std::bad_alloc();
  return static_cast<float*>(p);
}

std::shared_ptr<float> alignedFloats(int64_t count) { return std::shared_ptr<float>(allocateFloats(count), FreeFloats()); }

// A thread keeps at most 64 MiB of packing buffers between calls: a unit's
// (at most kUnitRowPanels row panels and kUnitColumnPanels column panels of
// one K block) and, in what is left, the operands a call packs whole.
constexpr int64_t kKeptScratchFloats = (int64_t(64) << 20) / 4;
constexpr int64_t kWholePackFloats =
    kKeptScratchFloats - (kUnitRowPanels * kRows + kUnitColumnPanels * kColumns) * kDepth - 64;

// The calling thread's packing buffers (0: A, 1: B of a unit; 2, 3: the
// operands packed whole for a call), reused.
thread_local std::unique_ptr<float, FreeFloats> buffers[4];
thread_local int64_t capacity[4] = {0, 0, 0, 0};

int64_t keptScratchFloats() {
  int64_t total = 0;
  for (int64_t c : capacity) total += c;
  return total;
}

// Buffer `which`, of at least `count` floats.
float* scratch(int which, int64_t count) {
  if (capacity[which] < count) {
    buffers[which].reset();
    capacity[which] = 0;
    buffers[which].reset(allocateFloats(count));
    capacity[which] = count;
  }
  return buffers[which].get();
}

// Rows [row0, row1) (whole panels) of op(A), columns [k0, k0 + kc), as
// panels of [kc][6]; rows past M are zero.
VANTLE_AVX2 void packLeftBlock(const float* a, int64_t lda, bool transposed, int64_t M, int64_t row0, int64_t row1,
                               int64_t k0, int64_t kc, float* out) {
  for (int64_t panel = row0; panel < row1; panel += kRows, out += kRows * kc) {
    for (int r = 0; r < kRows; ++r) {
      const int64_t m = panel + r;
      if (m >= M) {
        for (int64_t k = 0; k < kc; ++k) out[k * kRows + r] = 0.0f;
      } else if (transposed) {
        const float* from = a + k0 * lda + m;
        for (int64_t k = 0; k < kc; ++k) out[k * kRows + r] = from[k * lda];
      } else {
        const float* from = a + m * lda + k0;
        for (int64_t k = 0; k < kc; ++k) out[k * kRows + r] = from[k];
      }
    }
  }
}

// Columns [col0, col1) (whole panels) of op(B), rows [k0, k0 + kc), as
// panels of [kc][16]; columns past N are zero.
VANTLE_AVX2 void packRightBlock(const float* b, int64_t ldb, bool transposed, int64_t N, int64_t col0, int64_t col1,
                                int64_t k0, int64_t kc, float* out) {
  for (int64_t panel = col0; panel < col1; panel += kColumns, out += kColumns * kc) {
    const int64_t width = std::min<int64_t>(kColumns, N - panel);
    if (!transposed) {
      const float* from = b + k0 * ldb + panel;
      if (width == kColumns) {
        for (int64_t k = 0; k < kc; ++k) {
          _mm256_store_ps(out + k * kColumns, _mm256_loadu_ps(from + k * ldb));
          _mm256_store_ps(out + k * kColumns + 8, _mm256_loadu_ps(from + k * ldb + 8));
        }
      } else {
        for (int64_t k = 0; k < kc; ++k)
          for (int j = 0; j < kColumns; ++j) out[k * kColumns + j] = j < width ? from[k * ldb + j] : 0.0f;
      }
      continue;
    }
    for (int j = 0; j < kColumns; ++j) {
      if (j >= width) {
        for (int64_t k = 0; k < kc; ++k) out[k * kColumns + j] = 0.0f;
        continue;
      }
      const float* from = b + (panel + j) * ldb + k0;
      for (int64_t k = 0; k < kc; ++k) out[k * kColumns + j] = from[k];
    }
  }
}

// How a tile is written.
struct TileEnd {
  bool load = false;  // add what C holds
  bool last = false;  // the last K block: bias and the register steps
  const float* rowBias = nullptr;     // the tile's 6
  const float* columnBias = nullptr;  // the tile's 16
  const FusedStep* steps = nullptr;   // relu and scale alone
  int stepCount = 0;
};

VANTLE_AVX2_INLINE void finishRow(float* row, __m256 lo, __m256 hi, const TileEnd& e, int r) {
  if (e.load) {
    lo = _mm256_add_ps(_mm256_loadu_ps(row), lo);
    hi = _mm256_add_ps(_mm256_loadu_ps(row + 8), hi);
  }
  if (e.last) {
    if (e.columnBias) {
      lo = _mm256_add_ps(lo, _mm256_loadu_ps(e.columnBias));
      hi = _mm256_add_ps(hi, _mm256_loadu_ps(e.columnBias + 8));
    }
    if (e.rowBias) {
      const __m256 bias = _mm256_broadcast_ss(e.rowBias + r);
      lo = _mm256_add_ps(lo, bias);
      hi = _mm256_add_ps(hi, bias);
    }
    for (int s = 0; s < e.stepCount; ++s) {
      if (e.steps[s].kind == FusedStep::Kind::relu) {
        // max returns its second operand for a NaN, as v > 0 ? v : 0 does
        lo = _mm256_max_ps(lo, _mm256_setzero_ps());
        hi = _mm256_max_ps(hi, _mm256_setzero_ps());
      } else {
        const __m256 factor = _mm256_set1_ps(e.steps[s].alpha);
        lo = _mm256_mul_ps(lo, factor);
        hi = _mm256_mul_ps(hi, factor);
      }
    }
  }
  _mm256_storeu_ps(row, lo);
  _mm256_storeu_ps(row + 8, hi);
}

#define VANTLE_ROW(r)                          \
  if constexpr (kRows##r) {                    \
    x = _mm256_broadcast_ss(a + r);            \
    c##r##0 = _mm256_fmadd_ps(x, b0, c##r##0); \
    c##r##1 = _mm256_fmadd_ps(x, b1, c##r##1); \
  }

// The micro-kernel: c[R][16] (rows ldc apart) from kc steps of a 6-row A
// panel and a 16-column B panel; R below 6 at the bottom edge.
template <int R>
VANTLE_AVX2 void tile(int64_t kc, const float* __restrict a, const float* __restrict b, float* c, int64_t ldc,
                      const TileEnd& e) {
  if constexpr (R == 1) {
    // One row holds two accumulators, each FMA waiting on the one before:
    // four steps of K run side by side instead, summed at the end.
    __m256 s00 = _mm256_setzero_ps(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00;
    int64_t k = 0;
    for (; k + 4 <= kc; k += 4, a += 4 * kRows, b += 4 * kColumns) {
      _mm_prefetch(reinterpret_cast<const char*>(b + 8 * kColumns), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(b + 10 * kColumns), _MM_HINT_T0);
      __m256 x = _mm256_broadcast_ss(a);
      s00 = _mm256_fmadd_ps(x, _mm256_load_ps(b), s00);
      s01 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 8), s01);
      x = _mm256_broadcast_ss(a + kRows);
      s10 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 16), s10);
      s11 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 24), s11);
      x = _mm256_broadcast_ss(a + 2 * kRows);
      s20 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 32), s20);
      s21 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 40), s21);
      x = _mm256_broadcast_ss(a + 3 * kRows);
      s30 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 48), s30);
      s31 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 56), s31);
    }
    for (; k < kc; ++k, a += kRows, b += kColumns) {
      const __m256 x = _mm256_broadcast_ss(a);
      s00 = _mm256_fmadd_ps(x, _mm256_load_ps(b), s00);
      s01 = _mm256_fmadd_ps(x, _mm256_load_ps(b + 8), s01);
    }
    finishRow(c, _mm256_add_ps(_mm256_add_ps(s00, s10), _mm256_add_ps(s20, s30)),
              _mm256_add_ps(_mm256_add_ps(s01, s11), _mm256_add_ps(s21, s31)), e, 0);
    return;
  }
  constexpr bool kRows0 = true, kRows1 = R > 1, kRows2 = R > 2, kRows3 = R > 3, kRows4 = R > 4, kRows5 = R > 5;
  for (int r = 0; r < R; ++r) {
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + 15), _MM_HINT_T0);
  }
  __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00,
         c40 = c00, c41 = c00, c50 = c00, c51 = c00;
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k) {
    _mm_prefetch(reinterpret_cast<const char*>(b + 8 * kColumns), _MM_HINT_T0);
    const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
    __m256 x;
    VANTLE_ROW(0)
    VANTLE_ROW(1)
    VANTLE_ROW(2)
    VANTLE_ROW(3)
    VANTLE_ROW(4)
    VANTLE_ROW(5)
    a += kRows;
    b += kColumns;
  }
  finishRow(c, c00, c01, e, 0);
  if constexpr (kRows1) finishRow(c + ldc, c10, c11, e, 1);
  if constexpr (kRows2) finishRow(c + 2 * ldc, c20, c21, e, 2);
  if constexpr (kRows3) finishRow(c + 3 * ldc, c30, c31, e, 3);
  if constexpr (kRows4) finishRow(c + 4 * ldc, c40, c41, e, 4);
  if constexpr (kRows5) finishRow(c + 5 * ldc, c50, c51, e, 5);
}
#undef VANTLE_ROW

// A tile of whole columns: the kernel for its rows.
VANTLE_AVX2 void rowsTile(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int rows, const TileEnd& e) {
  switch (rows) {
    case 1: return tile<1>(kc, a, b, c, ldc, e);
    case 2: return tile<2>(kc, a, b, c, ldc, e);
    case 3: return tile<3>(kc, a, b, c, ldc, e);
    case 4: return tile<4>(kc, a, b, c, ldc, e);
    case 5: return tile<5>(kc, a, b, c, ldc, e);
    default: return tile<6>(kc, a, b, c, ldc, e);
  }
}

// A tile at the right edge: the kernel on a tile of its own, then the
// part inside C copied out.
VANTLE_AVX2 void edgeTile(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, int rows, int columns,
                          TileEnd e) {
  alignas(32) float t[kRows * kColumns] = {};
  float columnBias[kColumns] = {};
  if (e.load)
    for (int r = 0; r < rows; ++r) std::memcpy(t + r * kColumns, c + r * ldc, size_t(columns) * 4);
  if (e.columnBias) std::memcpy(columnBias, e.columnBias, size_t(columns) * 4), e.columnBias = columnBias;
  rowsTile(kc, a, b, t, kColumns, rows, e);
  for (int r = 0; r < rows; ++r) std::memcpy(c + r * ldc, t + r * kColumns, size_t(columns) * 4);
}

// The fused steps that do not run in registers, over `count` elements of
// one row, each as the plain path computes it.
void applyRow(const std::vector<FusedStep>& steps, const std::vector<const float*>& addends, int64_t at, float* out,
              int64_t count) {
  for (size_t s = 0; s < steps.size(); ++s)
    support::applyFusedStep(steps[s], addends[s] ? addends[s] + at : nullptr, out, count);
}

bool inRegisters(const std::vector<FusedStep>* steps) {
  if (!steps) return true;
  for (const auto& s : *steps)
    if (s.kind != FusedStep::Kind::relu && s.kind != FusedStep::Kind::scale) return false;
  return true;
}

struct Shape3 {
  int64_t M, N, K;
  int64_t rowPanels, columnPanels;
  int64_t rowUnits, columnUnits;
};

// One unit: row panels [pm0, pm1) by column panels [pn0, pn1) of one item,
// through every K block.
// `packedA` and `packedB` hold the operands already packed whole (a
// constant's panels or this call's), else null: the unit packs its part.
void runUnit(const Shape3& s, const Operand& a, const Operand& b, const float* packedA, const float* packedB, float* c,
             int64_t ldc, const Epilogue& e, const Item& item, int64_t pm0, int64_t pm1, int64_t pn0, int64_t pn1) {
  const bool registers = inRegisters(e.steps);
  const int64_t blocks = depthBlocks(s.K);
  const int64_t paddedM = s.rowPanels * kRows, paddedN = s.columnPanels * kColumns;
  float* out = c + item.c;
  for (int64_t p = 0; p < blocks; ++p) {
    const int64_t k0 = depthStart(s.K, p), kc = depthStart(s.K, p + 1) - k0;
    const float* left;
    if (packedA) {
      left = packedA + k0 * paddedM + pm0 * kRows * kc;
    } else {
      float* buffer = scratch(0, (pm1 - pm0) * kRows * kc);
      packLeftBlock(a.data + item.a, a.ld, a.transposed, s.M, pm0 * kRows, pm1 * kRows, k0, kc, buffer);
      left = buffer;
    }
    const float* right;
    // Panels past the unit's that may be prefetched: the rest of the K block
    // when it was packed whole.
    int64_t panelsAfter = 0;
    if (packedB) {
      right = packedB + k0 * paddedN + pn0 * kColumns * kc;
      panelsAfter = s.columnPanels - pn1;
    } else {
      float* buffer = scratch(1, (pn1 - pn0) * kColumns * kc);
      packRightBlock(b.data + item.b, b.ld, b.transposed, s.N, pn0 * kColumns, pn1 * kColumns, k0, kc, buffer);
      right = buffer;
    }
    TileEnd end;
    end.load = p > 0 || e.accumulate;
    end.last = p == blocks - 1;
    if (registers && e.steps) {
      end.steps = e.steps->data();
      end.stepCount = int(e.steps->size());
    }
    for (int64_t jp = pn0; jp < pn1; ++jp) {
      const int64_t n0 = jp * kColumns;
      const int columns = int(std::min<int64_t>(kColumns, s.N - n0));
      end.columnBias = e.columnBias ? e.columnBias + n0 : nullptr;
      const float* bPanel = right + (jp - pn0) * kColumns * kc;
      // The next B panel comes from memory or L3 while this one's tiles
      // run from L1: its lines are fetched into L2 a share per tile.
      const bool prefetch = jp + 1 < pn1 + panelsAfter;
      const int64_t lines = kColumns * kc / 16, share = (lines + (pm1 - pm0) - 1) / (pm1 - pm0);
      for (int64_t ip = pm0; ip < pm1; ++ip) {
        if (prefetch) {
          const float* next = bPanel + kColumns * kc;
          for (int64_t l = (ip - pm0) * share; l < std::min(lines, (ip - pm0 + 1) * share); ++l)
            _mm_prefetch(reinterpret_cast<const char*>(next + l * 16), _MM_HINT_T1);
        }
        const int64_t m0 = ip * kRows;
        const int rows = int(std::min<int64_t>(kRows, s.M - m0));
        end.rowBias = e.rowBias ? e.rowBias + m0 : nullptr;
        const float* aPanel = left + (ip - pm0) * kRows * kc;
        float* at = out + m0 * ldc + n0;
        if (columns == kColumns) rowsTile(kc, aPanel, bPanel, at, ldc, rows, end);
        else edgeTile(kc, aPanel, bPanel, at, ldc, rows, columns, end);
      }
    }
  }
  if (registers || !e.steps) return;
  // The unit's rows are still in L2.
  const int64_t n0 = pn0 * kColumns, n1 = std::min(s.N, pn1 * kColumns);
  for (int64_t m = pm0 * kRows; m < std::min(s.M, pm1 * kRows); ++m)
    applyRow(*e.steps, e.addends, item.c + m * ldc + n0, out + m * ldc + n0, n1 - n0);
}

}  // namespace

bool avx2Available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return available;
}

Products chooseProducts(const char* setting, bool avx2, bool avx512) {
  if (!avx2) return Products::onednn;
  const std::string_view value = setting ? setting : "";
  if (value == "avx2") return Products::avx2;
  if (value == "onednn") return Products::onednn;
  return avx512 ? Products::onednn : Products::avx2;
}

void useAllocator(Allocator allocator) { injected.store(allocator, std::memory_order_relaxed); }

Products chosenProducts() { return chosen().load(std::memory_order_relaxed); }

void useProducts(Products products) {
  chosen().store(products == Products::avx2 && !avx2Available() ? Products::onednn : products, std::memory_order_relaxed);
}

// A whole operand of `extent` rows or columns in panels `width` wide, each
// K block after the other; `packBlock(padded, k0, kc, out)` packs one.
template <typename PackBlock>
PackedPanels packWhole(int64_t extent, int64_t K, int width, PackBlock packBlock) {
  PackedPanels p;
  p.extent = extent;
  p.K = K;
  p.width = width;
  const int64_t padded = roundUp(extent, width);
  p.data = alignedFloats(padded * K);
  for (int64_t block = 0; block < depthBlocks(K); ++block) {
    const int64_t k0 = depthStart(K, block), kc = depthStart(K, block + 1) - k0;
    packBlock(padded, k0, kc, p.data.get() + k0 * padded);
  }
  return p;
}

PackedPanels packLeft(const float* a, int64_t lda, bool transposed, int64_t M, int64_t K) {
  return packWhole(M, K, kRows, [&](int64_t padded, int64_t k0, int64_t kc, float* out) {
    packLeftBlock(a, lda, transposed, M, 0, padded, k0, kc, out);
  });
}

PackedPanels packRight(const float* b, int64_t ldb, bool transposed, int64_t K, int64_t N) {
  return packWhole(N, K, kColumns, [&](int64_t padded, int64_t k0, int64_t kc, float* out) {
    packRightBlock(b, ldb, transposed, N, 0, padded, k0, kc, out);
  });
}

void gemm(const Parallel& parallel, int64_t M, int64_t N, int64_t K, const Operand& a, const Operand& b, float* c,
          int64_t ldc, const Epilogue& epilogue, const std::vector<Item>& items) {
  if (M <= 0 || N <= 0 || items.empty()) return;
  Shape3 s{M, N, K, (M + kRows - 1) / kRows, (N + kColumns - 1) / kColumns, 0, 0};
  s.rowUnits = (s.rowPanels + kUnitRowPanels - 1) / kUnitRowPanels;
  // Enough units for every thread to take a few, from the sizes and the
  // thread count alone; a runtime B is packed per unit, at most
  // kUnitColumnPanels wide.
  const int64_t count = int64_t(items.size());
  const int64_t threads = parallel.threads();
  const int64_t wanted = threads > 1 ? (threads * Parallel::kChunksPerThread + count - 1) / count : 1;
  const int64_t widest = b.packed ? s.columnPanels : kUnitColumnPanels;
  s.columnUnits = std::clamp<int64_t>(std::max((s.columnPanels + widest - 1) / widest, (wanted + s.rowUnits - 1) / s.rowUnits), 1,
                                      s.columnPanels);
  const int64_t paddedM = s.rowPanels * kRows, paddedN = s.columnPanels * kColumns, blocks = depthBlocks(K);
  const int64_t wholeA = paddedM * K, wholeB = paddedN * K;
  // A runtime operand that several units would each pack is packed once,
  // all its panels side by side, before the units run: once for all the
  // items that read it (a broadcast operand), in rounds of items whose
  // packed operands of each side fit half of kWholePackFloats. One too
  // large for that is packed by each unit for itself.
  const bool shareA = !a.packed && s.columnUnits > 1 && K > 0 && wholeA <= kWholePackFloats / 2;
  const bool shareB = !b.packed && s.rowUnits > 1 && K > 0 && wholeB <= kWholePackFloats / 2;
  const int64_t perItem = s.rowUnits * s.columnUnits;
  // Per item, where its packed operands sit in this round's buffers.
  std::vector<int64_t> slotA(size_t(count), 0), slotB(size_t(count), 0);
  std::vector<const Item*> packA, packB;  // an item of each operand the round packs
  std::unordered_map<int64_t, int64_t> seenA, seenB;
  for (int64_t begin = 0; begin < count;) {
    packA.clear();
    packB.clear();
    seenA.clear();
    seenB.clear();
    int64_t end = begin;
    for (; end < count; ++end) {
      const Item& item = items[size_t(end)];
      const bool newA = shareA && !seenA.count(item.a), newB = shareB && !seenB.count(item.b);
      if (end > begin && ((int64_t(packA.size()) + newA) * wholeA > kWholePackFloats / 2 ||
                          (int64_t(packB.size()) + newB) * wholeB > kWholePackFloats / 2))
        break;
      if (newA) seenA.emplace(item.a, int64_t(packA.size())), packA.push_back(&item);
      if (newB) seenB.emplace(item.b, int64_t(packB.size())), packB.push_back(&item);
      if (shareA) slotA[size_t(end)] = seenA[item.a];
      if (shareB) slotB[size_t(end)] = seenB[item.b];
    }
    float* sharedA = shareA ? scratch(2, int64_t(packA.size()) * wholeA) : nullptr;
    float* sharedB = shareB ? scratch(3, int64_t(packB.size()) * wholeB) : nullptr;
    const int64_t panelsA = int64_t(packA.size()) * s.rowPanels, panels = panelsA + int64_t(packB.size()) * s.columnPanels;
    if (panels > 0) {
      const int64_t perPanel = (shareA ? kRows : 0) + (shareB ? kColumns : 0);
      parallel.forRange(panels, std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(perPanel * K, 1)),
                        [&](int64_t first, int64_t last) {
        for (int64_t u = first; u < last; ++u) {
          const bool left = u < panelsA;
          const int64_t v = left ? u : u - panelsA, i = left ? v / s.rowPanels : v / s.columnPanels;
          const int64_t panel = left ? v % s.rowPanels : v % s.columnPanels;
          for (int64_t p = 0; p < blocks; ++p) {
            const int64_t k0 = depthStart(K, p), kc = depthStart(K, p + 1) - k0;
            if (left)
              packLeftBlock(a.data + packA[size_t(i)]->a, a.ld, a.transposed, M, panel * kRows, (panel + 1) * kRows, k0,
                            kc, sharedA + i * wholeA + k0 * paddedM + panel * kRows * kc);
            else
              packRightBlock(b.data + packB[size_t(i)]->b, b.ld, b.transposed, N, panel * kColumns,
                             (panel + 1) * kColumns, k0, kc, sharedB + i * wholeB + k0 * paddedN + panel * kColumns * kc);
          }
        }
      });
    }
    parallel.forRange((end - begin) * perItem, 1, [&](int64_t first, int64_t last) {
      for (int64_t u = first; u < last; ++u) {
        const int64_t index = begin + u / perItem, rest = u % perItem, i = rest / s.columnUnits, j = rest % s.columnUnits;
        const float* packedA = a.packed ? a.packed->data.get() : shareA ? sharedA + slotA[size_t(index)] * wholeA : nullptr;
        const float* packedB = b.packed ? b.packed->data.get() : shareB ? sharedB + slotB[size_t(index)] * wholeB : nullptr;
        runUnit(s, a, b, packedA, packedB, c, ldc, epilogue, items[size_t(index)], s.rowPanels * i / s.rowUnits,
                s.rowPanels * (i + 1) / s.rowUnits, s.columnPanels * j / s.columnUnits,
                s.columnPanels * (j + 1) / s.columnUnits);
      }
    });
    begin = end;
  }
}

size_t keptScratchBytes() { return size_t(keptScratchFloats()) * 4; }

}  // namespace coreml::mil::packed
