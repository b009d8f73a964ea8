/*
 * Wraps OpenBLAS for row-major matrices, converting sizes and transpose flags and settling empty
 * shapes before the library is called. Products with an empty result return at once, and those
 * with an empty inner dimension reduce to scaling the output by beta. Sizes are narrowed without a
 * check, so callers must have tested them with fitsBLAS(). The transpose is a plain loop that
 * needs no BLAS.
 */
#include "accelerate/linear_algebra.h"

#include <cblas.h>

#include <algorithm>
#include <limits>

namespace accelerate {
namespace {

blasint blas(std::size_t size) { return static_cast<blasint>(size); }

CBLAS_TRANSPOSE blas(Transpose t) { return t == Transpose::none ? CblasNoTrans : CblasTrans; }

// C = beta·C, what a product over an empty inner dimension leaves; OpenBLAS
// would still read A and B.
template <typename T>
void scaleOnly(std::size_t M, std::size_t N, T beta, T* C, std::size_t ldc) {
  // A zero beta stores 0 instead of multiplying, so NaN or uninitialized values in C do not
  // survive. Stepping by ldc leaves any padding past column N untouched.
  for (std::size_t i = 0; i < M; ++i)
    for (std::size_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0 ? 0 : beta * C[i * ldc + j];
}

}  // namespace

// 2147483647 is the largest size that passes.
bool fitsBLAS(std::size_t size) { return size <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()); }

void dgemm(Transpose transA, Transpose transB, std::size_t M, std::size_t N, std::size_t K, double alpha,
           const double* A, std::size_t lda, const double* B, std::size_t ldb, double beta, double* C,
           std::size_t ldc) {
  if (M == 0 || N == 0) return;
  if (K == 0) return scaleOnly(M, N, beta, C, ldc);
  // lda describes A as stored: at least K when A is used as is, at least M when it is transposed.
  // The same goes for ldb, with N and K.
  cblas_dgemm(CblasRowMajor, blas(transA), blas(transB), blas(M), blas(N), blas(K), alpha, A,
              blas(std::max<std::size_t>(lda, 1)), B, blas(std::max<std::size_t>(ldb, 1)), beta, C,
              blas(std::max<std::size_t>(ldc, 1)));
}

void sgemm(Transpose transA, Transpose transB, std::size_t M, std::size_t N, std::size_t K, float alpha,
           const float* A, std::size_t lda, const float* B, std::size_t ldb, float beta, float* C,
           std::size_t ldc) {
  if (M == 0 || N == 0) return;
  if (K == 0) return scaleOnly(M, N, beta, C, ldc);
  cblas_sgemm(CblasRowMajor, blas(transA), blas(transB), blas(M), blas(N), blas(K), alpha, A,
              blas(std::max<std::size_t>(lda, 1)), B, blas(std::max<std::size_t>(ldb, 1)), beta, C,
              blas(std::max<std::size_t>(ldc, 1)));
}

void mtrans(const float* a, float* out, std::size_t rows, std::size_t columns) {
  // For a 2 × 3 input, the value at row 0, column 2 moves from a[2] to out[2·2 + 0] = out[4].
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) out[c * rows + r] = a[r * columns + c];
}

void dgemv(Transpose trans, std::size_t rows, std::size_t columns, double alpha, const double* A, const double* x,
           double beta, double* y) {
  // A 2 × 3 matrix yields 2 outputs as stored and 3 when transposed; x has the other length.
  const std::size_t outputs = trans == Transpose::none ? rows : columns;
  if (outputs == 0) return;
  // Outputs exist here, so it is the summed dimension that is empty: the product contributes
  // nothing and just beta · y remains.
  if (rows == 0 || columns == 0) {
    for (std::size_t i = 0; i < outputs; ++i) y[i] = beta == 0 ? 0 : beta * y[i];
    return;
  }
  // Passing `columns` as the leading dimension means the rows of A must be contiguous, without
  // padding.
  cblas_dgemv(CblasRowMajor, blas(trans), blas(rows), blas(columns), alpha, A, blas(columns), x, 1, beta, y, 1);
}

double ddot(const double* a, const double* b, std::size_t count) {
  // An empty sum is 0, and neither pointer is read.
  if (count == 0) return 0;
  return cblas_ddot(blas(count), a, 1, b, 1);
}

}  // namespace accelerate
