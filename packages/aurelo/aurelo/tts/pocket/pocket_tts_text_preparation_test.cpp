#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/pocket/pocket_tts_synthesizer.h"
#include "aurelo/tts/pocket/sentence_piece_model_test_util.h"

namespace aurelo {
namespace {

using Chunk = PocketTtsSynthesizer::TextChunk;
using Strings = std::vector<std::string>;

// Every printable ASCII character, the combining acute accent and the space
// marker are pieces of their own, so a text costs its scalars plus one (the
// leading marker).
SentencePieceTokenizer characterTokenizer() {
  std::vector<std::pair<std::string, float>> pieces = {{"\u2581", -1}, {"\u0301", -1}};
  for (char c = 33; c < 127; ++c) pieces.push_back({std::string(1, c), -1});
  return SentencePieceTokenizer(testing::modelBytes(pieces));
}

TEST(PocketTtsTextTest, TokenCountIsLengthPlusMarker) {
  auto tokenizer = characterTokenizer();
  EXPECT_EQ(PocketTtsSynthesizer::tokenCount("", tokenizer), 0);
  EXPECT_EQ(PocketTtsSynthesizer::tokenCount("ab c", tokenizer), 5);
}

TEST(PocketTtsTextTest, SplitSentences) {
  struct Row {
    const char* text;
    PocketTtsLanguage language;
    Strings expected;
  };
  const std::vector<Row> rows = {
      {"Dr. Smith arrived. He sat.", PocketTtsLanguage::english, {"Dr. Smith arrived.", "He sat."}},
      {"J. Smith left.", PocketTtsLanguage::english, {"J. Smith left."}},
      {"It costs 3.50 now. Bye.", PocketTtsLanguage::english, {"It costs 3.50 now.", "Bye."}},
      {"Wait!? Yes.", PocketTtsLanguage::english, {"Wait!", "?", "Yes."}},
      {"M. Dupont parle. Oui.", PocketTtsLanguage::french24L, {"M. Dupont parle.", "Oui."}},
      {"Mme. Roux. Non.", PocketTtsLanguage::french24L, {"Mme. Roux.", "Non."}},
      {"Mme. Roux.", PocketTtsLanguage::english, {"Mme.", "Roux."}},
      {"M. Weber kam.", PocketTtsLanguage::german, {"M. Weber kam."}},
      {"Nr. 5 kam.", PocketTtsLanguage::german, {"Nr.", "5 kam."}},
      {"  ETC. and more  ", PocketTtsLanguage::english, {"ETC. and more"}},
      {"  ", PocketTtsLanguage::english, {}},
      {". .", PocketTtsLanguage::english, {".", "."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(PocketTtsSynthesizer::splitSentences(row.text, row.language), row.expected);
  }
}

TEST(PocketTtsTextTest, SplitAtClauseBoundaries) {
  struct Row {
    const char* text;
    Strings expected;
  };
  const std::vector<Row> rows = {
      {"1,000 apples, pears", {"1,000 apples,", "pears"}},
      {"a; b: c,", {"a;", "b:", "c,"}},
      {",x", {",", "x"}},
      {"  ", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(PocketTtsSynthesizer::splitAtClauseBoundaries(row.text), row.expected);
  }
}

// The room a chunk's spoken text has beside the voice, in tokens. With the
// character tokenizer a lone word of n characters that opens its sentence
// is spoken as eight spaces, the word and a full stop: n + 10 tokens.
std::optional<PocketTtsSynthesizer::VoiceRoom> room(std::optional<int> tokens) {
  if (!tokens) return std::nullopt;
  return PocketTtsSynthesizer::VoiceRoom{.tokens = *tokens, .language = PocketTtsLanguage::english};
}

TEST(PocketTtsTextTest, SplitAtWordBoundaries) {
  auto tokenizer = characterTokenizer();
  const std::optional<int> none;
  struct Row {
    const char* text;
    int budget;
    std::optional<int> room;
    Strings expected;
  };
  const std::vector<Row> rows = {
      // "aaaa bbbb" costs 10; the lone "cccc" takes "bbbb" from the piece before.
      {"aaaa bbbb cccc", 10, none, {"aaaa", "bbbb cccc"}},
      {"aa bb cc dd", 6, none, {"aa bb", "cc dd"}},
      // A word over the budget is a piece of its own, whole.
      {"abcdefghij", 3, none, {"abcdefghij"}},
      {"abcdefghij  x", 3, none, {"abcdefghij", "x"}},  // one word before: no move
      {"aa bbbbbbb cc dd", 6, none, {"aa", "bbbbbbb", "cc dd"}},
      // Whole too while its chunk fits beside the voice (10 + 10 tokens).
      {"abcdefghij", 3, 20, {"abcdefghij"}},
      {"aa bbbbbbb cc dd", 6, 17, {"aa", "bbbbbbb", "cc dd"}},
      // Where it does not, it is cut into parts of its own; the next word
      // starts a piece afresh.
      {"abcdefghij", 3, 19, {"ab", "cd", "ef", "gh", "ij"}},
      {"abcdefghij  x", 3, 19, {"ab", "cd", "ef", "gh", "ij", "x"}},  // a part before: no move
      {"aa bbbbbbb cc dd", 6, 16, {"aa", "bbbbb", "bb", "cc dd"}},
      // One character over the budget stays whole, and is lent no word.
      {"aa bb a\u0301\u0301\u0301\u0301\u0301\u0301", 6, 0, {"aa bb", "a\u0301\u0301\u0301\u0301\u0301\u0301"}},
      // A long word kept whole is lent a word only while it still fits
      // beside the voice ("bb cccccccccc" opening a sentence: 23 tokens).
      {"aa bb cccccccccc", 6, none, {"aa", "bb cccccccccc"}},
      {"aa bb cccccccccc", 6, 23, {"aa", "bb cccccccccc"}},
      {"aa bb cccccccccc", 6, 22, {"aa bb", "cccccccccc"}},
      {"abc", 4, none, {"abc"}},  // one word within the budget: the text itself
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " room " + (row.room ? std::to_string(*row.room) : "none"));
    EXPECT_EQ(PocketTtsSynthesizer::splitAtWordBoundaries(row.text, tokenizer, row.budget, room(row.room)),
              row.expected);
  }
}

TEST(PocketTtsTextTest, SplitOversizedWordCutsBetweenCharactersIntoPartsThatFit) {
  auto tokenizer = characterTokenizer();
  const std::string acute = "e\u0301";  // two scalars, one character
  struct Row {
    std::string word;
    int budget;
    Strings expected;
  };
  const std::vector<Row> rows = {
      {"x" + acute + acute + acute, 4, {"x" + acute, acute, acute}},
      {"x" + acute + acute, 2, {"x", acute, acute}},  // a character over the budget alone
      {"abcdefg", 4, {"abc", "def", "g"}},
      {"abcdefg", 8, {"abcdefg"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(PocketTtsSynthesizer::splitOversizedWord(row.word, tokenizer, row.budget), row.expected);
  }
  // A long word: every part fits, no part could take the next character,
  // and the parts put together are the word.
  for (const int length : {1000, 1023, 1024, 1025}) {
    SCOPED_TRACE(length);
    std::string word;
    for (int k = 0; k < length; ++k) word += char('a' + k % 26);
    const Strings parts = PocketTtsSynthesizer::splitOversizedWord(word, tokenizer, 50);
    std::string whole;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_LE(PocketTtsSynthesizer::tokenCount(parts[i], tokenizer), 50);
      if (i + 1 < parts.size()) {
        EXPECT_EQ(parts[i].size(), 49u);
      }
      whole += parts[i];
    }
    EXPECT_EQ(whole, word);
  }
}

TEST(PocketTtsTextTest, SplitOversizedSentence) {
  auto tokenizer = characterTokenizer();
  EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence("abcdefghijkl", tokenizer, 5), Strings{"abcdefghijkl"});
  EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence("abcdefghijkl", tokenizer, 5, room(22)),
            Strings{"abcdefghijkl"});
  EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence("abcdefghijkl", tokenizer, 5, room(21)),
            (Strings{"abcd", "efgh", "ijkl"}));
  EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence("aaaa, bbbb, cccc.", tokenizer, 12),
            (Strings{"aaaa, bbbb,", "cccc."}));
  // A clause over the budget is cut at word gaps, then the next clause starts afresh.
  EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence("ab cd ef gh, ij.", tokenizer, 7),
            (Strings{"ab cd", "ef gh,", "ij."}));
  EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence(",", tokenizer, 0), Strings{","});
}

