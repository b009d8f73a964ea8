#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"

namespace aurelo {
namespace {

using Chunks = std::vector<std::string>;

TEST(Supertonic3TextChunkerTest, Chunks) {
  struct Row {
    std::string name;
    std::string text;
    int maxLen;
    Chunks expected;
  };
  const std::string word90(90, 'x');
  const std::string japanese = "今日はとても良い天気です。明日も晴れるでしょう。散歩に行きましょう。";
  const Row rows[] = {
      {"empty", "", 70, {}},
      {"only whitespace", " \t\n \n\t ", 70, {}},
      {"fits at its length", "Hello world.", 12, {"Hello world."}},
      {"fits with room", "  Hello world.\n", 70, {"Hello world."}},
      {"paragraphs never join", "One.\n\nTwo.", 70, {"One.", "Two."}},
      {"blank line with spaces and many newlines", "One.\n  \t\n\n\nTwo.", 70, {"One.", "Two."}},
      {"single newline keeps paragraph", "One\ntwo  three", 70, {"One\ntwo  three"}},
      {"exactly the limit", "aaaa bbbb.", 10, {"aaaa bbbb."}},
      {"one over the limit", "aaaa bbbbb.", 10, {"aaaa", "bbbbb."}},
      {"abbreviation keeps sentence", "Dr. Smith went home. It was late.", 20,
       {"Dr. Smith went home.", "It was late."}},
      {"lower-case abbreviation ends sentence", "dr. smith went home.", 12, {"dr.", "smith went", "home."}},
      {"sentences packed greedily", "Aa. Bb. Cc. Dd.", 8, {"Aa. Bb.", "Cc. Dd."}},
      {"mark without space is no boundary", "Pi is 3.14159 ok", 10, {"Pi is", "3.14159 ok"}},
      {"U.S. followed by space is a boundary", "The U.S. is big.", 10, {"The U.S.", "is big."}},
      {"commas cut and dropped", "aaaa, bbbb, cccc, dddd ee", 10, {"aaaa, bbbb", "cccc", "dddd ee"}},
      {"thousands split in long sentence", "Got 1,000, then more and more and more", 12,
       {"Got 1, 000", "then more", "and more and", "more"}},
      {"thousands kept when fitting", "We paid 1,000.", 20, {"We paid 1,000."}},
      {"long word stays whole", "a " + word90 + " b", 70, {"a", word90, "b"}},
      {"japanese without spaces is one chunk", japanese, 10, {japanese}},
      {"emoji with skin tone counts once", "\U0001F44B\U0001F3FD\U0001F44B\U0001F3FD ab", 5,
       {"\U0001F44B\U0001F3FD\U0001F44B\U0001F3FD ab"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Supertonic3TextChunker::chunk(row.text, row.maxLen), row.expected);
  }
}

}  // namespace
}  // namespace aurelo
