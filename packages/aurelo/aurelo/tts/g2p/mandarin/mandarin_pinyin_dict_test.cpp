/*
 * Builds dictionary records byte by byte, feeds them to the parsers whole or cut short, and checks
 * the tables or the name of the error that results. The record helpers mirror the binary layout,
 * so a change to the format has to be made in them as well as in the parsers. Further tests look
 * phrases up in constructed dictionaries and load both tables from files in a temporary directory.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_pinyin_dict.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace aurelo {
namespace {

using Readings = std::vector<std::string>;

// The count and the lengths are written as one byte each, so a helper record can hold at most 255
// readings of at most 255 bytes. Lengths are in bytes: xíng takes 5, since í needs two.
std::string readingBytes(const Readings& readings) {
  std::string out(1, static_cast<char>(readings.size()));
  for (const std::string& reading : readings) {
    out += static_cast<char>(reading.size());
    out += reading;
  }
  return out;
}

std::string singleRecord(std::uint32_t scalar, const Readings& readings) {
  std::string out;
  // Lowest byte first, so 0x884C is written as 4C 88 00 00.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(scalar >> shift & 0xff);
  return out + readingBytes(readings);
}

std::string phraseRecord(const std::string& key, const Readings& readings) {
  std::string out;
  out += static_cast<char>(key.size() & 0xff);
  out += static_cast<char>(key.size() >> 8 & 0xff);
  return out + key + readingBytes(readings);
}

// The name of the LoadError that `body` throws ("" when none).
template <typename Body>
std::string failureOf(Body body) {
  // Only a LoadError is turned into a name; an exception of another type passes through and fails
  // the test. The description is checked on the way, so each failing row also covers the message.
  try {
    body();
  } catch (const MandarinPinyinDict::LoadError& error) {
    EXPECT_EQ(error.description(), "Mandarin G2P dict " + error.name() + " is truncated");
    return error.name();
  }
  return "";
}

TEST(MandarinPinyinDictTest, ParsesSingles) {
  // The last record repeats this scalar value, and its list must replace the first one rather than
  // extend it. The record between them has a count of zero and must still leave an entry with an
  // empty list.
  const std::string record = singleRecord(0x884C, {"xíng", "háng"});
  const MandarinPinyinDict::Singles table =
      MandarinPinyinDict::parseSingles(record + singleRecord(0x4E2D, {}) + singleRecord(0x884C, {"", "hàng"}));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(0x884C), (Readings{"", "hàng"}));
  EXPECT_TRUE(table.at(0x4E2D).empty());
  EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
}

// An empty key is a valid record and gets its own entry, beside the repeated key whose later
// readings win.
TEST(MandarinPinyinDictTest, ParsesPhrases) {
  const MandarinPinyinDict::Phrases table = MandarinPinyinDict::parsePhrases(
      phraseRecord("银行", {"yín", "háng"}) + phraseRecord("", {"a"}) + phraseRecord("银行", {"yin", "hang"}));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("银行"), (Readings{"yin", "hang"}));
  EXPECT_EQ(table.at(""), (Readings{"a"}));

  // The key length is little-endian: 0x0102 is 258 bytes.
  const std::string key(258, 'k');
  EXPECT_EQ(MandarinPinyinDict::parsePhrases(phraseRecord(key, {"ka"})).count(key), 1u);
}

TEST(MandarinPinyinDictTest, ReportsTheFirstMissingPiece) {
  // This record is 5 + 6 + 6 = 17 bytes long. Cutting it at 11 therefore keeps the first reading
  // whole and loses even the length byte of the second, which is reported as a missing reading and
  // not as a cut payload.
  const std::string single = singleRecord(0x884C, {"xíng", "háng"});
  // Here the key takes bytes 2 to 7 and the count is byte 8. A cut at 8 bytes thus loses only the
  // count, which is reported under the same name as a cut key.
  const std::string phrase = phraseRecord("银行", {"yín", "háng"});
  const struct {
    const char* name;
    bool singles;
    // A std::string and not a C string, because the records contain zero bytes that would end the
    // latter early.
    std::string bytes;
    const char* expected;
  } rows[] = {
      {"one byte of a record", true, single + single.substr(0, 1), "singles"},
      {"four bytes of a record", true, single.substr(0, 4), "singles"},
      {"count without readings", true, single.substr(0, 5), "singles pinyin"},
      {"second reading missing", true, single.substr(0, 5 + 1 + 5), "singles pinyin"},
      {"reading cut short", true, single.substr(0, single.size() - 1), "singles pinyin payload"},
      {"length one past the end", true, singleRecord(1, {"ab"}).substr(0, 7), "singles pinyin payload"},
      {"reading not UTF-8", true, singleRecord(1, {"\xff"}), "singles pinyin utf8"},
      {"two bytes of a phrase", false, phrase.substr(0, 2), "phrases"},
      {"key cut short", false, phrase.substr(0, 5), "phrases payload"},
      {"count byte missing", false, phrase.substr(0, 2 + 6), "phrases payload"},
      {"key not UTF-8", false, phraseRecord("\xe9\x93", {"a"}), "phrases utf8"},
      {"phrase reading missing", false, phrase.substr(0, 2 + 6 + 1), "phrases pinyin"},
      {"phrase reading cut short", false, phrase.substr(0, phrase.size() - 1), "phrases pinyin payload"},
      {"phrase reading not UTF-8", false, phraseRecord("a", {"\xc3"}), "phrases pinyin utf8"},
      {"complete record with no readings", true, singleRecord(1, {}), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The parsed table is discarded; only the error name matters, and an empty name means that the
    // bytes parsed to the end.
    EXPECT_EQ(failureOf([&] {
                if (row.singles) {
                  MandarinPinyinDict::parseSingles(row.bytes);
                } else {
                  MandarinPinyinDict::parsePhrases(row.bytes);
                }
              }),
              row.expected);
  }
}

TEST(MandarinPinyinDictTest, CountsPhraseKeysInCharacters) {
  // An empty dictionary still reports 1, the same as one whose longest key is a single character.
  EXPECT_EQ(MandarinPinyinDict().maxPhraseCharCount(), 1u);
  EXPECT_EQ(MandarinPinyinDict({{"中", {"zhōng"}}}, {}).maxPhraseCharCount(), 1u);
  const MandarinPinyinDict dict({{"中华人民", {"zhōng", "huá", "rén", "mín"}}, {"银行", {"yín", "háng"}}}, {});
  EXPECT_EQ(dict.maxPhraseCharCount(), 4u);
  ASSERT_NE(dict.phrase("银行"), nullptr);
  // The beginning of a stored phrase is not a match; the whole word must agree.
  EXPECT_EQ(dict.phrase("银"), nullptr);
  // Keys compare under canonical equivalence: U+F900 is U+8C48.
  EXPECT_NE(MandarinPinyinDict({{"\uF900\u8C48", {"qǐ", "qǐ"}}}, {}).phrase("\u8C48\u8C48"), nullptr);
}

TEST(MandarinPinyinDictTest, LoadsBothFiles) {
  support::TempHome home;
  const auto singles = home.root() / "pinyin_single.bin";
  const auto phrases = home.root() / "pinyin_phrases.bin";
  support::writeText(singles, singleRecord(0x884C, {"xíng", "háng"}));
  support::writeText(phrases, phraseRecord("银行", {"yín", "háng"}));
  const MandarinPinyinDict dict = MandarinPinyinDict::load(singles, phrases);
  ASSERT_NE(dict.single(0x884C), nullptr);
  EXPECT_EQ(dict.single(0x884C)->front(), "xíng");
  EXPECT_EQ(dict.maxPhraseCharCount(), 2u);

  // A file that cannot be read surfaces as the platform's error and not as a LoadError, so callers
  // can tell it from a damaged one.
  EXPECT_THROW(MandarinPinyinDict::load(singles, home.root() / "missing.bin"), foundation::PlatformError);
  // Three bytes are fewer than the five that open a singles record, so parsing fails at once.
  support::writeText(singles, "abc");
  // The singles file fails first, so the missing phrases file is never read.
  EXPECT_EQ(failureOf([&] { MandarinPinyinDict::load(singles, home.root() / "missing.bin"); }), "singles");
}

}  // namespace
}  // namespace aurelo
