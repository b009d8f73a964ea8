/*
 * Compares every copy the processor can run with references computed in double precision. Each
 * test walks runnableLanes, selects a copy with useLanes and feeds it edge values and random ones,
 * or a sine wave for the shifted sum. expectCloseToExp judges single exponentials by the kind of
 * result expected, while the sum and the curves have relative bounds of their own. The selection
 * is shared by the whole process, so the fixture puts it back after each test.
 */
#include "coreml/mil/vector_math.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace coreml::mil::vmath {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every copy the processor can run, each test restoring the widest.
std::vector<Lanes> runnableLanes() {
  std::vector<Lanes> all{Lanes::baseline};
  if (widestLanes() >= Lanes::avx2) all.push_back(Lanes::avx2);
  if (widestLanes() >= Lanes::avx512) all.push_back(Lanes::avx512);
  return all;
}

std::string nameOf(Lanes l) { return l == Lanes::baseline ? "baseline" : l == Lanes::avx2 ? "AVX2" : "AVX-512"; }

class VectorMath : public ::testing::Test {
 protected:
  void TearDown() override { useLanes(widestLanes()); }
};

// Edge values, then a dense sweep over the whole range where exp is neither
// zero nor infinite, an odd count so every copy runs its tail as well.
std::vector<float> inputs() {
  // The pairs straddle changes of behaviour: 88.72 and 88.73 the overflow, -87.3 and -87.4 the
  // smallest normal result, -103 and -104 the step to zero, and 0.3466 lies next to ln 2 / 2,
  // where n changes. With the random values there are 100028 inputs, which leaves 12 over from 16
  // lanes and 4 over from 8.
  std::vector<float> x{0.0f,   -0.0f,   1.0f,     -1.0f,   0.5f,    1e-8f,   -1e-8f,  10.0f,   -10.0f, 88.72f,
                       88.73f, 89.0f,   1000.0f, -87.3f,  -87.4f,  -100.0f, -103.0f, -104.0f, -110.0f, -1000.0f,
                       kInf,   -kInf,   kNaN,     0.3466f, -0.3466f};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> range(-106.0f, 90.0f);
  for (int k = 0; k < 100003; ++k) x.push_back(range(random));
  return x;
}

// Within `ulps` units in the last place for normal results; for results in
// the subnormal range within two of its steps.
void expectCloseToExp(float got, double x, int ulps, const std::string& where) {
  const double want = std::exp(x);
  const float wantFloat = static_cast<float>(want);
  if (std::isnan(x)) {
    EXPECT_TRUE(std::isnan(got)) << where;
  } else if (std::isinf(wantFloat) || wantFloat == 0.0f) {
    EXPECT_EQ(got, wantFloat) << where << " x=" << x;
  } else if (wantFloat < std::numeric_limits<float>::min()) {
    // A relative bound would shrink below the fixed spacing of subnormal floats, so this one is
    // absolute.
    EXPECT_NEAR(got, want, 2 * std::numeric_limits<float>::denorm_min()) << where << " x=" << x;
  } else {
    // The bound scales with the value and not with its exponent: for ulps = 2 it is two steps at
    // 1.0 and almost four just below 2.0.
    EXPECT_NEAR(got, want, ulps * std::abs(want) * std::numeric_limits<float>::epsilon()) << where << " x=" << x;
  }
}

TEST_F(VectorMath, ExpMatchesTheLibraryAcrossItsRangeInEveryCopy) {
  const std::vector<float> x = inputs();
  for (Lanes l : runnableLanes()) {
    useLanes(l);
    std::vector<float> out(x.size());
    exp(x.data(), out.data(), static_cast<int64_t>(x.size()));
    for (size_t k = 0; k < x.size(); ++k) expectCloseToExp(out[k], x[k], 2, nameOf(l));
  }
}

TEST_F(VectorMath, ShiftedExpWritesEveryTermAndReturnsTheirSum) {
  for (Lanes l : runnableLanes()) {
    useLanes(l);
    // The lengths cover less than one vector, exactly 16 lanes, one element over, and longer runs
    // with a tail.
    for (int n : {1, 7, 16, 17, 188, 1001}) {
      std::vector<float> x(static_cast<size_t>(n)), out(x.size());
      // x stays within [-12, 12], so after the shift no exponent is above 0 and no term above 1.
      for (int k = 0; k < n; ++k) x[size_t(k)] = std::sin(0.37f * k) * 12.0f;
      const float shift = 12.0f;
      const float sum = shiftedExp(x.data(), shift, out.data(), n);
      double want = 0;
      for (int k = 0; k < n; ++k) {
        const float shifted = x[size_t(k)] - shift;  // as the caller would have it
        expectCloseToExp(out[size_t(k)], shifted, 2, nameOf(l) + " n=" + std::to_string(n));
        want += std::exp(double(shifted));
      }
      EXPECT_NEAR(sum, want, 1e-5 * want) << nameOf(l) << " n=" << n;
    }
  }
}

TEST_F(VectorMath, TheCurvesBuiltOnExpMatchADoubleReference) {
  std::vector<float> x = inputs(), gate(x.size());
  // 7919 shares no factor with the 100028 inputs, so this is a permutation: each input also serves
  // once as a gate, paired with an unrelated x.
  for (size_t k = 0; k < x.size(); ++k) gate[k] = x[(k * 7919) % x.size()];
  const auto n = static_cast<int64_t>(x.size());
  for (Lanes l : runnableLanes()) {
    useLanes(l);
    std::vector<float> s(x.size()), u(x.size()), g(x.size()), inPlace = x;
    sigmoid(x.data(), s.data(), n);
    silu(x.data(), u.data(), n);
    gated(x.data(), gate.data(), g.data(), n);
    silu(inPlace.data(), inPlace.data(), n);
    for (size_t k = 0; k < x.size(); ++k) {
      const double v = x[k];
      const std::string where = nameOf(l) + " x=" + std::to_string(v);
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(s[k]) && std::isnan(u[k])) << where;
        continue;
      }
      const double sig = 1.0 / (1.0 + std::exp(-v));
      // The absolute 1e-30 covers results lost to overflow of the inner exponential: at x = -100
      // the loop gives 0 where the reference is about 4e-44.
      EXPECT_NEAR(s[k], sig, 5e-7 * sig + 1e-30) << where;
      if (std::isfinite(v)) {
        EXPECT_NEAR(u[k], v * sig, 5e-7 * std::abs(v * sig) + 1e-30) << where;
      } else if (v > 0) {
        EXPECT_EQ(u[k], kInf) << where;
      } else {
        EXPECT_TRUE(std::isnan(u[k])) << where;  // -inf · 0, as the scalar form gives
      }
      // NaN compares unequal to itself, so the in-place result is compared only where there is a
      // number.
      if (!std::isnan(u[k])) {
        EXPECT_EQ(inPlace[k], u[k]) << where;
      }
      if (std::isfinite(v) && !std::isnan(gate[k])) {
        const double want = v / (1.0 + std::exp(-double(gate[k])));
        EXPECT_NEAR(g[k], want, 5e-7 * std::abs(want) + 1e-30) << where << " gate=" << gate[k];
      }
    }
  }
}

}  // namespace
}  // namespace coreml::mil::vmath
