/*
 * Computes exp and the curves built on it from one scalar function, expLane, which the compiler
 * turns into vector code. Each loop is inlined into three wrappers that differ only in their
 * target attribute, so one source gives the copy for each instruction set. A public function loads
 * a process-wide atomic choice once per call and switches to the matching wrapper. The choice is
 * set from the processor's features on first use, and useLanes can change it later, capped by the
 * same detection.
 */
#include "coreml/mil/vector_math.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

namespace coreml::mil::vmath {

namespace {

// exp(x) = 2^n · exp(r), n = round(x / ln 2), |r| <= ln 2 / 2, exp(r) by a
// degree-7 polynomial. 2^n is applied in two halves so that results in the
// subnormal range and overflow to infinity come out as std::exp's do.
[[gnu::always_inline]] inline float expLane(float x) {
  constexpr float kHighest = 88.8f;     // exp overflows above 88.7228
  constexpr float kLowest = -105.0f;    // and is zero below -103.97
  constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
  x = x > kHighest ? kHighest : x;  // written so that a NaN passes through
  x = x < kLowest ? kLowest : x;
  const float t = x * 1.44269504088896341f + kRound;
  const float n = t - kRound;
  // At this magnitude neighbouring floats are 1 apart, so the two bit patterns differ by exactly
  // n: x = 1 gives t = 12582913 and whole = 1. No float is converted to an integer here, a
  // conversion that would be undefined for a NaN.
  const int32_t whole = static_cast<int32_t>(std::bit_cast<uint32_t>(t) - std::bit_cast<uint32_t>(kRound));
  // ln 2 is taken off in two parts. The first, 355/512, has so few bits that n times it is exact
  // for the clamped n, and the second corrects its small excess.
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * (r * r) + r + 1.0f;
  // x = 88.72 gives whole = 128, and 2^128 is not a finite float, while 2^64 twice is fine. The
  // shift rounds down, so -149 splits into -75 and -74, and only the last product can round into
  // the subnormal range.
  const int32_t low = whole >> 1, high = whole - low;
  const float lowScale = std::bit_cast<float>(static_cast<uint32_t>(low + 127) << 23);
  const float highScale = std::bit_cast<float>(static_cast<uint32_t>(high + 127) << 23);
  return y * lowScale * highScale;
}

// The reduction lets lanes be summed apart and joined at the end, so the last bits of the sum may
// differ between copies.
[[gnu::always_inline]] inline float shiftedExpLoop(const float* x, float shift, float* out, int64_t n) {
  float sum = 0;
#pragma omp simd reduction(+ : sum)
  for (int64_t k = 0; k < n; ++k) {
    const float e = expLane(x[k] - shift);
    out[k] = e;
    sum += e;
  }
  return sum;
}

[[gnu::always_inline]] inline void expLoop(const float* x, float* out, int64_t n) {
#pragma omp simd
  for (int64_t k = 0; k < n; ++k) out[k] = expLane(x[k]);
}

[[gnu::always_inline]] inline void sigmoidLoop(const float* x, float* out, int64_t n) {
#pragma omp simd
  // Below about -88.72 the exponential is infinite and the result is exactly 0.
  for (int64_t k = 0; k < n; ++k) out[k] = 1.0f / (1.0f + expLane(-x[k]));
}

[[gnu::always_inline]] inline void siluLoop(const float* x, float* out, int64_t n) {
#pragma omp simd
  // x[k] is read before out[k] is written, so both may be the same array, but not two ranges that
  // overlap at an offset.
  for (int64_t k = 0; k < n; ++k) out[k] = x[k] / (1.0f + expLane(-x[k]));
}

[[gnu::always_inline]] inline void gatedLoop(const float* a, const float* gate, float* out, int64_t n) {
#pragma omp simd
  for (int64_t k = 0; k < n; ++k) out[k] = a[k] / (1.0f + expLane(-gate[k]));
}

#if defined(__clang__)
#define VANTLE_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,fma")))
#else  // GCC would keep to 256-bit vectors
#define VANTLE_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,fma,prefer-vector-width=512")))
#endif
#define VANTLE_AVX2 __attribute__((target("avx2,fma")))

// The three copies of `name`Loop.
#define VANTLE_VARIANTS(result, name, parameters, arguments)                                   \
  VANTLE_AVX512 result name##Avx512 parameters { return name##Loop arguments; }              \
  VANTLE_AVX2 result name##Avx2 parameters { return name##Loop arguments; }                  \
  result name##Baseline parameters { return name##Loop arguments; }

VANTLE_VARIANTS(float, shiftedExp, (const float* x, float shift, float* out, int64_t n), (x, shift, out, n))
VANTLE_VARIANTS(void, exp, (const float* x, float* out, int64_t n), (x, out, n))
VANTLE_VARIANTS(void, sigmoid, (const float* x, float* out, int64_t n), (x, out, n))
VANTLE_VARIANTS(void, silu, (const float* x, float* out, int64_t n), (x, out, n))
VANTLE_VARIANTS(void, gated, (const float* a, const float* gate, float* out, int64_t n), (a, gate, out, n))

Lanes detectLanes() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw"))
    return Lanes::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Lanes::avx2;
  return Lanes::baseline;
}

std::atomic<Lanes>& chosen() {
  static std::atomic<Lanes> lanes{widestLanes()};
  return lanes;
}

// Relaxed order is enough, since the value selects code and publishes no other data.
#define VANTLE_DISPATCH(name, arguments)                                   \
  switch (chosen().load(std::memory_order_relaxed)) {                     \
    case Lanes::avx512: return name##Avx512 arguments;                    \
    case Lanes::avx2: return name##Avx2 arguments;                        \
    case Lanes::baseline: break;                                          \
  }                                                                       \
  return name##Baseline arguments;

}  // namespace

float shiftedExp(const float* x, float shift, float* out, int64_t n) { VANTLE_DISPATCH(shiftedExp, (x, shift, out, n)) }
void exp(const float* x, float* out, int64_t n) { VANTLE_DISPATCH(exp, (x, out, n)) }
void sigmoid(const float* x, float* out, int64_t n) { VANTLE_DISPATCH(sigmoid, (x, out, n)) }
void silu(const float* x, float* out, int64_t n) { VANTLE_DISPATCH(silu, (x, out, n)) }
void gated(const float* a, const float* gate, float* out, int64_t n) { VANTLE_DISPATCH(gated, (a, gate, out, n)) }

Lanes widestLanes() {
  static const Lanes widest = detectLanes();
  return widest;
}

// std::min relies on Lanes being declared from narrowest to widest.
void useLanes(Lanes lanes) { chosen().store(std::min(lanes, widestLanes()), std::memory_order_relaxed); }

}  // namespace coreml::mil::vmath
