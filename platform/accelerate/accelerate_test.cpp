/*
 * Checks the transform and vector routines against results worked out independently. For the
 * transform, random input goes through both a planned setup and a direct double-precision sum, and
 * the two spectra must agree bin by bin. The vector routines get tiny inputs whose answers can be
 * done by hand.
 */
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "accelerate/dft.h"
#include "accelerate/vector.h"

namespace {

std::vector<std::complex<double>> referenceDFT(const std::vector<float>& re, const std::vector<float>& im) {
  const size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (size_t t = 0; t < n; ++t) {
      // Reducing k * t modulo n keeps the angle within one turn, so precision holds at large
      // products: for n = 8, k = 3, t = 5, 15 becomes 7 and the angle is -2π·7/8.
      const double angle = -2.0 * M_PI * static_cast<double>(k * t % n) / static_cast<double>(n);
      sum += std::complex<double>(re[t], im[t]) * std::polar(1.0, angle);
    }
    out[k] = sum;
  }
  return out;
}

TEST(DFTSetupTest, MatchesDoublePrecisionReferenceForSeveralLengths) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  // Covers the one-point case, powers of two, a mixed length and an odd one; for 511 the half
  // spectrum has 511 / 2 + 1 = 256 bins.
  for (long n : {1L, 2L, 8L, 400L, 512L, 511L}) {
    SCOPED_TRACE(n);
    auto setup = accelerate::DFTSetup::make(n);
    ASSERT_NE(setup, nullptr);
    std::vector<float> re(n), im(n), outRe(n), outIm(n), halfRe(n / 2 + 1), halfIm(n / 2 + 1);
    for (long i = 0; i < n; ++i) re[i] = dist(rng), im[i] = dist(rng);
    setup->forward(re.data(), im.data(), outRe.data(), outIm.data());
    auto expected = referenceDFT(re, im);
    for (long k = 0; k < n; ++k) {
      EXPECT_NEAR(outRe[k], expected[k].real(), 1e-3);
      EXPECT_NEAR(outIm[k], expected[k].imag(), 1e-3);
    }
    std::vector<float> zeros(n, 0.0f);
    auto realExpected = referenceDFT(re, zeros);
    // Runs on the setup that forward() has just used, with the same `re`, so the reference needs
    // zero imaginary parts.
    setup->forwardReal(re.data(), halfRe.data(), halfIm.data());
    for (long k = 0; k <= n / 2; ++k) {
      EXPECT_NEAR(halfRe[k], realExpected[k].real(), 1e-3);
      EXPECT_NEAR(halfIm[k], realExpected[k].imag(), 1e-3);
    }
  }
}

TEST(DFTSetupTest, RefusesLengthsThatCannotBePlanned) {
  EXPECT_EQ(accelerate::DFTSetup::make(0), nullptr);
  EXPECT_EQ(accelerate::DFTSetup::make(-4), nullptr);
}

TEST(VectorTest, ElementwiseOperationsAndMatrixVector) {
  const std::vector<float> a{1, -2, 3}, b{4, 5, -6};
  std::vector<float> out(3);
  accelerate::vmul(a.data(), b.data(), out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{4, -10, -18}));
  accelerate::vadd(a.data(), b.data(), out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{5, 3, -3}));
  accelerate::vsq(a.data(), out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{1, 4, 9}));
  // Scales a, then adds b: -0.5·1 + 4 = 3.5, -0.5·(-2) + 5 = 6, -0.5·3 - 6 = -7.5, all exact in
  // float.
  accelerate::vsma(a.data(), -0.5f, b.data(), out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{3.5f, 6, -7.5f}));
  // The element -2 lies below the 0.5 floor, so its result is log(0.5) rather than NaN.
  accelerate::vlogClamped(a.data(), 0.5f, out.data(), 3);
  EXPECT_FLOAT_EQ(out[1], std::log(0.5f));
  accelerate::vlogAdd(a.data(), 1.0f, out.data(), 1);
  EXPECT_FLOAT_EQ(out[0], std::log(2.0f));

  const std::vector<float> m{1, 2, 3, 4, 5, 6};  // 2 x 3
  std::vector<float> y(2);
  // Row by row: 1 - 4 + 9 = 6 and 4 - 10 + 18 = 12.
  accelerate::matrixVector(m.data(), 2, 3, a.data(), y.data());
  EXPECT_EQ(y, (std::vector<float>{6, 12}));
}

}  // namespace
