#include "aurelo/tts/styletts2/style_tts2_phonemizer.h"

#include <gtest/gtest.h>

#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_text_cleaner.h"
#include <stdexcept>

namespace aurelo {
namespace {

using Cleaner = StyleTTS2TextCleaner;
using Table = StyleTTS2Phonemizer::Table;

// Gives the same answer for every token, or throws. The returned function holds a pointer to this
// object, which therefore has to outlive the phonemizer using it.
struct G2PCalls {
  std::vector<std::string> words;
  StyleTTS2Phonemizer::Fallback fallback(std::optional<std::vector<std::string>> answer = std::nullopt,
                                         bool fail = false) {
    return [this, answer, fail](const std::string& token) -> std::optional<std::vector<std::string>> {
      // Recorded before the throw, so failed calls are listed too.
      words.push_back(token);
      if (fail) throw std::runtime_error("no model");
      return answer;
    };
  }
};

// Keys are in normalised form: "Well-Known" is found as "wellknown". "us" is there to compete with
// the letter names of "US".
const Table kWords = {{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}},
                      {"wait", {"w", "A", "t"}},       {"don't", {"d", "O", "n", "t"}},
                      {"wellknown", {"w", "ɛ", "l"}},  {"us", {"ʌ", "s"}},
                      {"nasa", {"n", "æ", "s", "ə"}},  {"empty", {}}};
const Table kLetters = {{"U", {"j", "u"}}, {"S", {"ɛ", "s"}}, {"A", {"A"}}, {"I", {"I"}}};

TEST(StyleTTS2TextCleanerTest, SymbolTable) {
  ASSERT_EQ(Cleaner::symbols().size(), 177u);
  EXPECT_EQ(Cleaner::dictionary().size(), 177u);
  EXPECT_EQ(Cleaner::ipaLetters().size(), 108u);
  // In the apostrophe row, three code points give two ids: the combining mark joins the first
  // apostrophe into one character with its own id.
  const struct {
    const char* text;
    bool pad;
    std::vector<int32_t> ids;
  } rows[] = {
      {"ab", false, {43, 44}},
      {"ab", true, {0, 43, 44}},
      {", ", false, {3, 16}},
      {"'\u0329'", false, {174, 175}},
      {"\u0251\u1D7B\u2198", false, {69, 176, 173}},
      {"\u00E97x", false, {66}},  // é and the digit are not in the table
      {"\u02C8\u02CC\u02D0", false, {156, 157, 158}},
      {"", true, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Cleaner::encode(row.text, row.pad), row.ids);
  }
}

TEST(StyleTTS2PhonemizerTest, ResolvesTokensInOrder) {
  G2PCalls g2p;
  // Whatever reaches G2P comes out as "zaɪ", which makes such tokens easy to spot in the rows.
  const StyleTTS2Phonemizer phonemizer(kWords, kLetters, g2p.fallback(std::vector<std::string>{"z", "I"}));
  const struct {
    const char* text;
    const char* ipa;
  } rows[] = {
      {"Hello, world!", "həloʊ , wɜɹld !"},
      {"Wait...", "weɪt . . ."},
      {"Don't", "doʊnt"},
      {"Well-Known", "wɛl"},
      {"US", "ju ɛs"},        // override initialism: letter names before the lexicon
      {"\u201C", "\u201C"},  // punctuation only
      {"SA", "ɛs eɪ"},       // initialism read as letter names
      {"NASA", "næsə"},      // the lexicon first
      {"zed", "zaɪ"},        // G2P, shorthand expanded
      {"empty", "zaɪ"},      // an empty entry is not found
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(phonemizer.phonemize(row.text), row.ipa);
  }
  // Has to be checked before the last call below, which sends more words to G2P.
  EXPECT_EQ(g2p.words, (std::vector<std::string>{"zed", "empty"}));
  EXPECT_EQ(phonemizer.encode("Hello, world!")[0], 0);
  // "I" is found as written in the letter table; "have", the spelled-out number and "cats" go to
  // G2P.
  EXPECT_EQ(phonemizer.phonemize("I have 2 cats"), "aɪ zaɪ zaɪ zaɪ");
}

TEST(StyleTTS2PhonemizerTest, FallsBackToGraphemes) {
  G2PCalls g2p;
  const StyleTTS2Phonemizer failing({}, {}, g2p.fallback(std::nullopt, true));
  // "%" is not among the punctuation marks, so it goes to G2P like a word. Both calls throw, and
  // both tokens survive as written.
  EXPECT_EQ(failing.phonemize("Ab%"), "Ab %");
  EXPECT_EQ(g2p.words, (std::vector<std::string>{"Ab", "%"}));
  // Without letter entries an initialism goes to G2P as a word; nothing
  // comes back, so its letters stand.
  G2PCalls none;
  const StyleTTS2Phonemizer empty(kWords, {}, none.fallback());
  EXPECT_EQ(empty.phonemize("US"), "ʌs");  // no letter names: the lexicon entry
  EXPECT_EQ(empty.phonemize("AB"), "AB");
  // Graphemes passed through are still encodable, as the table has ids for plain letters.
  EXPECT_EQ(Cleaner::encode("AB", false), (std::vector<int32_t>{17, 18}));
}

TEST(StyleTTS2PhonemizerTest, BlankTextAndHelpers) {
  G2PCalls g2p;
  const StyleTTS2Phonemizer phonemizer(kWords, kLetters, g2p.fallback());
  EXPECT_EQ(phonemizer.phonemize(" \t\n "), "");
  // Blank text still encodes to the leading pad, without an error and without a G2P call.
  EXPECT_EQ(phonemizer.encode("   "), (std::vector<int32_t>{0}));
  EXPECT_TRUE(g2p.words.empty());
  EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYWx"), "eɪoʊaɪɔɪaʊx");
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("don't well-known, a...b"),
            (std::vector<std::string>{"don't", "well-known", ",", "a", ".", ".", ".", "b"}));
}

}  // namespace
}  // namespace aurelo
