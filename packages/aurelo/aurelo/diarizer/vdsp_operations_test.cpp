#include "aurelo/diarizer/vdsp_operations.h"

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

}  // namespace
}  // namespace aurelo
