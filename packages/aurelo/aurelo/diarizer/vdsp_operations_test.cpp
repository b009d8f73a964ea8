#include "aurelo/diarizer/vdsp_operations.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(VDSPOperations, L2Normalize) {
  struct Row {
    const char* name;
    std::vector<float> input, expected;
  };
  const Row rows[] = {
      {"empty", {}, {}},
      {"zero stays zero", {0, 0, 0}, {0, 0, 0}},
      {"3-4-5", {3, 4}, {0.6f, 0.8f}},
      {"negative", {0, -2}, {0, -1}},
      // The length is taken as at least 1e-12.
      {"below the floor", {1e-13f, 0}, {0.1f, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> result = VDSPOperations::l2Normalize(row.input);
    ASSERT_EQ(result.size(), row.expected.size());
    for (size_t i = 0; i < result.size(); ++i) EXPECT_NEAR(result[i], row.expected[i], 1e-6);
  }
}

TEST(VDSPOperations, L2NormalizeMultipliesByTheReciprocalOfTheNorm) {
  // Dividing by the norm and multiplying by its reciprocal differ in the
  // last bit for some values; callers compare against the multiplied form.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-3, 3);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<float> v(7);
    for (float& x : v) x = dist(rng);
    float sum = 0;
    for (float x : v) sum += x * x;
    const float scale = 1.0f / std::sqrt(sum);
    const auto result = VDSPOperations::l2Normalize(v);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(result[i], v[i] * scale);
  }
}

TEST(VDSPOperations, LogSumExpMatchesDoublePrecision) {
  EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
  EXPECT_NEAR(VDSPOperations::logSumExp({0, 0}), std::log(2.0), 1e-7);
  // Large values would overflow a plain sum of exponentials.
  EXPECT_NEAR(VDSPOperations::logSumExp({1000, 1000}), 1000 + std::log(2.0), 1e-4);
  EXPECT_NEAR(VDSPOperations::logSumExp({-1000, 3}), 3, 1e-6);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-20, 20);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<float> v(9);
    for (float& x : v) x = dist(rng);
    double reference = 0;
    for (float x : v) reference += std::exp(double(x));
    EXPECT_NEAR(VDSPOperations::logSumExp(v), std::log(reference), 1e-5);
  }
}

}  // namespace
}  // namespace aurelo
