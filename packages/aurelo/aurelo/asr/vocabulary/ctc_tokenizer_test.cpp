/*
 * Checks the CTC tokenizer against small tokenizer files written into a temporary folder. The
 * fixture writes a default file before each test, and several tests overwrite it and load again.
 * Expected ids are worked out from the merge list and the added tokens, and failures are checked
 * both at the BPE layer and through the wrapper, whose messages differ.
 */
#include "aurelo/asr/vocabulary/ctc_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Ids = std::vector<std::int64_t>;

// "▁" is written out so the JSON stays readable.
const char* const kTokenizerJSON = R"({
  "version": "1.0",
  "added_tokens": [
    {"content": "<unk>", "id": 0},
    {"content": "ew", "id": 50},
    {"content": "broken"},
    {"id": 7},
    {"content": "ew", "id": 51}
  ],
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "n": 2, "e": 3, "w": 4, "y": 5, "o": 6, "r": 7, "k": 8,
              "▁n": 9, "ew": 10, "▁new": 11, "▁y": 12, "or": 13, "▁york": 14},
    "merges": ["▁ n", "e w", "▁n ew", "o r", "▁ y", "▁y or", "▁yor k", "a b c", "abc", " x y"]
  }
})";

class CtcTokenizerTest : public ::testing::Test {
 protected:
  // Runs before each test, so a test that overwrites the file does not affect the next one.
  void SetUp() override { support::writeText(folder() / "tokenizer.json", kTokenizerJSON); }
  std::filesystem::path folder() const { return home_.root() / "ctc"; }
  support::TempHome home_;
};

TEST_F(CtcTokenizerTest, Encodings) {
  const auto tokenizer = CtcTokenizer::load(folder());
  // "New York" is lowercased and merged to "▁new" and "▁york", 11 and 14. Without the leading
  // marker "n" and "ew" remain, and "ew" takes the added token's id 51 instead of the vocabulary's
  // 10. The space inside the text still becomes a marker, so "▁york" stays whole.
  const struct { std::string text; Ids withBoundary; Ids withoutBoundary; } rows[] = {
      {"New York", {11, 14}, {2, 51, 14}},
      {"", {1}, {}},
      {"zz", {1, 0, 0}, {0, 0}},                       // unknown characters take "<unk>" each
      {"\uFF2E\uFF25\uFF37", {11}, {2, 51}},           // full-width NEW folds to new
      {"york", {14}, {5, 13, 8}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(tokenizer->encode(row.text), row.withBoundary);
    EXPECT_EQ(tokenizer->encodeWithoutBoundary(row.text), row.withoutBoundary);
    // The two encodings differ in each row, so both are expected, the marked one first.
    EXPECT_EQ(tokenizer->encodeVariants(row.text), (std::vector<Ids>{row.withBoundary, row.withoutBoundary}));
  }
}

TEST_F(CtcTokenizerTest, VariantsCollapseWhenEqual) {
  // Has neither "<unk>" nor the marker in its vocabulary, so the marker itself is an unknown
  // symbol.
  support::writeText(folder() / "tokenizer.json",
                     R"({"model": {"type": "BPE", "vocab": {"a": 3}, "merges": []}})");
  const auto tokenizer = CtcTokenizer::load(folder());
  // Without "<unk>" anywhere, unknown symbols (the marker too) take id 0.
  EXPECT_EQ(tokenizer->encode("a"), (Ids{0, 3}));
  EXPECT_EQ(tokenizer->encodeVariants("b"), (std::vector<Ids>{{0, 0}, {0}}));
  EXPECT_EQ(tokenizer->encodeVariants("aa"), (std::vector<Ids>{{0, 3, 3}, {3, 3}}));
  // With the marker, "▁a" merges into one unknown symbol and gives 0, then "b" gives 3. Without
  // it, "a" is unknown and gives the same 0, 3.
  support::writeText(folder() / "tokenizer.json",
                     R"({"model": {"type": "BPE", "vocab": {"b": 3}, "merges": ["▁ a"]}})");
  // "▁a" and "a" are both unknown: the two encodings agree and come back once.
  EXPECT_EQ(CtcTokenizer::load(folder())->encodeVariants("ab"), (std::vector<Ids>{{0, 3}}));
}

TEST_F(CtcTokenizerTest, FileContents) {
  const auto bpe = BpeTokenizer::load(folder());
  // Each entry is split at its first space, so "a b c" gives "a" and "b c". "abc" has no space and
  // is dropped, and the leading space of " x y" is ignored.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"▁", "n"}, {"e", "w"}, {"▁n", "ew"}, {"o", "r"}, {"▁", "y"}, {"▁y", "or"}, {"▁yor", "k"},
      {"a", "b c"}, {"x", "y"}};
  EXPECT_EQ(bpe->merges(), merges);
  // Entries lacking an id or a content are skipped, and of the two "ew" entries the later one
  // wins, leaving "<unk>" and "ew".
  EXPECT_EQ(bpe->addedTokens().size(), 2u);
  EXPECT_EQ(bpe->addedTokens().at("ew"), 51);
  EXPECT_EQ(bpe->vocab().size(), 15u);
}

