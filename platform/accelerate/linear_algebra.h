#pragma once
// Double-precision linear algebra on row-major matrices (BLAS's names in
// lower camel case), backed by OpenBLAS. Sizes are those of the matrices as
// stored: an M×K matrix has M rows of K values and leading dimension K
// unless given. Stateless and thread-safe; BLAS's own thread count is set
// process-wide with setBLASThreads (vector.h).
//
// BLAS takes 32-bit sizes: every size must fit a signed 32-bit integer
// (fitsBLAS), which callers check before handing a matrix over.

#include <cstddef>
#include <cstdint>

namespace accelerate {

enum class Transpose { none, transpose };

// True when `size` fits the 32-bit sizes BLAS takes.
bool fitsBLAS(std::size_t size);

// C = alpha · op(A) · op(B) + beta · C, with op(A) M×K, op(B) K×N and C M×N,
// all row-major. `lda`, `ldb`, `ldc` are the row lengths of A, B and C as
// stored. With K = 0, C is only scaled by beta.
void dgemm(Transpose transA, Transpose transB, std::size_t M, std::size_t N, std::size_t K, double alpha,
           const double* A, std::size_t lda, const double* B, std::size_t ldb, double beta, double* C,
           std::size_t ldc);

// dgemm in single precision.
void sgemm(Transpose transA, Transpose transB, std::size_t M, std::size_t N, std::size_t K, float alpha,
           const float* A, std::size_t lda, const float* B, std::size_t ldb, float beta, float* C,
           std::size_t ldc);

// y = alpha · op(A) · x + beta · y for a row-major A of `rows` × `columns`.
void dgemv(Transpose trans, std::size_t rows, std::size_t columns, double alpha, const double* A,
           const double* x, double beta, double* y);

// out (columns × rows) = the transpose of a row-major `rows` × `columns`
// matrix (vDSP's mtrans); out may not overlap a.
void mtrans(const float* a, float* out, std::size_t rows, std::size_t columns);

// Sum of a[i] · b[i].
double ddot(const double* a, const double* b, std::size_t count);

}  // namespace accelerate
