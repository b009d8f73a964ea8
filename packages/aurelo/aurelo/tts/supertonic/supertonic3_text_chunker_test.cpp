/*
 * Checks the chunker from two sides. A table pins the exact chunks for the packing rules at small
 * limits, while longer texts in several scripts are tested by properties instead: the chunks fit
 * the encoder and no visible character is lost. A last case feeds in broken UTF-8 to show that
 * cutting works on repaired text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/supertonic/supertonic3_text_chunker.h"
#include "aurelo/tts/supertonic/supertonic3_unicode_processor.h"
#include "aurelo/tts/shared/tts_text_support.h"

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
  // Longer than the limit of 70 used with it, yet only 100 code points once tagged and closed with
  // a full stop. It therefore shows that maxLen alone never cuts a word.
  const std::string word90(90, 'x');
  // Has no white space, ASCII sentence mark or ASCII comma, so no packing level finds a boundary.
  // It stays whole at a limit of 10 because it still fits the encoder.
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
      {"thousands kept in long sentence", "Got 1,000, then more and more and more", 12,
       {"Got 1,000", "then more", "and more and", "more"}},
      {"comma after a digit still cuts", "Got 10, then more and more", 12, {"Got 10", "then more", "and more"}},
      {"thousands kept when fitting", "We paid 1,000.", 20, {"We paid 1,000."}},
      {"long word stays whole", "a " + word90 + " b", 70, {"a", word90, "b"}},
      {"short japanese without spaces stays whole", japanese, 10, {japanese}},
      {"emoji with skin tone counts once", "\U0001F44B\U0001F3FD\U0001F44B\U0001F3FD ab", 5,
       {"\U0001F44B\U0001F3FD\U0001F44B\U0001F3FD ab"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows are tagged "en" whatever their script. The language affects only the encoder fit, and
    // these texts are short enough not to be cut by it.
    EXPECT_EQ(Supertonic3TextChunker::chunk(row.text, row.maxLen, "en"), row.expected);
  }
}

// Removes white space so that text can be compared before and after chunking, since the chunker
// trims its chunks and drops the space at a cut.
std::string withoutWhitespace(const std::string& text) {
  std::string out;
  for (const std::string& character : ttstext::characters(text))
    if (!ttstext::isWhitespace(character)) out += character;
  return out;
}

// Texts the encoder's 128 code points would cut: every chunk must fit once
// normalised and tagged, and together they keep every character.
TEST(Supertonic3TextChunkerTest, EveryChunkFitsTheEncoder) {
  std::string japanese, korean, longWord, hindi, syllables;
  // At 57 graphemes this just meets the limit used for Korean, so only the encoder pass can split
  // it. Ten slots go to tags and full stop, leaving room for 39 syllables (117 + 10 = 127); the
  // other 18 form a second chunk.
  for (int i = 0; i < 57; ++i) syllables += "\ud55c";  // three jamo each: 171 code points
  // Thirteen characters twelve times make 156 without a space, so the cuts have to fall between
  // characters.
  for (int i = 0; i < 12; ++i) japanese += "\u4eca\u65e5\u306f\u3068\u3066\u3082\u826f\u3044\u5929\u6c17\u3067\u3059\u306d";
  for (int i = 0; i < 20; ++i) korean += "\uc548\ub155\ud558\uc138\uc694 \ubc18\uac11\uc2b5\ub2c8\ub2e4 ";
  // The 300-letter word exceeds both limits and must be cut inside, while the single letters
  // around it check that its neighbours survive in order.
  longWord = "a " + std::string(300, 'x') + " b";
  for (int i = 0; i < 15; ++i) hindi += "\u0928\u092e\u0938\u094d\u0924\u0947 ";
  const struct {
    std::string name, text, language;
  } rows[] = {
      {"space-less japanese", japanese + "\u3002", "ja"},
      {"korean words", korean, "ko"},
      {"word over the limit", longWord, "en"},
      {"hindi", hindi, "hi"},
      {"57 korean syllables", syllables, "ko"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int limit = row.language == "ja" || row.language == "ko" ? 57 : 70;
    const auto chunks = Supertonic3TextChunker::chunk(row.text, limit, row.language);
    // Without this, an empty result would skip the loop and leave the length check untested.
    ASSERT_FALSE(chunks.empty());
    std::string joined;
    for (const std::string& chunk : chunks) {
      EXPECT_LE(Supertonic3UnicodeProcessor::encodedLength(chunk, row.language), 128) << chunk;
      joined += chunk;
    }
    // This equality relies on the texts having no commas, because the chunker drops a comma at
    // which it cuts.
    EXPECT_EQ(withoutWhitespace(joined), withoutWhitespace(row.text));
  }
}

TEST(Supertonic3TextChunkerTest, RepairsInvalidUTF8First) {
  // A lone continuation byte and a cut-off sequence inside an over-long
  // sentence: offsets must come from the repaired text.
  std::string text = "Start \x80 then, more words \xE3\x81 here. And" + std::string(80, 'y') + " end.";
  const auto chunks = Supertonic3TextChunker::chunk(text, 20, "en");
  ASSERT_FALSE(chunks.empty());
  // The first sentence is over 20 characters, so it is split at its comma. The first part has 12
  // characters and the next at least 18, too many to join, which leaves the first alone with its
  // replacement character.
  EXPECT_EQ(chunks.front(), "Start \uFFFD then");
}

}  // namespace
}  // namespace aurelo
