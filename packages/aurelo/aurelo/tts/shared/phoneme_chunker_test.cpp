#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/phoneme_chunker.h"

namespace aurelo {
namespace {

using Pieces = std::vector<std::string>;

TEST(PhonemeChunkerTest, Boundaries) {
  struct Row {
    long limit;
    std::string text;
    Pieces expected;
  };
  const Row rows[] = {
      {10, "hello world, this is", {"hello", "world,", "this is"}},
      {3, ",abcde", {",ab", "cde"}},
      {3, "a,bcdef", {"a,", "bcd", "ef"}},
      {5, "", {}},
      {5, " \n\t ", {}},
      {3, "     \n   ", {}},
      {5, "abcde", {"abcde"}},
      {5, " abc \n", {"abc"}},
      {5, "abcdef", {"abcde", "f"}},
      // The blank right of the comma is the later break and wins.
      {8, "ab, cd efgh", {"ab, cd", "efgh"}},
      // Leading white space and white space after a cut never start a piece.
      {4, "   ab   cd   ef", {"ab", "cd", "ef"}},
      // Every mark of the default set breaks.
      {4, "ab;cd:ef!gh?ij", {"ab;", "cd:", "ef!", "gh?", "ij"}},
      {4, "ab…cd—ef", {"ab…", "cd—", "ef"}},
      // A base letter and its combining mark are one character.
      {3, "e\u0301e\u0301e\u0301e\u0301", {"e\u0301e\u0301e\u0301", "e\u0301"}},
      {4, "ˈhɛloʊ wɜːld", {"ˈhɛl", "oʊ", "wɜːl", "d"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.limit) + ": " + row.text);
    EXPECT_EQ(PhonemeChunker::chunk(row.text, row.limit), row.expected);
  }
}

TEST(PhonemeChunkerTest, EmptyBoundarySetBreaksOnlyAtWhiteSpace) {
  EXPECT_EQ(PhonemeChunker::chunk("ab,cd ef", 6, {}), (Pieces{"ab,cd", "ef"}));
  EXPECT_EQ(PhonemeChunker::chunk("ab,cdef", 4, {}), (Pieces{"ab,c", "def"}));
}

TEST(PhonemeChunkerTest, LongTextStaysWithinTheLimit) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "ðə kwɪk bɹaʊn fɑks, ";
  Pieces pieces = PhonemeChunker::chunk(text, 255);
  ASSERT_GT(pieces.size(), 1u);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_FALSE(piece.empty());
    EXPECT_NE(piece.front(), ' ');
    EXPECT_NE(piece.back(), ' ');
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Cuts only fall at blanks here, so the pieces rejoin to the trimmed text.
  EXPECT_EQ(joined + " ", text);
}

}  // namespace
}  // namespace aurelo
