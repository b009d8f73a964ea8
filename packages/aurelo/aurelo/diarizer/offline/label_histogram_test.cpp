/*
 * Runs label lists through counting and formatting together, comparing only the final text; the
 * cases cover no labels, repeats, negative labels, and 10 sorting numerically after -1.
 */
#include "aurelo/diarizer/offline/label_histogram.h"

#include <gtest/gtest.h>

#include <vector>

namespace aurelo {
namespace {

TEST(LabelHistogram, CountsEachLabelAndWritesThemInLabelOrder) {
  const struct {
    std::vector<int64_t> labels;
    std::string text;
  } rows[] = {
      {{}, "[]"},
      {{4}, "[4: 1]"},
      {{2, 0, 2, 1, 2}, "[0: 1, 1: 1, 2: 3]"},
      {{-1, 10, -1}, "[-1: 2, 10: 1]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(histogramText(labelCounts(row.labels)), row.text);
  }
}

}  // namespace
}  // namespace aurelo
