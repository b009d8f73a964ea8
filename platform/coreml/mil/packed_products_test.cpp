// The AVX2 matrix kernel against plain loops in double precision: every
// transposition, packed and runtime operands, edge sizes, K = 0 and empty
// results, the epilogue's steps, batches of items, and the same bits at
// every thread count. Skipped where the processor has no AVX2 with FMA.
#include "coreml/mil/packed_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "coreml/mil/vector_math.h"

namespace coreml::mil::packed {
namespace {

std::vector<float> randoms(int64_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(size_t(std::max<int64_t>(n, 0)));
  for (auto& x : v) x = d(gen);
  return v;
}

// op(A) or op(B) stored with the given transposition: A(m, k) or B(k, n)
// at row r, column c of the operand as used.
struct Matrix {
  int64_t rows, columns;
  bool transposed;
  std::vector<float> values;
  int64_t ld() const { return transposed ? rows : columns; }
  float at(int64_t r, int64_t c) const { return values[size_t(transposed ? c * rows + r : r * columns + c)]; }
};

Matrix matrix(int64_t rows, int64_t columns, bool transposed, uint32_t seed) {
  return {rows, columns, transposed, randoms(rows * columns, seed)};
}

// The plain product and the bound its float rounding stays within.
struct Reference {
  std::vector<double> value, magnitude;
};

Reference reference(const Matrix& a, const Matrix& b) {
  Reference r;
  for (int64_t m = 0; m < a.rows; ++m)
    for (int64_t n = 0; n < b.columns; ++n) {
      double sum = 0, size = 0;
      for (int64_t k = 0; k < a.columns; ++k) {
        sum += double(a.at(m, k)) * b.at(k, n);
        size += std::fabs(double(a.at(m, k)) * b.at(k, n));
      }
      r.value.push_back(sum);
      r.magnitude.push_back(size);
    }
  return r;
}

// Float sums of K terms stray from the exact sum by about K ulps of the
// sum of magnitudes at worst; 1e-6 of it is far above that for these K and
// far below any misplaced term.
void expectProduct(const std::vector<float>& got, const std::vector<double>& want, const std::vector<double>& magnitude,
                   const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int wrong = 0;
  for (size_t k = 0; k < want.size() && wrong < 5; ++k) {
    const double allowed = 1e-6 * (magnitude[k] + 1.0) * 4;
    if (std::fabs(got[k] - want[k]) > allowed) {
      ADD_FAILURE() << what << ": element " << k << " is " << got[k] << ", want " << want[k];
      ++wrong;
    }
  }
}

class PackedProducts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avx2Available()) GTEST_SKIP() << "the processor has no AVX2 with FMA";
  }
};

TEST_F(PackedProducts, AgreeWithLoopsForEveryTranspositionPackingAndEdge) {
  struct Size {
    int64_t M, N, K;
  } sizes[] = {
      {1, 1, 1}, {7, 17, 7}, {17, 7, 17}, {6, 16, 385}, {13, 33, 769}, {1, 33, 1001}, {4097, 17, 7}, {7, 4097, 17}, {17, 7, 4097},
      {5, 9, 0}, {0, 9, 5}, {5, 0, 5}, {0, 0, 0},
  };
  enum class Packing { none, left, right, both };
  const Parallel parallel(3);
  for (const auto& s : sizes)
    for (bool ta : {false, true})
      for (bool tb : {false, true})
        for (Packing packing : {Packing::none, Packing::left, Packing::right, Packing::both}) {
          const std::string what = std::to_string(s.M) + "x" + std::to_string(s.N) + "x" + std::to_string(s.K) +
                                   (ta ? " A^T" : " A") + (tb ? " B^T" : " B") + " packing " + std::to_string(int(packing));
          SCOPED_TRACE(what);
          Matrix a = matrix(s.M, s.K, ta, 1), b = matrix(s.K, s.N, tb, 2);
          Reference want = reference(a, b);
          PackedPanels left, right;
          Operand oa{a.values.data(), a.ld(), ta, nullptr}, ob{b.values.data(), b.ld(), tb, nullptr};
          if (packing == Packing::left || packing == Packing::both) {
            left = packLeft(a.values.data(), a.ld(), ta, s.M, s.K);
            oa = {nullptr, 0, false, &left};
          }
          if (packing == Packing::right || packing == Packing::both) {
            right = packRight(b.values.data(), b.ld(), tb, s.K, s.N);
            ob = {nullptr, 0, false, &right};
          }
          // Stale values where the result goes: every element must be written.
          std::vector<float> c(size_t(s.M * s.N), 1e30f);
          gemm(parallel, s.M, s.N, s.K, oa, ob, c.data(), s.N, {});
          expectProduct(c, want.value, want.magnitude, what);
        }
}