TEST(PocketTtsTextTest, ChunkTextWithMetadata) {
  auto tokenizer = characterTokenizer();
  struct Row {
    const char* text;
    int budget;
    PocketTtsLanguage language;
    std::vector<Chunk> expected;
    std::optional<int> room = std::nullopt;
  };
  const std::vector<Row> rows = {
      {"  \u201CHi.\u201D He said. \u2018x\u2019 \n", 50, PocketTtsLanguage::english,
       {{"\"Hi.\" He said. 'x'", false}}},
      {"\u00ABoui\u00BB\u00A0non\u202Fsi", 50, PocketTtsLanguage::french24L, {{"\"oui\" non si", false}}},
      {"\u00ABoui\u00BB", 50, PocketTtsLanguage::english, {{"\u00ABoui\u00BB", false}}},
      {"   ", 50, PocketTtsLanguage::english, {{"", false}}},
      {"aa. bb. cccccccccccc.", 10, PocketTtsLanguage::english, {{"aa. bb.", false}, {"cccccccccccc.", false}}},
      {"aa. bb. cccccccccccc.", 10, PocketTtsLanguage::english, {{"aa. bb.", false}, {"cccccccccccc.", false}}, 22},
      {"aa. bb. cccccccccccc.", 10, PocketTtsLanguage::english,
       {{"aa. bb.", false}, {"ccccccccc", false}, {"ccc.", true}}, 21},
      {"aaaa, bbbb, cccc. dd.", 7, PocketTtsLanguage::english,
       {{"aaaa,", false}, {"bbbb,", true}, {"cccc.", true}, {"dd.", false}}},
      // Mid-sentence pieces merge with each other while they fit.
      {"aa, bb, cccccc. d.", 11, PocketTtsLanguage::english,
       {{"aa, bb,", false}, {"cccccc.", true}, {"d.", false}}},
      // A long word between sentences is a chunk of its own; where it could
      // not fit beside the voice, its parts are.
      {"aa. bbbbbbbbbbbb cc. dd.", 6, PocketTtsLanguage::english,
       {{"aa.", false}, {"bbbbbbbbbbbb", false}, {"cc.", true}, {"dd.", false}}},
      {"aa. bbbbbbbbbbbb cc. dd.", 6, PocketTtsLanguage::english,
       {{"aa.", false}, {"bbbbb", false}, {"bbbbb", true}, {"bb", true}, {"cc.", true}, {"dd.", false}}, 21},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " room " + (row.room ? std::to_string(*row.room) : "none"));
    EXPECT_EQ(
        PocketTtsSynthesizer::chunkTextWithMetadata(row.text, tokenizer, row.budget, row.language, room(row.room)),
        row.expected);
  }
}