TEST_F(CtcTokenizerTest, LoadFailures) {
  // The rows go from the root inwards, each one valid up to the field its message names. A field
  // of the wrong type is reported as missing, as with a "model" of 3 or a merge given as an array.
  const struct { std::string json; std::string description; } rows[] = {
      {"[1]", "Invalid JSON: Root is not a dictionary"},
      {"{}", "Missing required field: model"},
      {R"({"model": 3})", "Missing required field: model"},
      {R"({"model": {}})", "Missing required field: model.type"},
      {R"({"model": {"type": "WordPiece"}})", "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE"}})", "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": "x"}, "merges": []}})", "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})", "Missing required field: model.merges"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    support::writeText(folder() / "tokenizer.json", row.json);
    try {
      BpeTokenizer::load(folder());
      // Without this, a load that wrongly succeeds would skip the catch block and the row would
      // pass unchecked.
      ADD_FAILURE() << "loaded";
    } catch (const BpeTokenizer::Error& error) {
      EXPECT_EQ(error.description(), row.description);
    }
    try {
      CtcTokenizer::load(folder());
      ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
      // The wrapper keeps the inner description word for word behind its own prefix.
      EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
      EXPECT_EQ(error.description(), "Failed to initialize HuggingFace tokenizer: " + row.description);
    }
  }

  support::writeText(folder() / "tokenizer.json", "{not json");
  // Malformed JSON leaves the BPE layer as the parser's own error, while the wrapper turns it into
  // its own type.
  EXPECT_THROW(BpeTokenizer::load(folder()), foundation::JSONError);
  EXPECT_THROW(CtcTokenizer::load(folder()), CtcTokenizer::Error);
}

TEST_F(CtcTokenizerTest, MissingFileNamesFileOrFolder) {
  const std::filesystem::path empty = home_.root() / "empty";
  std::filesystem::create_directories(empty);
  try {
    BpeTokenizer::load(empty);
    ADD_FAILURE() << "loaded";
  } catch (const BpeTokenizer::Error& error) {
    // The BPE layer names the file here, whereas the wrapper below names the folder, although the
    // rest of the message is the same.
    EXPECT_EQ(error.description(), "tokenizer.json not found at " + (empty / "tokenizer.json").string());
  }
  try {
    CtcTokenizer::load(empty);
    ADD_FAILURE() << "loaded";
  } catch (const CtcTokenizer::Error& error) {
    // The wrapper tests for the file before it tries to load, so this is tokenizerNotFound and not
    // initializationFailed.
    EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
    EXPECT_EQ(error.description(), "tokenizer.json not found at " + empty.string());
  }
}

TEST(CtcTokenizer, DefaultFolderIsThe110mModel) {
  support::TempHome home;
  const std::filesystem::path folder = CtcTokenizer::getCtcModelDirectory();
  // Checked one path component at a time, so the test does not depend on where Application Support
  // lies.
  EXPECT_EQ(folder.filename(), "parakeet-ctc-110m-coreml");
  EXPECT_EQ(folder.parent_path().filename(), "Models");
  EXPECT_EQ(folder.parent_path().parent_path().filename(), "Aurelo");
}

}  // namespace
}  // namespace aurelo
