/*
 * Runs the same inputs through both trimmers and through trimWhitespaceAndNewlines from
 * text_units, which must agree on valid text. The second test covers malformed input, where that
 * function substitutes U+FFFD.
 */
#include "foundation/text_trimming.h"

#include <gtest/gtest.h>

#include "foundation/text_units.h"

namespace foundation {
namespace {

TEST(TextTrimming, TrimsEachCharacterSet) {
  struct Row {
    const char* input;
    const char* whitespace;
    const char* whitespaceAndNewlines;
  };
  // U+2028 and U+0085 are line breaks, so only the wider set removes them.
  const Row rows[] = {
      {"  a b  ", "a b", "a b"},
      {"\t\u00A0a\u3000", "a", "a"},
      {"\n a \n", "\n a \n", "a"},
      {"\u2028a\u0085", "\u2028a\u0085", "a"},
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(trimmingWhitespace(row.input), row.whitespace);
    EXPECT_EQ(trimmingWhitespaceAndNewlines(row.input), row.whitespaceAndNewlines);
    EXPECT_EQ(trimWhitespaceAndNewlines(row.input), row.whitespaceAndNewlines);
  }
}

TEST(TextTrimming, TrimWhitespaceAndNewlinesReadsInvalidBytesAsReplacement) {
  // The literal is split because "\xFFa" would be read as one longer hex escape.
  EXPECT_EQ(trimWhitespaceAndNewlines(" \xFF" "a\n"), "\uFFFDa");
  EXPECT_EQ(trimWhitespaceAndNewlines("\n\xC3"), "\uFFFD");
}

}  // namespace
}  // namespace foundation