TEST(PocketTtsTextTest, NormalizeText) {
  const std::string pad(8, ' ');
  struct Row {
    const char* text;
    bool mid;
    PocketTtsLanguage language;
    std::string expected;
    int frames;
  };
  const std::vector<Row> rows = {
      {"hello world,", false, PocketTtsLanguage::english, pad + "Hello world.", 3},
      {"hello world,", true, PocketTtsLanguage::english, "hello world,", 1},
      {"one two three four five six", false, PocketTtsLanguage::english, "One two three four five six.", 1},
      {"one two three four", false, PocketTtsLanguage::english, pad + "One two three four.", 3},
      {"", false, PocketTtsLanguage::english, pad, 3},
      {"  ", true, PocketTtsLanguage::english, "", 1},
      {" a\n\tb  c ;:, ", false, PocketTtsLanguage::english, pad + "A b c.", 3},
      {"Hi!", false, PocketTtsLanguage::english, pad + "Hi!", 3},
      {"\u00E9lan vital", false, PocketTtsLanguage::english, pad + "\u00C9lan vital.", 3},
      {"\u00ABoui\u00BB\u00A0non", false, PocketTtsLanguage::french24L, pad + "\"oui\" non.", 3},
      {"\u201Cx\u201D", false, PocketTtsLanguage::german, pad + "\"x\".", 3},
      {"3 cats", false, PocketTtsLanguage::english, pad + "3 cats.", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto normalized = PocketTtsSynthesizer::normalizeText(row.text, row.mid, row.language);
    EXPECT_EQ(normalized.text, row.expected);
    EXPECT_EQ(normalized.framesAfterEos, row.frames);
  }
}

TEST(PocketTtsTextTest, EstimateMaxFrames) {
  EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(""), 25);
  EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames("word"), 37);
  EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames("a b c d e f g h i  j"), 150);
}

