/*
 * Checks the tokenizer against small vocabularies: which keys become ids, how pieces join into
 * text, and which files the constructor refuses. A helper writes the document into the test's own
 * temporary folder and builds the tokenizer from that path, so file reading and parsing are
 * exercised too.
 */
#include "aurelo/asr/streaming/tokenizer.h"

#include <gtest/gtest.h>

#include "aurelo/asr/asr_error.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

Tokenizer tokenizerFor(const support::TempHome& home, const std::string& document) {
  const auto path = home.root() / "vocab.json";
  support::writeText(path, document);
  return Tokenizer(path);
}

TEST(Tokenizer, OnlyPlainDecimalKeysBecomeIds) {
  support::TempHome home;
  const auto tokenizer = tokenizerFor(
      home, R"({"7": "a", "+8": "b", "-3": "c", "": "d", "x9": "e", " 10": "f", "99999999999999999999": "g"})");
  // The raw table keeps all seven keys, while only "7", "+8" and "-3" parse as ids. A leading
  // space or a number beyond 64 bits is enough to rule a key out.
  EXPECT_EQ(tokenizer.vocab().size(), 7u);
  EXPECT_EQ(tokenizer.vocabulary().size(), 3u);
  EXPECT_EQ(tokenizer.piece(7), "a");
  EXPECT_EQ(tokenizer.piece(8), "b");
  EXPECT_EQ(tokenizer.rawToken(-3), "c");
  EXPECT_EQ(tokenizer.piece(10), std::nullopt);
  EXPECT_EQ(tokenizer.piece(9), std::nullopt);
}

TEST(Tokenizer, DecodeJoinsPiecesAndTurnsMarksIntoSpaces) {
  support::TempHome home;
  const auto tokenizer = tokenizerFor(
      home, "{\"1\": \"\u2581Hello\", \"2\": \",\", \"3\": \"\u2581world\", \"4\": \"\u2581\", \"5\": \"\u2581the\","
            " \"6\": \"\u2581cat\", \"7\": \"s\", \"8\": \"end\\n\", \"9\": \"\\t\u2581x\u2581\u2581\"}");
  struct Row {
    std::vector<int> ids;
    std::string text;
  };
  // Only spaces and tabs are trimmed, so id 8 keeps its newline, while id 9 loses a tab and three
  // marks around "x".
  const Row rows[] = {
      {{1, 2, 3}, "Hello, world"}, {{5, 6, 7}, "the cats"}, {{4}, ""},       {{}, ""},
      {{100, -1}, ""},             {{1, 100, 3}, "Hello world"}, {{1, 8}, "Helloend\n"}, {{9}, "x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(tokenizer.decode(row.ids), row.text);
  }
}

TEST(Tokenizer, RefusesFilesThatAreNotAVocabulary) {
  support::TempHome home;
  EXPECT_THROW(Tokenizer(home.root() / "missing.json"), foundation::PlatformError);
  EXPECT_THROW(tokenizerFor(home, "{not json"), foundation::JSONError);
  EXPECT_THROW(tokenizerFor(home, "[\"a\"]"), ASRError);
  EXPECT_THROW(tokenizerFor(home, "{\"1\": 2}"), ASRError);
}

}  // namespace
}  // namespace aurelo
