/*
 * Exercises the lexicon through its public interface: parsing, exact error messages, longest
 * match, canonical equivalence, merging and file loading. Most cases are table rows run in a loop,
 * with a trace that tells which row failed. Error cases go through failureOf, which turns a throw
 * into its message so that it can be compared like any value. The messages are compared in full,
 * so a change of wording in the lexicon must be made here too.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_custom_lexicon.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "foundation/error.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Token = MandarinCustomLexicon::Token;
using Syllable = MandarinPinyinNormalizer::Syllable;

Token syllable(const char* base, int tone) { return Token::makeSyllable(Syllable{base, tone, false}); }

// The message of the inputProcessingFailed that `body` throws ("" when none).
template <typename Body>
std::string failureOf(Body body) {
  // Only KokoroAneError is caught; another exception type leaves the helper and fails the test.
  // Callers can expect "" for input that must be accepted.
  try {
    body();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
    return error.text();
  }
  return "";
}

// Rows compare the whole entry map, so a surplus word, a lost token or a wrong tone shows up as
// well as a missing entry.
TEST(MandarinCustomLexiconTest, ParsesEntries) {
  const struct {
    const char* name;
    const char* text;
    MandarinCustomLexicon::Entries expected;
    std::size_t maxKeyCharCount;
  } rows[] = {
      {"empty text", "", {}, 0},
      {"blank and comment lines", "\n  \n# note\n\t# indented\n   \n", {}, 0},
      {"pinyin tokens", "银行 yin2 hang2\n", {{"银行", {syllable("yin", 2), syllable("hang", 2)}}}, 2},
      {"upper case and ü", "绿 LÜ4", {{"绿", {syllable("lv", 4)}}}, 1},
      {"tab and ideographic space", "\t银行\tyin2\u3000 hang2  ", {{"银行", {syllable("yin", 2), syllable("hang", 2)}}}, 2},
      {"bopomofo token", "重庆 @ㄔ中2 qing4",
       {{"重庆", {Token::makeBopomofo("ㄔ中2"), syllable("qing", 4)}}}, 2},
      {"a # inside the line is a field", "#号 hao4\n井#   jing3",
       {{"井#", {syllable("jing", 3)}}}, 2},
      {"CR LF endings", "# lexicon\r\n银行 yin2 hang2\r\n哪儿 na3 er5\r\n",
       {{"银行", {syllable("yin", 2), syllable("hang", 2)}}, {"哪儿", {syllable("na", 3), syllable("er", 5)}}}, 2},
      // Editors that save UTF-8 with a byte-order mark put it before the first word.
      {"byte-order mark", "\xEF\xBB\xBF银行 yin2 hang2\n", {{"银行", {syllable("yin", 2), syllable("hang", 2)}}}, 2},
      {"byte-order mark before a comment", "\xEF\xBB\xBF# lexicon\n银行 yin2 hang2\n",
       {{"银行", {syllable("yin", 2), syllable("hang", 2)}}}, 2},
      {"several words", "一 yi1\n中华人民 zhong1 hua2 ren2 min2\n",
       {{"一", {syllable("yi", 1)}},
        {"中华人民", {syllable("zhong", 1), syllable("hua", 2), syllable("ren", 2), syllable("min", 2)}}},
       4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse(row.text);
    EXPECT_EQ(lexicon.entries(), row.expected);
    // The length counts characters, not bytes: 银行 takes six bytes in UTF-8 but counts 2.
    EXPECT_EQ(lexicon.maxKeyCharCount(), row.maxKeyCharCount);
    EXPECT_EQ(lexicon.count(), row.expected.size());
    EXPECT_EQ(lexicon.isEmpty(), row.expected.empty());
  }
}

TEST(MandarinCustomLexiconTest, RejectsBrokenText) {
  const struct {
    const char* text;
    const char* message;
  } rows[] = {
      {"# one\n  银行  \n", "MandarinCustomLexicon: line 2 has no tokens: '银行'"},
      {"银行 yin2 hang2\n\n银行 yin2 xing2\n", "MandarinCustomLexicon: duplicate word '银行' on line 3"},
      {"银行 @", "MandarinCustomLexicon: '银行' has a bare '@' token"},
      {"银行 @ㄧㄣ2x", "MandarinCustomLexicon: '银行' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
      {"银行 yin hang2",
       "MandarinCustomLexicon: '银行' has invalid pinyin token 'yin' (expected base+tone-digit, e.g. 'zi4')"},
      {"银行 yin2 hang2 # bank",
       "MandarinCustomLexicon: '银行' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
      {"嗯 ng2", "MandarinCustomLexicon: '嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
      // Structural checks of every line come before any token is read.
      {"银行 yin\n中 zhong1\n中 zhong4", "MandarinCustomLexicon: duplicate word '中' on line 3"},
  };
  // The trace prints the input text, since the rows have no names.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(failureOf([&] { MandarinCustomLexicon::parse(row.text); }), row.message);
  }
}

// The map constructor has to check what text input cannot produce. Fields split from a line are
// never empty, and parse reports a word without tokens by its line number before the constructor
// runs.
TEST(MandarinCustomLexiconTest, ValidatesDictionaryInput) {
  const struct {
    std::map<std::string, std::vector<std::string>> entries;
    const char* message;
  } rows[] = {
      {{{"", {"zi4"}}}, "MandarinCustomLexicon: empty word"},
      {{{"字", {}}}, "MandarinCustomLexicon: '字' has no tokens"},
      {{{"字", {"zi4", ""}}}, "MandarinCustomLexicon: '字' has an empty token"},
      {{{"字", {"@"}}}, "MandarinCustomLexicon: '字' has a bare '@' token"},
      {{{"字", {"zi4"}}}, ""},
  };
  // The last row expects no message, which shows that the same word is accepted once its tokens
  // are valid.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(failureOf([&] { MandarinCustomLexicon lexicon(row.entries); }), row.message);
  }
}

// 中, 中国 and 国 overlap on purpose. From index 1 both 中 and 中国 fit and the two-character word must
// win; from index 2 only 国 fits, with its own reading.
TEST(MandarinCustomLexiconTest, LongestMatchPrefersTheLongerWord) {
  const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("中 zhong4\n中国 zhong1 guo2\n国 guo3\n");
  const std::vector<std::string> chars = ttstext::characters("我中国人国");
  const struct {
    std::size_t from;
    std::size_t length;  // 0: no match
    const char* firstBase;
  } rows[] = {
      {0, 0, ""}, {1, 2, "zhong"}, {2, 1, "guo"}, {3, 0, ""}, {4, 1, "guo"}, {5, 0, ""}, {99, 0, ""},
  };
  // Start 5 is just past the five characters and 99 far past them; both must give no match rather
  // than read outside the vector.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from);
    const auto match = lexicon.longestMatch(chars, row.from);
    if (row.length == 0) {
      EXPECT_FALSE(match);
      // Rows without a match stop here, because the checks below dereference the result.
      continue;
    }
    ASSERT_TRUE(match);
    EXPECT_EQ(match->length, row.length);
    EXPECT_EQ(match->tokens->front().syllable.base, row.firstBase);
  }
  // Index 1 matches in the lexicon above, so absence here comes from the empty lexicon and not
  // from the position.
  EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(chars, 1));
}

TEST(MandarinCustomLexiconTest, WordsCompareUnderCanonicalEquivalence) {
  // U+F900 is canonically the same character as U+8C48.
  const MandarinCustomLexicon lexicon = MandarinCustomLexicon::parse("\uF900 qi3\n");
  // The entry was written with one code point and is looked up with the other, so this succeeds
  // only if both the stored key and the lookup key are normalised.
  const auto match = lexicon.longestMatch({"\u8C48"}, 0);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->length, 1u);
  // The same equivalence makes the second line a duplicate, and the message shows the spelling of
  // that second line.
  EXPECT_EQ(failureOf([] { MandarinCustomLexicon::parse("\uF900 qi3\n\u8C48 kai3\n"); }),
            "MandarinCustomLexicon: duplicate word '\u8C48' on line 2");
}

// 行 is in both lexicons: the merged one holds two words, not three, and reads it hang2 from the
// argument instead of xing2 from the base.
TEST(MandarinCustomLexiconTest, MergedLetsTheOtherLexiconWin) {
  const MandarinCustomLexicon base = MandarinCustomLexicon::parse("中国 zhong1 guo2\n行 xing2\n");
  const MandarinCustomLexicon other = MandarinCustomLexicon::parse("行 hang2\n");
  const MandarinCustomLexicon merged = base.merged(other);
  EXPECT_EQ(merged.count(), 2u);
  EXPECT_EQ(merged.entries().at("行"), std::vector<Token>{syllable("hang", 2)});
  EXPECT_EQ(merged.maxKeyCharCount(), 2u);
  // The receiver's longest word has one character and the added one has seven, so the length must
  // be recomputed and not copied.
  EXPECT_EQ(other.merged(MandarinCustomLexicon::parse("中华人民共和国 @ㄓ中1")).maxKeyCharCount(), 7u);
  EXPECT_EQ(MandarinCustomLexicon::empty().merged(other), other);
}

// Each write replaces the content of the same path, so the steps must stay in this order.
TEST(MandarinCustomLexiconTest, LoadsFiles) {
  support::TempHome home;
  const auto path = home.root() / "lexicon.txt";
  support::writeText(path, "银行 yin2 hang2\r\n");
  EXPECT_EQ(MandarinCustomLexicon::load(path).count(), 1u);
  support::writeText(path, "\xEF\xBB\xBF银行 yin2 hang2\n");
  // The word is looked up and not just counted, because a byte-order mark left in the key would
  // still give a count of 1.
  EXPECT_TRUE(MandarinCustomLexicon::load(path).longestMatch(ttstext::characters("银行"), 0));

  // The byte FF never occurs in UTF-8, so load must refuse the file before any line is parsed.
  support::writeText(path, "银行 yin2 \xff\n");
  EXPECT_EQ(failureOf([&] { MandarinCustomLexicon::load(path); }),
            "MandarinCustomLexicon: file is not valid UTF-8 at " + path.string());

  // A missing file is the file system's error, not a lexicon error.
  EXPECT_THROW(MandarinCustomLexicon::load(home.root() / "missing.txt"), foundation::Error);
  // EXPECT_THROW also accepts types derived from the one it names. The handler for KokoroAneError
  // therefore comes first, to report a read failure that was wrapped as a lexicon error.
  try {
    MandarinCustomLexicon::load(home.root() / "missing.txt");
  } catch (const KokoroAneError&) {
    ADD_FAILURE() << "a read failure must pass through unchanged";
  } catch (const foundation::Error&) {
  }
}

}  // namespace
}  // namespace aurelo
