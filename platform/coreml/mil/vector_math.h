#pragma once
// Exponentials and the curves built on them, over contiguous arrays. Each
// loop is compiled three times, for AVX-512, for AVX2 with FMA and for the
// baseline, and the widest the processor has runs. The exponential is a
// polynomial within two units in the last place of std::exp, with the same
// infinities, zeros and NaNs.
#include <cstdint>

namespace coreml::mil::vmath {

// out[k] = exp(x[k] - shift); returns the sum of the out[k].
float shiftedExp(const float* x, float shift, float* out, int64_t n);
void exp(const float* x, float* out, int64_t n);
// 1 / (1 + exp(-x))
void sigmoid(const float* x, float* out, int64_t n);
// x / (1 + exp(-x))
void silu(const float* x, float* out, int64_t n);
// a / (1 + exp(-gate)), the gated linear unit
void gated(const float* a, const float* gate, float* out, int64_t n);

// Which copy runs. Tests pick each one the processor can run; asking for a
// wider one than it has gives the widest it has.
enum class Lanes { baseline, avx2, avx512 };
void useLanes(Lanes lanes);
Lanes widestLanes();

}  // namespace coreml::mil::vmath
