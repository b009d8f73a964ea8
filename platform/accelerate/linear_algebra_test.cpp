/*
 * Checks the accelerate matrix routines against results that can be worked out independently.
 * Random matrices come from fixed seeds, so a failure repeats with the same numbers. The double
 * product is compared with plain triple loops, and the single-precision product is then compared
 * with the double one. Other cases cover the transposed copy, the matrix-vector product, empty
 * shapes and the size limit.
 */
#include "accelerate/linear_algebra.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using accelerate::Transpose;

// Element (r, c) of op(M) for a row-major M with `ld` values per row.
double at(const std::vector<double>& m, Transpose t, std::size_t ld, std::size_t r, std::size_t c) {
  // A transposed element (r, c) is the stored element (c, r), so the row stride multiplies c
  // instead of r.
  return t == Transpose::none ? m[r * ld + c] : m[c * ld + r];
}

std::vector<double> randomValues(std::size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<double> dist(-2, 2);
  std::vector<double> v(count);
  for (double& x : v) x = dist(rng);
  return v;
}

TEST(LinearAlgebra, GemmMatchesPlainLoopsForEveryTransposition) {
  std::mt19937 rng(11);
  const std::size_t M = 7, N = 5, K = 9;
  for (Transpose ta : {Transpose::none, Transpose::transpose}) {
    for (Transpose tb : {Transpose::none, Transpose::transpose}) {
      SCOPED_TRACE(testing::Message() << int(ta) << int(tb));
      // The stride is the stored row length, not that of op(A): the plain 7 x 9 matrix has 9
      // values per row, its transposed storage 9 x 7 has 7. Both hold 63 values.
      const std::size_t lda = ta == Transpose::none ? K : M;
      const std::size_t ldb = tb == Transpose::none ? N : K;
      auto A = randomValues(M * K, rng), B = randomValues(K * N, rng), C = randomValues(M * N, rng);
      std::vector<double> expected(M * N);
      for (std::size_t i = 0; i < M; ++i)
        for (std::size_t j = 0; j < N; ++j) {
          double sum = 0;
          for (std::size_t k = 0; k < K; ++k) sum += at(A, ta, lda, i, k) * at(B, tb, ldb, k, j);
          // Worked out before the call, because dgemm overwrites C with its result.
          expected[i * N + j] = 1.5 * sum - 0.5 * C[i * N + j];
        }
      accelerate::dgemm(ta, tb, M, N, K, 1.5, A.data(), lda, B.data(), ldb, -0.5, C.data(), N);
      for (std::size_t i = 0; i < M * N; ++i) EXPECT_NEAR(C[i], expected[i], 1e-12);
    }
  }
}

TEST(LinearAlgebra, SingleGemmMatchesDoubleProductAndTransposeSwapsIndices) {
  std::mt19937 rng(5);
  const std::size_t M = 6, N = 11, K = 4;
  const auto A = randomValues(M * K, rng), B = randomValues(K * N, rng);
  const std::vector<float> a(A.begin(), A.end()), b(B.begin(), B.end());
  std::vector<double> expected(M * N);
  accelerate::dgemm(Transpose::none, Transpose::none, M, N, K, 1.0, A.data(), K, B.data(), N, 0.0,
                    expected.data(), N);
  // Starts at 7 rather than 0, so a zero beta that kept any of the old contents would show.
  std::vector<float> product(M * N, 7.0f);
  accelerate::sgemm(Transpose::none, Transpose::none, M, N, K, 1.0f, a.data(), K, b.data(), N, 0.0f,
                    product.data(), N);
  for (std::size_t i = 0; i < M * N; ++i) EXPECT_NEAR(product[i], expected[i], 1e-5);

  std::vector<float> transposed(M * K);
  accelerate::mtrans(a.data(), transposed.data(), M, K);
  // Compared exactly, since values are only moved: a[6], at row 1 and column 2 of 6 x 4, lands in
  // transposed[2 * 6 + 1], index 13.
  for (std::size_t r = 0; r < M; ++r)
    for (std::size_t c = 0; c < K; ++c) EXPECT_EQ(transposed[c * M + r], a[r * K + c]);
}

TEST(LinearAlgebra, GemvMatchesPlainLoopsAndEmptyShapesOnlyScale) {
  std::mt19937 rng(3);
  const std::size_t rows = 6, columns = 4;
  auto A = randomValues(rows * columns, rng);
  auto x = randomValues(rows, rng);
  std::vector<double> y(columns, 1.0);
  accelerate::dgemv(Transpose::transpose, rows, columns, 1.0, A.data(), x.data(), 2.0, y.data());
  for (std::size_t c = 0; c < columns; ++c) {
    // Starts at beta times the old y, 2.0 * 1.0.
    double sum = 2.0;
    for (std::size_t r = 0; r < rows; ++r) sum += A[r * columns + c] * x[r];
    EXPECT_NEAR(y[c], sum, 1e-12);
  }
  std::vector<double> scaled{1, 2};
  // With no columns the product adds nothing, and y is only scaled by 3.
  accelerate::dgemv(Transpose::none, 2, 0, 1.0, nullptr, nullptr, 3.0, scaled.data());
  EXPECT_EQ(scaled, (std::vector<double>{3, 6}));
  std::vector<double> product{4, 4};
  // An inner size of 0 makes each sum empty, and beta 0 then turns the 4s into 0.
  accelerate::dgemm(Transpose::none, Transpose::none, 1, 2, 0, 1.0, nullptr, 0, nullptr, 2, 0.0, product.data(), 2);
  EXPECT_EQ(product, (std::vector<double>{0, 0}));
}

TEST(LinearAlgebra, SizesBeyondThirtyTwoBitsDoNotFit) {
  // 2147483647 is the largest signed 32-bit integer.
  EXPECT_TRUE(accelerate::fitsBLAS(2147483647u));
  EXPECT_FALSE(accelerate::fitsBLAS(2147483648u));
}

}  // namespace
