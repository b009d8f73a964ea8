/*
 * Checks the tokenizer in two halves: vocabulary files written to a temporary home and loaded,
 * then sequences encoded with a small vocabulary built in memory. The loading half covers line
 * numbering, line ends and the error texts. The encoding half compares whole Encoded values, so
 * ids, mask, type ids and positions are checked together.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_bert_tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace aurelo {
namespace {

using LoadError = MandarinBertTokenizer::LoadError;

// Gives the LoadError's text, or an empty string when loading succeeds, which matches no expected
// row. Other exceptions pass through and fail the test.
std::string loadFailure(const std::string& text) {
  support::TempHome home;
  support::writeText(home.root() / "vocab.txt", text);
  try {
    MandarinBertTokenizer::load(home.root() / "vocab.txt");
  } catch (const LoadError& error) {
    return error.description();
  }
  return "";
}

TEST(MandarinBertTokenizerTest, LoadsTheVocabulary) {
  support::TempHome home;
  const auto path = home.root() / "vocab.txt";
  support::writeText(path, "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n\n好\n行\n");
  const MandarinBertTokenizer lf = MandarinBertTokenizer::load(path);
  EXPECT_EQ(lf.padId(), 0);
  EXPECT_EQ(lf.unkId(), 1);
  EXPECT_EQ(lf.clsId(), 2);
  EXPECT_EQ(lf.sepId(), 3);
  EXPECT_EQ(lf.vocab().at("行"), 7);  // the later line wins
  EXPECT_EQ(lf.vocab().at(""), 5);    // an inner empty line is a token
  EXPECT_EQ(lf.vocab().size(), 7u);

  // The same lines with CRLF ends must give an equal map, the inner empty line included.
  support::writeText(path, "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n行\r\n\r\n好\r\n行\r\n");
  EXPECT_EQ(MandarinBertTokenizer::load(path).vocab(), lf.vocab());

  const struct {
    const char* text;
    const char* description;
  } rows[] = {
      {"", "BERT vocab is missing required special token '[CLS]'"},
      {"[PAD]\n[CLS]\n[SEP]\n", "BERT vocab is missing required special token '[UNK]'"},
      {"[SEP]\n", "BERT vocab is missing required special token '[CLS]'"},
      {"[CLS]\n[PAD]\n[UNK]\n", "BERT vocab is missing required special token '[SEP]'"},
  };
  // The constructor looks for "[CLS]" first, so the empty file and the one holding only "[SEP]"
  // both name it, though other tokens are missing too.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(loadFailure(row.text), row.description);
  }
  // A file that cannot be read gives the platform's error, not a LoadError.
  EXPECT_THROW(MandarinBertTokenizer::load(home.root() / "missing.txt"), foundation::PlatformError);
}

TEST(MandarinBertTokenizerTest, EncodesOneTokenPerCharacter) {
  const MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"银", 4}, {"行", 5}});
  // Expected values are ids, mask, type ids and positions. In the padded row the space is not in
  // the vocabulary and becomes 1, yet it keeps position 3; in the truncated row the third
  // character gets neither an id nor a position.
  const struct {
    const char* name;
    std::vector<std::string> chars;
    std::size_t maxLength;
    MandarinBertTokenizer::Encoded expected;
  } rows[] = {
      {"padded", {"银", "行", " "}, 8, {{2, 4, 5, 1, 3, 0, 0, 0}, {1, 1, 1, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3}}},
      {"exactly full", {"银", "行"}, 4, {{2, 4, 5, 3}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2}}},
      {"truncated", {"银", "行", "行"}, 4, {{2, 4, 5, 3}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 2}}},
      {"empty", {}, 3, {{2, 3, 0}, {1, 1, 0}, {0, 0, 0}, {}}},
      // Below 2 there is no room for the two special tokens: it counts as 2.
      {"length 0", {"银"}, 0, {{2, 3}, {1, 1}, {0, 0}, {}}},
      {"length 1", {"银"}, 1, {{2, 3}, {1, 1}, {0, 0}, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tokenizer.encode(row.chars, row.maxLength), row.expected);
  }
  // Without a length argument the sequence is padded to defaultMaxLength.
  EXPECT_EQ(tokenizer.encode({"银"}).inputIds.size(), 512u);
}

}  // namespace
}  // namespace aurelo
