#include "aurelo/asr/shared/sentence_piece_text.h"

#include <gtest/gtest.h>

namespace aurelo {
namespace {

TEST(SentencePieceText, EveryWordBoundaryMarkBecomesOneSpace) {
  const struct {
    std::string_view pieces;
    std::string text;
  } rows[] = {
      {"", ""},
      {"\u2581", " "},
      {"\u2581hello\u2581world", " hello world"},
      {"a\u2581\u2581b\u2581", "a  b "},
      {"no marks at all", "no marks at all"},
      // Part of the mark's bytes, or a neighbour of it, is not the mark.
      {"\xE2\x96", "\xE2\x96"},
      {"\u2582x", "\u2582x"},
      {"\u00e9\u2581\u00e8", "\u00e9 \u00e8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pieces));
    EXPECT_EQ(spacedWordBoundaries(row.pieces), row.text);
  }
}

}  // namespace
}  // namespace aurelo