TEST(PocketTtsTextTest, EmbedTokensClampsOutOfRangeIds) {
  constexpr int kRows = PocketTtsConstants::vocabSize;
  std::vector<float> table(static_cast<std::size_t>(kRows) * 1024);
  for (int row = 0; row < kRows; ++row) {
    table[static_cast<std::size_t>(row) * 1024] = static_cast<float>(row);
    table[static_cast<std::size_t>(row) * 1024 + 1023] = static_cast<float>(-row);
  }
  PocketTtsConstantsBundle constants{std::vector<float>(32), std::move(table),
                                     SentencePieceTokenizer(std::vector<std::uint8_t>{}), std::nullopt};
  EXPECT_TRUE(PocketTtsSynthesizer::embedTokens({}, constants).empty());
  auto rows = PocketTtsSynthesizer::embedTokens({7, 4001, -1}, constants);
  ASSERT_EQ(rows.size(), 3u);
  const float expected[] = {7, 4000, 0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(rows[i].size(), 1024u);
    EXPECT_EQ(rows[i][0], expected[i]);
    EXPECT_EQ(rows[i][1023], -expected[i]);
  }
}

TEST(PocketTtsTextTest, StepInputArrays) {
  std::vector<float> latent(32);
  for (int i = 0; i < 32; ++i) latent[i] = static_cast<float>(i) * 0.5f;

  auto sequence = PocketTtsSynthesizer::createSequenceFromLatent(latent);
  EXPECT_EQ(sequence.shape(), (std::vector<int64_t>{1, 1, 32}));
  EXPECT_EQ(sequence.dataType(), coreml::MLMultiArrayDataType::float32);
  EXPECT_EQ(std::memcmp(sequence.dataPointer(), latent.data(), 32 * sizeof(float)), 0);

  auto bos = PocketTtsSynthesizer::createBosEmbedding(latent);
  EXPECT_EQ(bos.shape(), (std::vector<int64_t>{32}));
  EXPECT_EQ(std::memcmp(bos.dataPointer(), latent.data(), 32 * sizeof(float)), 0);

  auto nan = PocketTtsSynthesizer::createNaNSequence();
  EXPECT_EQ(nan.shape(), (std::vector<int64_t>{1, 1, 32}));
  const auto* values = static_cast<const float*>(nan.dataPointer());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(values[i]), 0x7FC00000u);
}

}  // namespace
}  // namespace aurelo