// The epilogue against the product followed by the same steps by hand.
TEST_F(PackedProducts, EpiloguesMatchTheStepsAppliedAfterTheProduct) {
  const int64_t M = 13, N = 37, K = 50;
  Matrix a = matrix(M, K, false, 3), b = matrix(K, N, true, 4);
  Reference product = reference(a, b);
  const auto rowBias = randoms(M, 5), columnBias = randoms(N, 6), earlier = randoms(M * N, 7), addend = randoms(M * N, 8);
  using Kind = FusedStep::Kind;
  struct Case {
    std::string name;
    bool accumulate, rows, columns;
    std::vector<FusedStep> steps;
  } cases[] = {
      {"plain", false, false, false, {}},
      {"accumulate", true, false, false, {}},
      {"column bias", false, false, true, {}},
      {"row bias and accumulate", true, true, false, {}},
      {"relu then scale, in registers", false, false, true, {{Kind::relu}, {Kind::scale, -0.5f}}},
      {"scale then relu", false, true, false, {{Kind::scale, 3.0f}, {Kind::relu}}},
      {"silu then a residual add", false, false, true, {{Kind::silu}, {Kind::add, 1, 0}}},
      {"sigmoid, tanh, both gelus", true, false, false, {{Kind::sigmoid}, {Kind::tanh}, {Kind::geluErf}, {Kind::geluTanh}}},
      {"relu among steps that leave the registers", false, true, true, {{Kind::relu}, {Kind::add, 1, 0}, {Kind::scale, 2.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> want(size_t(M * N)), magnitude = product.magnitude;
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = 0; n < N; ++n) {
        const size_t i = size_t(m * N + n);
        double v = product.value[i] + (c.accumulate ? earlier[i] : 0.0);
        if (c.rows) v += rowBias[size_t(m)];
        if (c.columns) v += columnBias[size_t(n)];
        float f = float(v);
        for (const auto& s : c.steps) {
          switch (s.kind) {
            case Kind::relu: f = f > 0 ? f : 0; break;
            case Kind::scale: f *= s.alpha; break;
            case Kind::silu: f = f / (1.0f + std::exp(-f)); break;
            case Kind::sigmoid: f = 1.0f / (1.0f + std::exp(-f)); break;
            case Kind::tanh: f = std::tanh(f); break;
            case Kind::geluErf: f = 0.5f * f * (1.0f + std::erf(f * 0.70710678f)); break;
            case Kind::geluTanh: f = 0.5f * f * (1.0f + std::tanh(0.7978845608f * (f + 0.044715f * f * f * f))); break;
            case Kind::add: f += addend[i]; break;
          }
        }
        want[i] = f;
        magnitude[i] += 4 + std::fabs(f);  // the steps' own rounding
      }
    Epilogue e;
    e.accumulate = c.accumulate;
    e.rowBias = c.rows ? rowBias.data() : nullptr;
    e.columnBias = c.columns ? columnBias.data() : nullptr;
    if (!c.steps.empty()) e.steps = &c.steps;
    for (const auto& s : c.steps) e.addends.push_back(s.kind == Kind::add ? addend.data() : nullptr);
    std::vector<float> out = c.accumulate ? earlier : std::vector<float>(size_t(M * N), 1e30f);
    gemm(Parallel(2), M, N, K, {a.values.data(), K, false, nullptr}, {b.values.data(), K, true, nullptr}, out.data(), N, e);
    expectProduct(out, want, magnitude, c.name);
  }
}

// Items of a batch read their own operands and write their own results;
// packed operands are shared by all.
TEST_F(PackedProducts, BatchItemsUseTheirOwnOffsets) {
  const int64_t M = 9, N = 21, K = 30, items = 4;
  std::vector<float> a = randoms(items * M * K, 9), b = randoms(2 * K * N, 10);
  std::vector<Item> list;
  for (int64_t i = 0; i < items; ++i) list.push_back({i * M * K, (i % 2) * K * N, i * M * N});
  std::vector<float> c(size_t(items * M * N), 1e30f);
  gemm(Parallel(4), M, N, K, {a.data(), K, false, nullptr}, {b.data(), N, false, nullptr}, c.data(), N, {}, list);
  for (int64_t i = 0; i < items; ++i) {
    Matrix ai{M, K, false, std::vector<float>(a.begin() + i * M * K, a.begin() + (i + 1) * M * K)};
    Matrix bi{K, N, false, std::vector<float>(b.begin() + (i % 2) * K * N, b.begin() + (i % 2 + 1) * K * N)};
    Reference want = reference(ai, bi);
    expectProduct(std::vector<float>(c.begin() + i * M * N, c.begin() + (i + 1) * M * N), want.value, want.magnitude,
                  "item " + std::to_string(i));
  }
}

// What a product leaves in its thread's packing buffers, run on a thread
// of its own so that nothing an earlier one left counts.
template <typename F>
size_t keptAfter(F&& product) {
  size_t kept = 0;
  std::thread([&] {
    product();
    kept = keptScratchBytes();
  }).join();
  return kept;
}

// Item i of a batch against the plain product of its operands.
void expectItem(const std::vector<float>& c, const std::vector<float>& a, const std::vector<float>& b, const Item& item,
                int64_t M, int64_t N, int64_t K, const std::string& what) {
  Matrix ai{M, K, false, std::vector<float>(a.begin() + item.a, a.begin() + item.a + M * K)};
  Matrix bi{K, N, false, std::vector<float>(b.begin() + item.b, b.begin() + item.b + K * N)};
  Reference want = reference(ai, bi);
  expectProduct(std::vector<float>(c.begin() + item.c, c.begin() + item.c + M * N), want.value, want.magnitude, what);
}

// An operand every item reads (a broadcast one) is packed once, not once
// per item: eight items keep what one keeps.
TEST_F(PackedProducts, AnOperandEveryItemReadsIsPackedOnce) {
  const int64_t M = 64, N = 520, K = 256, items = 8;
  const std::vector<float> a = randoms(M * K, 14), b = randoms(items * K * N, 15);
  std::vector<Item> list;
  for (int64_t i = 0; i < items; ++i) list.push_back({0, i * K * N, i * M * N});
  std::vector<float> c(size_t(items * M * N), 1e30f);
  auto run = [&](const std::vector<Item>& which) {
    return keptAfter([&] { gemm(Parallel(1), M, N, K, {a.data(), K, false, nullptr}, {b.data(), N, false, nullptr}, c.data(), N, {}, which); });
  };
  const size_t one = run({list.front()});
  EXPECT_EQ(run(list), one);
  for (int64_t i : {int64_t(0), items - 1}) expectItem(c, a, b, list[size_t(i)], M, N, K, "item " + std::to_string(i));
}

// A batch whose packed operands outgrow the buffers a thread keeps is
// packed in rounds of items: the thread keeps at most 64 MiB after it.
TEST_F(PackedProducts, AThreadKeepsAtMost64MiBOfBuffersAfterALargeBatch) {
  const int64_t M = 193, N = 272, K = 256, items = 256;
  const std::vector<float> a = randoms(M * K, 16), b = randoms(items * K * N, 17);
  std::vector<Item> list;
  for (int64_t i = 0; i < items; ++i) list.push_back({0, i * K * N, i * M * N});
  std::vector<float> c(size_t(items * M * N), 1e30f);
  const size_t kept = keptAfter(
      [&] { gemm(Parallel(3), M, N, K, {a.data(), K, false, nullptr}, {b.data(), N, false, nullptr}, c.data(), N, {}, list); });
  EXPECT_LE(kept, size_t(64) << 20);
  EXPECT_GT(kept, 0u);
  for (int64_t i : {int64_t(0), items / 2, items - 1}) expectItem(c, a, b, list[size_t(i)], M, N, K, "item " + std::to_string(i));
}

// Runtime operands too large to pack whole for the call are packed by each
// unit for itself; the sums stay those of operands packed once.
TEST_F(PackedProducts, OperandsTooLargeToPackWholeGiveTheBitsOfPackedOnes) {
  struct Size {
    int64_t M, N, K;
  } sizes[] = {{577, 64, 14400}, {193, 512, 16512}};  // A, then B, over 32 MiB packed
  for (const auto& size : sizes) {
    const int64_t M = size.M, N = size.N, K = size.K;
    SCOPED_TRACE(std::to_string(M) + "x" + std::to_string(N) + "x" + std::to_string(K));
    const std::vector<float> a = randoms(M * K, 18), b = randoms(K * N, 19);
    const PackedPanels left = packLeft(a.data(), K, false, M, K), right = packRight(b.data(), N, false, K, N);
    std::vector<float> runtime(size_t(M * N)), packed(size_t(M * N));
    gemm(Parallel(3), M, N, K, {a.data(), K, false, nullptr}, {b.data(), N, false, nullptr}, runtime.data(), N, {});
    gemm(Parallel(3), M, N, K, {nullptr, 0, false, &left}, {nullptr, 0, false, &right}, packed.data(), N, {});
    EXPECT_EQ(std::memcmp(runtime.data(), packed.data(), runtime.size() * sizeof(float)), 0);
    expectItem(runtime, a, b, {}, 7, N, K, "the first rows");
  }
}

// Units differ with the thread count; each element's sum does not.
TEST_F(PackedProducts, EveryThreadCountGivesTheSameBits) {
  struct Size {
    int64_t M, N, K, items;
  } sizes[] = {{188, 700, 1024, 1}, {1000, 47, 385, 1}, {40, 40, 64, 9}};
  const std::vector<FusedStep> steps = {{FusedStep::Kind::silu}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.M) + "x" + std::to_string(s.N) + "x" + std::to_string(s.K));
    const auto a = randoms(s.items * s.M * s.K, 11), b = randoms(s.K * s.N, 12), bias = randoms(s.N, 13);
    const PackedPanels weights = packRight(b.data(), s.K, true, s.K, s.N);
    std::vector<Item> list;
    for (int64_t i = 0; i < s.items; ++i) list.push_back({i * s.M * s.K, 0, i * s.M * s.N});
    auto run = [&](int threads) {
      std::vector<float> c(size_t(s.items * s.M * s.N));
      Epilogue e;
      e.columnBias = bias.data();
      e.steps = &steps;
      e.addends = {nullptr};
      gemm(Parallel(threads), s.M, s.N, s.K, {a.data(), s.K, false, nullptr}, {nullptr, 0, false, &weights}, c.data(),
           s.N, e, list);
      return c;
    };
    const auto one = run(1);
    for (int threads : {2, 3, 8, 15}) {
      const auto many = run(threads);
      EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0) << threads << " threads";
    }
  }
}

TEST(ProductsPath, FollowsTheProcessorUnlessTheSettingSaysOtherwise) {
  struct Case {
    const char* setting;
    bool avx2, avx512;
    Products want;
  } cases[] = {
      {nullptr, true, false, Products::avx2},    {nullptr, true, true, Products::onednn},
      {nullptr, false, false, Products::onednn}, {"avx2", true, true, Products::avx2},
      {"avx2", false, false, Products::onednn},  {"onednn", true, false, Products::onednn},
      {"", true, false, Products::avx2},         {"AVX2 ", true, true, Products::onednn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + (c.avx2 ? " avx2" : "") + (c.avx512 ? " avx512" : ""));
    EXPECT_EQ(chooseProducts(c.setting, c.avx2, c.avx512), c.want);
  }
}

}  // namespace
}  // namespace coreml::mil::packed
