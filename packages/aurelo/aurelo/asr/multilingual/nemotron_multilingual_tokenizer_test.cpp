/*
 * Loads small vocabularies from a temporary file and checks decoding, tag lookup, the key rules of
 * the underlying table and the load errors. The decode and lookup tests share one vocabulary and
 * one tag set, which deliberately do not match: one tag id has no piece, and one tag piece has no
 * brackets.
 */
#include "aurelo/asr/multilingual/nemotron_multilingual_tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "aurelo/asr/asr_error.h"
#include "foundation/error.h"
#include "foundation/json.h"
#include "support/temp_home.h"

namespace aurelo {

// Has to stand in the namespace of the type, outside the unnamed one, for GoogleTest to find it by
// argument-dependent lookup and print readable values on failure.
void PrintTo(const NemotronMultilingualDecoded& decoded, std::ostream* out) {
  *out << '"' << decoded.text << "\" in " << decoded.detectedLanguage.value_or("<absent>");
}

namespace {

class MultilingualTokenizerTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    const std::filesystem::path path = home.root() / "tokenizer.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  support::TempHome home;
};

// In a raw literal the escapes reach the file as written, and the JSON reader turns them into the
// word marker, tab and line break.
constexpr const char* kVocabulary = R"({
  "0": "\u2581Hello", "1": "\u2581world", "2": ",", "3": "<es>", "4": "<en>", "5": "\u2581",
  "6": "\u2581\u2581hola", "7": "\t", "8": "pt-BR", "9": "<en-US>", "10": "\u2581a\n"
})";

TEST_F(MultilingualTokenizerTest, Decode) {
  const NemotronMultilingualTokenizer tokenizer(write(kVocabulary), {3, 4, 8, 9, 99});
  struct Row {
    const char* name;
    std::vector<std::int64_t> ids;
    std::string text;
    std::optional<std::string> language;
  };
  // In the space-run row the joined pieces put three markers before "hola" and two before "world",
  // and each run ends as one space. In the last row trimming stops at the line break, so "a" keeps
  // it while the tabs outside go.
  const Row rows[] = {
      {"nothing", {}, "", std::nullopt},
      {"word markers become spaces, the leading one trimmed", {0, 1, 2}, "Hello world,", std::nullopt},
      {"first tag wins, later tags dropped", {3, 0, 4, 1}, "Hello world", "es"},
      {"only tags", {4, 3}, "", "en"},
      {"a tag without a piece detects nothing", {99, 0, 9}, "Hello", "en-US"},
      {"a tag piece without brackets names itself", {8, 1}, "world", "pt-BR"},
      {"space runs collapse", {0, 5, 6, 5, 1}, "Hello hola world", std::nullopt},
      {"unknown ids are skipped", {42, 0, -1}, "Hello", std::nullopt},
      {"tabs are trimmed, line breaks kept", {7, 10, 7}, "a\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tokenizer.decode(row.ids), (NemotronMultilingualDecoded{row.text, row.language}));
  }
}

TEST_F(MultilingualTokenizerTest, RawTokensAndTagLookup) {
  const NemotronMultilingualTokenizer tokenizer(write(kVocabulary), {3, 4, 8, 9, 99});
  EXPECT_EQ(tokenizer.rawToken(3), "<es>");
  EXPECT_EQ(tokenizer.rawToken(0), "\u2581Hello");
  EXPECT_EQ(tokenizer.rawToken(42), std::nullopt);
  struct Row {
    const char* code;
    std::optional<std::int64_t> id;
  };
  // The lookup wraps the code in brackets and compares it exactly: "EN" and "en_US" miss through
  // case and separator, "Hello" looks for "<Hello>", and the empty code looks for "<>".
  const Row rows[] = {{"es", 3}, {"en", 4}, {"en-US", 9}, {"EN", std::nullopt}, {"en_US", std::nullopt},
                      {"Hello", std::nullopt}, {"", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(tokenizer.langTagTokenId(row.code), row.id);
  }
  // A tag piece outside the tag set is no tag.
  const NemotronMultilingualTokenizer withoutTags(write(kVocabulary), {});
  EXPECT_EQ(withoutTags.langTagTokenId("es"), std::nullopt);
  // With an empty tag set, id 3 is an ordinary piece: its text stays, brackets included, and no
  // language is reported.
  EXPECT_EQ(withoutTags.decode(std::vector<std::int64_t>{3, 0}), (NemotronMultilingualDecoded{"<es> Hello", std::nullopt}));
}

TEST_F(MultilingualTokenizerTest, BaseTableReadsDecimalKeysOnly) {
  // "+" sorts before "0" in byte order, so "+7" claims id 7 ahead of "007". The largest 64-bit
  // value is still accepted, while the twenty-digit key does not fit and is skipped.
  const Tokenizer base(write(R"({"+7": "plus", "-3": "minus", "007": "zeros", "1.0": "x", " 1": "x",
      "": "x", "+": "x", "+-2": "x", "99999999999999999999": "x", "9223372036854775807": "max", "id": "x"})"));
  // "+7" and "007" are both id 7; keys are taken in byte order and the first keeps it.
  const std::unordered_map<std::int64_t, std::string> expected{
      {7, "plus"}, {-3, "minus"}, {9223372036854775807, "max"}};
  EXPECT_EQ(base.vocabulary(), expected);
  // The table by text keeps all eleven entries, including the eight that gave no id of their own.
  EXPECT_EQ(base.vocab().size(), 11u);
}

TEST_F(MultilingualTokenizerTest, Failures) {
  EXPECT_THROW(NemotronMultilingualTokenizer(home.root() / "missing.json", {}), foundation::PlatformError);
  EXPECT_THROW(NemotronMultilingualTokenizer(write("{\"0\": "), {}), foundation::JSONError);
  EXPECT_THROW(NemotronMultilingualTokenizer(write("[\"a\"]"), {}), ASRError);
  // One value that is not a string refuses the whole vocabulary, although the entry before it is
  // good.
  EXPECT_THROW(NemotronMultilingualTokenizer(write(R"({"0": "a", "1": 2})"), {}), ASRError);
}

}  // namespace
}  // namespace aurelo
