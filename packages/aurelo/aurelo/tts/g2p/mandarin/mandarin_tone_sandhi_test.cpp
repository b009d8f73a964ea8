/*
 * Runs erhua merging and both tone sandhi variants over tables of short pinyin strings. A small
 * notation is parsed into syllables, the rule under test changes the list in place, and the list
 * is printed back for comparison. The erhua and sandhi steps are tested apart, so no row shows
 * their combined effect. The last test feeds word ranges that do not fit the syllables.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_tone_sandhi.h"

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/g2p/mandarin/mandarin_erhua.h"

namespace aurelo {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using WordRange = MandarinToneSandhiPOS::WordRange;

// "ni3 hao3" as syllables; an "r" after the tone digit marks erhua, a "*"
// the r-colouring suffix 儿 and a "#" a numeral.
std::vector<Syllable> syllables(const std::string& text) {
  std::vector<Syllable> out;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    Syllable syllable;
    // Marks come off from the right: role mark, then erhua r, then tone digit. "er5*" becomes base
    // er, tone 5, role erSuffix; "na3r" becomes base na, tone 3, erhua. A word needs its tone
    // digit, since the last character left is read as the tone unchecked.
    if (word.back() == '*' || word.back() == '#') {
      syllable.role = word.back() == '*' ? Syllable::Role::erSuffix : Syllable::Role::numeral;
      word.pop_back();
    }
    // The r counts as erhua just behind a digit; the size test keeps the index size() - 2 from
    // wrapping on a one-character word.
    syllable.erhua = word.back() == 'r' && word.size() > 1 && std::isdigit(static_cast<unsigned char>(word[word.size() - 2]));
    if (syllable.erhua) word.pop_back();
    syllable.tone = word.back() - '0';
    word.pop_back();
    syllable.base = word;
    out.push_back(syllable);
  }
  return out;
}

std::string text(const std::vector<Syllable>& list) {
  std::string out;
  for (const Syllable& syllable : list) {
    if (!out.empty()) out += ' ';
    // The role is not printed, so expected strings carry no "*" or "#" even where the syllable
    // still has that role.
    out += syllable.base + std::to_string(syllable.tone) + (syllable.erhua ? "r" : "");
  }
  return out;
}

TEST(MandarinErhuaTest, MergesErIntoTheSyllableBefore) {
  // The host keeps its own tone, so na3 er5* gives na3r. A syllable takes one suffix at most, and
  // a suffix with no host before it, or just another er, stays a syllable.
  const struct {
    const char* input;
    const char* expected;
  } rows[] = {
      {"", ""},
      {"er2*", "er2"},
      {"na3 er5*", "na3r"},
      {"hua1 er2*", "hua1r"},
      {"hua1 er2* er2*", "hua1r er2"},
      {"er2* hua1", "er2 hua1"},
      {"er2* er2*", "er2 er2"},
      {"yi1 dian3 er5* hao3", "yi1 dian3r hao3"},
      {"wan2 er2* na3 er5*", "wan2r na3r"},
      // Only the suffix folds: 十二, 女儿 and 木耳 keep their er.
      {"shi2 er4", "shi2 er4"},
      {"nv3 er2", "nv3 er2"},
      {"mu4 er3", "mu4 er3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    std::vector<Syllable> list = syllables(row.input);
    MandarinErhua::merge(list);
    EXPECT_EQ(text(list), row.expected);
  }
}

TEST(MandarinErhuaTest, EmptyBaseKeepsItsEr) {
  std::vector<Syllable> list = {{"", 1, false}, {"er", 2, false, Syllable::Role::erSuffix}};
  MandarinErhua::merge(list);
  EXPECT_EQ(list.size(), 2u);
}

TEST(MandarinToneSandhiTest, AppliesBuYiAndThirdToneRules) {
  // The 不 and 一 pass runs left to right and looks at the next syllable before that one changes: in
  // bu4 bu4 bu4 the first two each still see a fourth tone and become 2, the last has no
  // successor. Without the numeral role, yi1 yi1 nian2 would read yi4 yi4 nian2.
  const struct {
    const char* input;
    const char* expected;
  } rows[] = {
      {"", ""},
      {"bu4", "bu4"},
      {"bu4 qu4", "bu2 qu4"},
      {"bu4 hao3", "bu4 hao3"},
      {"bu4 bu4 bu4", "bu2 bu2 bu4"},
      {"yi1 tian1", "yi4 tian1"},
      {"yi1 nian2", "yi4 nian2"},
      {"yi1 qi3", "yi4 qi3"},
      {"yi1 ge4", "yi2 ge4"},
      {"yi1 ge5", "yi1 ge5"},
      {"di4 yi1", "di4 yi1"},
      {"ni3 hao3", "ni2 hao3"},
      {"wo3 ye3 hen3 hao3", "wo2 ye2 hen2 hao3"},
      {"hao3", "hao3"},
      {"hao3 ma5 hao3", "hao3 ma5 hao3"},
      // 一 turned to the fourth tone before a third tone leaves that third tone single.
      {"yi1 wan3 shui3", "yi4 wan2 shui3"},
      // The rules read the syllable, not the character: 衣 reads like 一.
      {"yi1 fu2", "yi4 fu2"},
      {"ni3r hao3", "ni2r hao3"},
      // A numeral read digit by digit or in a date keeps its 一.
      {"er4# ling2# yi1# yi1# nian2", "er4 ling2 yi1 yi1 nian2"},
      {"yi1# yue4 yi1# ri4", "yi1 yue4 yi1 ri4"},
      {"yi1 yue4", "yi2 yue4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    std::vector<Syllable> list = syllables(row.input);
    MandarinToneSandhi::apply(list);
    EXPECT_EQ(text(list), row.expected);
  }
}

TEST(MandarinToneSandhiPOSTest, UsesWordsAndTags) {
  // Third tones change inside words first, then across neighbouring words. For lao3 + lao3 hu3 the
  // inner pass gives lao2 hu3, so the first lao no longer meets a third tone and keeps its own. As
  // a single word the same syllables form one run and give lao2 lao2 hu3.
  const struct {
    const char* name;
    const char* input;
    std::vector<WordRange> words;
    std::vector<std::string> tags;
    const char* expected;
  } rows[] = {
      {"A-not-A keeps bu", "shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
      {"bu before fourth tone", "bu4 qu4", {{0, 2}}, {"v"}, "bu2 qu4"},
      {"bu A-not-A at the start", "bu4 shi4", {{0, 2}}, {"v"}, "bu2 shi4"},
      {"free numeral yi", "yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},
      {"free numeral yi before third", "yi1 wan3", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 wan3"},
      {"yi inside a word", "yi1 ding4", {{0, 2}}, {"d"}, "yi2 ding4"},
      {"one-syllable yi not tagged m", "yi1 tian1", {{0, 1}, {1, 2}}, {"d", "n"}, "yi4 tian1"},
      {"yi before neutral", "yi1 ge5", {{0, 2}}, {"m"}, "yi1 ge5"},
      {"lao + laohu", "lao3 lao3 hu3", {{0, 1}, {1, 3}}, {"a", "n"}, "lao3 lao2 hu3"},
      {"run inside one word", "lao3 lao3 hu3", {{0, 3}}, {"n"}, "lao2 lao2 hu3"},
      {"across two words", "ni3 hao3", {{0, 1}, {1, 2}}, {"r", "a"}, "ni2 hao3"},
      {"an empty word stops the cross-word rule", "ni3 hao3", {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"},
       "ni3 hao3"},
      {"single syllable", "hao3", {{0, 1}}, {"a"}, "hao3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Syllable> list = syllables(row.input);
    MandarinToneSandhiPOS::apply(list, row.words, row.tags);
    EXPECT_EQ(text(list), row.expected);
  }
}

TEST(MandarinToneSandhiPOSTest, BrokenWordListsStayInsideTheSyllables) {
  // Ranges are cut to the three syllables: {1, 9} acts as {1, 3}, while {5, 7} and {2, 0} become
  // empty. Without a tag a lone yi is no free numeral and changes to yi4. With no words the
  // third-tone rule has nothing to walk, so wan3 stays, yet yi still changes.
  const struct {
    const char* name;
    std::vector<WordRange> words;
    std::vector<std::string> tags;
    const char* expected;
  } rows[] = {
      {"range past the end", {{0, 1}, {1, 9}}, {"m", "q"}, "yi1 wan2 shui3"},
      {"range wholly outside", {{0, 3}, {5, 7}}, {"n", "n"}, "yi4 wan2 shui3"},
      {"reversed range", {{2, 0}, {0, 3}}, {"n", "n"}, "yi4 wan2 shui3"},
      {"fewer tags than words", {{0, 1}, {1, 3}}, {}, "yi4 wan2 shui3"},
      {"no words", {}, {}, "yi4 wan3 shui3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Syllable> list = syllables("yi1 wan3 shui3");
    MandarinToneSandhiPOS::apply(list, row.words, row.tags);
    EXPECT_EQ(text(list), row.expected);
  }
}

}  // namespace
}  // namespace aurelo
