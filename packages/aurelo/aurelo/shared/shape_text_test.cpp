/*
 * Compares the text exactly for empty, single, ordinary, negative, zero and largest dimensions;
 * the last would expose any narrowing of int64_t.
 */
#include "aurelo/shared/shape_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace aurelo {
namespace {

TEST(ShapeText, WritesEveryDimensionInBracketsSeparatedByCommas) {
  const struct {
    std::vector<int64_t> shape;
    std::string text;
  } rows[] = {
      {{}, "[]"},
      {{7}, "[7]"},
      {{1, 3, 80}, "[1, 3, 80]"},
      {{1, -1, 0}, "[1, -1, 0]"},
      {{std::numeric_limits<int64_t>::max()}, "[9223372036854775807]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(shapeText(row.shape), row.text);
  }
}

}  // namespace
}  // namespace aurelo
