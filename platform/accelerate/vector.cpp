/*
 * Plain loops over contiguous floats, plus a matrix-vector product handed to BLAS. The
 * element-wise loops read index i before writing it and touch no other index, which is what lets
 * the output share an input's storage.
 */
#include "accelerate/vector.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace accelerate {

void vmul(const float* a, const float* b, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = a[i] * b[i];
}

void vadd(const float* a, const float* b, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = a[i] + b[i];
}

void vsq(const float* a, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = a[i] * a[i];
}

void vsma(const float* a, float scalar, const float* b, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = a[i] * scalar + b[i];
}

void vsmul(const float* a, float scalar, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = a[i] * scalar;
}

void vlogAdd(const float* a, float add, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = std::log(a[i] + add);
}

void vlogClamped(const float* a, float floor, float* out, size_t count) {
  // With a floor of 1e-10, an input of 0 gives about -23.03 instead of minus infinity.
  for (size_t i = 0; i < count; ++i) out[i] = std::log(std::max(a[i], floor));
}

void vsadd(const float* a, float scalar, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = a[i] + scalar;
}

void vexp(const float* a, float* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = std::exp(a[i]);
}

float sve(const float* a, size_t count) {
  // Float addition is not associative, so adding in another order could change the last bits of
  // the result.
  float sum = 0;
  for (size_t i = 0; i < count; ++i) sum += a[i];
  return sum;
}

float dotpr(const float* a, const float* b, size_t count) {
  float sum = 0;
  for (size_t i = 0; i < count; ++i) sum += a[i] * b[i];
  return sum;
}

void matrixVector(const float* matrix, size_t rows, size_t columns, const float* x, float* y) {
  if (rows == 0) return;
  // An empty sum is 0, so y is still written. BLAS also requires a row stride of at least 1, which
  // 0 columns would not give.
  if (columns == 0) {
    std::fill(y, y + rows, 0.0f);
    return;
  }
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(rows), static_cast<blasint>(columns), 1.0f, matrix,
              static_cast<blasint>(columns), x, 1, 0.0f, y, 1);
}

void setBLASThreads(int threads) { openblas_set_num_threads(threads); }

}  // namespace accelerate
