#pragma once
// The vector operations of the signal path (vDSP's names in lower camel
// case). Every function works on `count` contiguous floats; output may alias
// an input of the same index. Stateless and thread-safe.

#include <cstddef>

namespace accelerate {

// out[i] = a[i] * b[i]
void vmul(const float* a, const float* b, float* out, size_t count);
// out[i] = a[i] + b[i]
void vadd(const float* a, const float* b, float* out, size_t count);
// out[i] = a[i] * a[i]
void vsq(const float* a, float* out, size_t count);
// out[i] = a[i] * scalar + b[i]
void vsma(const float* a, float scalar, const float* b, float* out, size_t count);
// out[i] = a[i] * scalar
void vsmul(const float* a, float scalar, float* out, size_t count);
// out[i] = log(a[i] + add), natural logarithm
void vlogAdd(const float* a, float add, float* out, size_t count);
// out[i] = log(max(a[i], floor))
void vlogClamped(const float* a, float floor, float* out, size_t count);
// out[i] = a[i] + scalar
void vsadd(const float* a, float scalar, float* out, size_t count);
// out[i] = e^a[i] (vForce's vvexpf)
void vexp(const float* a, float* out, size_t count);
// The sum of the values, added in index order; 0 for none.
float sve(const float* a, size_t count);
// The sum of a[i] * b[i], added in index order; 0 for none.
float dotpr(const float* a, const float* b, size_t count);

// y = M x for a row-major matrix of `rows` x `columns` (OpenBLAS sgemv).
void matrixVector(const float* matrix, size_t rows, size_t columns, const float* x, float* y);

// Sets the number of BLAS threads of the process (one for a single core).
void setBLASThreads(int threads);

}  // namespace accelerate
