/*
 * Checks how the catalogue turns lines of text into characters, sorted labels and candidate
 * positions. In-memory strings cover parsing, the exact error details and the tone digit
 * conversion, while a temporary home holds the files for load. The positions expected in the first
 * test index the sorted label list, so a changed reading there can shift them.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_polyphone_catalog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace aurelo {
namespace {

using Positions = std::vector<std::size_t>;

TEST(MandarinPolyphoneCatalogTest, ReadsCharactersLabelsAndCandidates) {
  const MandarinPolyphoneCatalog catalog(
      "# polyphones\n"
      "重 ㄓㄨㄥˋ\r\n"
      "中\tㄓㄨㄥ\r"
      "中 ㄓㄨㄥˋ\n"
      "\n"
      "  中\t  ㄓㄨㄥ  \n"
      "行 ㄒㄧㄥˊ\n"
      "行 ㄏㄤˊ extra\n");
  EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"重", "中", "行"}));
  // Sorted by scalar value, not in file order.
  EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄏㄤˊ extra", "ㄒㄧㄥˊ", "ㄓㄨㄥ", "ㄓㄨㄥˋ"}));
  ASSERT_NE(catalog.candidates("中"), nullptr);
  // ㄓㄨㄥ sorts to position 2 and ㄓㄨㄥˋ to 3; the later indented line repeats ㄓㄨㄥ and adds no third
  // entry.
  EXPECT_EQ(*catalog.candidates("中"), (Positions{2, 3}));
  EXPECT_EQ(*catalog.candidates("重"), (Positions{3}));
  // File order survives the label sort: ㄒㄧㄥˊ comes first in the text and is label 1, the later
  // reading is label 0.
  EXPECT_EQ(*catalog.candidates("行"), (Positions{1, 0}));
  EXPECT_EQ(catalog.candidates("好"), nullptr);
  EXPECT_EQ(catalog.charIndex().at("行"), 2u);
  EXPECT_EQ(catalog.bopomofo(0), "ㄏㄤˊ extra");
  // Four labels give valid positions 0 to 3, so -1 and 4 sit just outside either end.
  EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
  EXPECT_EQ(catalog.bopomofo(4), std::nullopt);
  EXPECT_EQ(catalog.bopomofoDigitForm(3), "ㄓㄨㄥ4");
  EXPECT_EQ(catalog.bopomofoDigitForm(4), std::nullopt);

  EXPECT_TRUE(MandarinPolyphoneCatalog("").labels().empty());
  EXPECT_TRUE(MandarinPolyphoneCatalog("# only\n\n  # comments\n").chars().empty());
}

TEST(MandarinPolyphoneCatalogTest, RejectsMalformedLines) {
  const struct {
    const char* text;
    const char* detail;
  } rows[] = {
      {"中 ㄓㄨㄥ\n  重  \n", "expected '<hanzi><sep><bopomofo>', got '重'"},
      {"中国 ㄓㄨㄥ\n", "expected single hanzi in column 1, got '中国'"},
      {"中\t \t\n重 ㄓㄨㄥ", "expected '<hanzi><sep><bopomofo>', got '中'"},
      // The line is trimmed first, so white space after the hanzi leaves no separator.
      {"中 \u3000\n", "expected '<hanzi><sep><bopomofo>', got '中'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      MandarinPolyphoneCatalog catalog(row.text);
      ADD_FAILURE() << "parsed";
    } catch (const MandarinPolyphoneCatalog::LoadError& error) {
      EXPECT_EQ(error.detail(), row.detail);
      EXPECT_EQ(error.description(), std::string("POLYPHONIC_CHARS.txt parse error: ") + row.detail);
    }
  }
}

TEST(MandarinPolyphoneCatalogTest, ToneDigitForm) {
  // Just a trailing mark counts: the leading dot of ˙ㄇㄚ and the digit of ㄇㄚ4 are not tone marks at
  // the end, so both get 1 appended.
  const struct {
    const char* label;
    const char* expected;
  } rows[] = {
      {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"}, {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"ㄇㄚ˙", "ㄇㄚ5"}, {"ㄒㄧㄥˊ", "ㄒㄧㄥ2"},
      {"ㄋㄧˇ", "ㄋㄧ3"},     {"˙ㄇㄚ", "˙ㄇㄚ1"},   {"ㄇㄚ4", "ㄇㄚ41"},  {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(row.label), row.expected);
  }
}

TEST(MandarinPolyphoneCatalogTest, LoadsUTF8Files) {
  support::TempHome home;
  const auto path = home.root() / "POLYPHONIC_CHARS.txt";
  support::writeText(path, "行 ㄒㄧㄥˊ\r\n行 ㄏㄤˊ\r\n");
  EXPECT_EQ(MandarinPolyphoneCatalog::load(path).labels().size(), 2u);
  // The byte 0xff cannot occur in UTF-8, so the failure comes from reading the file, as a platform
  // error, and not from parsing as a LoadError.
  support::writeText(path, "行 \xff\n");
  EXPECT_THROW(MandarinPolyphoneCatalog::load(path), foundation::PlatformError);
  EXPECT_THROW(MandarinPolyphoneCatalog::load(home.root() / "missing.txt"), foundation::PlatformError);
}

}  // namespace
}  // namespace aurelo
