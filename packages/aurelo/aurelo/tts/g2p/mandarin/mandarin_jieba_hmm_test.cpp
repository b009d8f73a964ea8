/*
 * Tests table parsing, the byte round trip and the segmentation built on them. The byte helpers
 * assemble tables in memory, so malformed input and file loading can be tried without stored
 * fixtures. Small hand-made tables then steer the search towards a known path, including ties and
 * unknown characters. Finally, tables from the installed jieba data drive both the segmenter and a
 * separate reference search, whose words must agree.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_jieba_hmm.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/shared/tts_text_support.h"
#include "support/jieba_data.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Row = MandarinJiebaHmmTables::Row;
using LoadError = MandarinJiebaHmmTables::LoadError;

// Writes the low byte first through shifts, so the test bytes do not depend on the host's byte
// order.
void appendFloat(std::string& out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(bits >> shift & 0xff);
}

// Joins the values with no header or padding: 4 floats make the 16-byte start table, 16 make the
// 64-byte transition table.
std::string floats(const std::vector<float>& values) {
  std::string out;
  for (float value : values) appendFloat(out, value);
  return out;
}

// Makes one 20-byte record. The scalar is not checked, which lets the tests below encode
// surrogates and values beyond Unicode.
std::string emitRecord(std::uint32_t scalar, const std::array<float, 4>& row) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(scalar >> shift & 0xff);
  for (float value : row) appendFloat(out, value);
  return out;
}

// The moderate values are exact binary fractions, so they can be compared with double literals
// after widening. -1e30f rules a state out while staying finite.
const std::string kStart = floats({-0.25f, -1e30f, -1e30f, -1.5f});
// Rows are the state left, columns the state entered, both in the order begin, middle, end,
// single.
const std::string kTrans = floats({-1e30f, -0.5f, -0.75f, -1e30f, -1e30f, -1.25f, -0.25f, -1e30f,  //
                                   -0.5f, -1e30f, -1e30f, -0.875f, -0.75f, -1e30f, -1e30f, -0.625f});

// The constructor checks start, then trans, then emit, so each row keeps the earlier tables valid
// to reach the check it names. The surrogate row puts a good record first, which shows that later
// records are checked too.
TEST(MandarinJiebaHmmTest, RejectsBrokenTables) {
  const struct {
    const char* name;
    std::string start;
    std::string trans;
    std::string emit;
    const char* description;
  } rows[] = {
      {"short start", kStart.substr(0, 12), kTrans, "", "Jieba HMM table start has size 12 bytes, expected 16"},
      {"short trans", kStart, kTrans.substr(0, 60), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
      {"emission of 21 bytes", kStart, kTrans, emitRecord(0x4E00, {}) + "x",
       "Jieba HMM table emit (size not a multiple of 20) is truncated"},
      {"surrogate", kStart, kTrans, emitRecord(0x4E00, {}) + emitRecord(0xD800, {}),
       "Jieba HMM table emit codepoint U+d800 is truncated"},
      {"beyond Unicode", kStart, kTrans, emitRecord(0x110000, {}), "Jieba HMM table emit codepoint U+110000 is truncated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      MandarinJiebaHmmTables tables(row.start, row.trans, row.emit);
      // Reached only when the constructor accepts the broken table.
      ADD_FAILURE() << "parsed";
    } catch (const LoadError& error) {
      EXPECT_EQ(error.description(), row.description);
    }
  }
}

TEST(MandarinJiebaHmmTest, ReadsAndWritesTheFileFormat) {
  // The records are in ascending scalar order, as encoded() writes them; otherwise the byte
  // comparison below would fail.
  const std::string emit = emitRecord(0x4E00, {-1, -2, -3, -4}) + emitRecord(0x4E2D, {-5, -6, -7, -8});
  const MandarinJiebaHmmTables tables(kStart, kTrans, emit);
  // The -1e30f literals must stay floats: the double -1e30 is a slightly different number from the
  // widened float.
  EXPECT_EQ(tables.start(), (Row{-0.25, -1e30f, -1e30f, -1.5}));
  EXPECT_EQ(tables.trans()[2][3], -0.875);
  EXPECT_EQ(tables.emission("中"), (Row{-5, -6, -7, -8}));
  EXPECT_EQ(tables.emission("x")[2], MandarinJiebaHmmTables::unknownCharLogProb);
  const MandarinJiebaHmmTables::Encoded encoded = tables.encoded();
  EXPECT_EQ(encoded.start, kStart);
  EXPECT_EQ(encoded.trans, kTrans);
  EXPECT_EQ(encoded.emit, emit);

  // A second record for 一 must replace the first without adding an entry, so the count stays at 2.
  const MandarinJiebaHmmTables repeated(kStart, kTrans, emit + emitRecord(0x4E00, {-9, -9, -9, -9}));
  EXPECT_EQ(repeated.emit().size(), 2u);
  EXPECT_EQ(repeated.emission("一"), (Row{-9, -9, -9, -9}));
  EXPECT_TRUE(MandarinJiebaHmmTables(kStart, kTrans, "").emit().empty());

  support::TempHome home;
  support::writeText(home.root() / "jieba_hmm_start.bin", kStart);
  support::writeText(home.root() / "jieba_hmm_trans.bin", kTrans);
  // Start and trans are already in place, so the error can only come from reading the missing
  // emission file.
  EXPECT_THROW(MandarinJiebaHmmTables::load(home.root()), foundation::PlatformError);
  support::writeText(home.root() / "jieba_hmm_emit.bin", emit);
  EXPECT_EQ(MandarinJiebaHmmTables::load(home.root()).encoded().emit, emit);
}

// Tables with `start` and `trans` as given; every character of "天气好" emits
// 0 in every state when `known`, else it has no emission entry.
MandarinJiebaHmm plainHmm(Row start, std::array<Row, 4> trans, bool known = true) {
  // With zero emissions a path scores just its start value plus its transitions, so the expected
  // words can be worked out by hand.
  MandarinJiebaHmmTables::Emissions emit;
  if (known) {
    for (const char* character : {"天", "气", "好"}) emit[character] = Row{0, 0, 0, 0};
  }
  return MandarinJiebaHmm(MandarinJiebaHmmTables(start, trans, emit));
}

TEST(MandarinJiebaHmmTest, SegmentsByStartAndTransitionScores) {
  // Low enough that a path using it loses, yet finite. Even beside the unknown-character score it
  // survives double rounding, whereas values such as -0.1 vanish.
  constexpr double kNo = -1e30;
  // Favours two-character words: for 天气, begin-end scores -0.1 - 0.1 = -0.2, against -5 - 1 = -6
  // for two singles.
  const std::array<Row, 4> toEnd = {{{kNo, kNo, -0.1, kNo}, {kNo, kNo, -0.1, kNo}, {-1, kNo, kNo, -1}, {-1, kNo, kNo, -1}}};
  // Favours singles: three in a row score -0.1 - 0.1 - 0.1 = -0.3, while single-begin-end scores
  // -0.1 - 1 - 5 = -6.1.
  const std::array<Row, 4> toSingle = {{{kNo, -1, -5, kNo}, {kNo, -1, -5, kNo}, {-1, kNo, kNo, -1}, {-1, kNo, kNo, -0.1}}};
  // For 天气, begin-end and single-single both score -1 - 1 = -2, which leaves the choice to the tie
  // rule.
  const std::array<Row, 4> even = {{{kNo, kNo, -1, kNo}, {kNo, kNo, -1, kNo}, {-1, kNo, kNo, -1}, {-1, kNo, kNo, -1}}};
  // Favours passing through middle: begin-middle-end scores -0.1 - 0.1 - 0.2 = -0.4,
  // begin-end-single -0.1 - 3 - 1 = -4.1.
  const std::array<Row, 4> longWord = {{{kNo, -0.1, -3, kNo}, {kNo, -0.1, -0.2, kNo}, {-1, kNo, kNo, -1}, {-1, kNo, kNo, -1}}};
  const struct {
    const char* name;
    MandarinJiebaHmm hmm;
    const char* text;
    std::vector<std::string> words;
  } rows[] = {
      {"empty", plainHmm({-1, kNo, kNo, -1}, toEnd), "", {}},
      {"one character", plainHmm({-1, kNo, kNo, -1}, toEnd), "天", {"天"}},
      {"begin and end", plainHmm({-0.1, kNo, kNo, -5}, toEnd), "天气", {"天气"}},
      {"singles", plainHmm({-5, kNo, kNo, -0.1}, toSingle), "天气好", {"天", "气", "好"}},
      {"begin, middle, end", plainHmm({-0.1, kNo, kNo, -5}, longWord), "天气好", {"天气好"}},
      // begin-end and single-single score the same: the last character closes a word.
      {"tie goes to end", plainHmm({-1, kNo, kNo, -1}, even), "天气", {"天气"}},
      // The unknown-character score swamps the small ones, so ties decide: the
      // last character ends a word that its predecessor begins.
      {"unknown characters", plainHmm({-5, kNo, kNo, -0.1}, toSingle, false), "天气好", {"天", "气好"}},
      {"grapheme clusters", plainHmm({-0.1, kNo, kNo, -5}, toEnd, false), "e\u0301中", {"e\u0301中"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.hmm.segment(row.text), row.words);
  }
}

// The state order of JiebaHmmState, as jieba names the states.
constexpr const char* kStates = "BMES";

// The position in kStates is the table index, so E gives 2. The letter must be one of the four.
int stateIndex(char letter) { return static_cast<int>(std::strchr(kStates, letter) - kStates); }

// The textbook Viterbi over the same tables: best state path with a word
// ending in E or S, read out as words.
std::vector<std::string> referenceSegment(const MandarinJiebaHmmTables& tables, const std::string& text) {
  // The text must not be empty: chars[0] and the last index are used without a check.
  const std::vector<std::string> chars = ttstext::characters(text);
  // The order matters for ties and mirrors kPredecessors in the segmenter: B tries E before S, and
  // S tries S before E.
  const std::map<char, std::string> previous = {{'B', "ES"}, {'M', "MB"}, {'E', "BM"}, {'S', "SE"}};
  std::vector<std::map<char, double>> score(chars.size());
  // Keeps the whole state string of each best path instead of back pointers, so no walk back is
  // needed.
  std::vector<std::map<char, std::string>> path(chars.size());
  for (char state : std::string(kStates)) {
    const int s = stateIndex(state);
    score[0][state] = (state == 'B' || state == 'S') ? tables.start()[s] + tables.emission(chars[0])[s]
                                                     : -INFINITY;
    path[0][state] = std::string(1, state);
  }
  for (std::size_t t = 1; t < chars.size(); ++t) {
    for (char state : std::string(kStates)) {
      const int s = stateIndex(state);
      double best = -INFINITY;
      char from = previous.at(state)[0];
      for (char candidate : previous.at(state)) {
        // Adds score and transition before the emission, as segment() does, so both round alike
        // and meet the same ties.
        const double value = score[t - 1][candidate] + tables.trans()[stateIndex(candidate)][s] + tables.emission(chars[t])[s];
        if (value > best) {
          best = value;
          from = candidate;
        }
      }
      score[t][state] = best;
      path[t][state] = path[t - 1][from] + state;
    }
  }
  const std::size_t last = chars.size() - 1;
  // A tie goes to E here as well.
  const std::string states = score[last]['S'] > score[last]['E'] ? path[last]['S'] : path[last]['E'];
  std::vector<std::string> words;
  std::string word;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    word += chars[k];
    if (states[k] == 'E' || states[k] == 'S') {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

TEST(MandarinJiebaHmmTest, SegmentsLikeTheTextbookViterbiOnJiebaData) {
  // Missing data fails the test instead of skipping it.
  ASSERT_TRUE(support::jiebaDataPresent()) << "python3-jieba (scripts/packages/tests.txt) supplies the tables";
  support::TempHome home;
  support::writeJiebaHmmTables(home.root());
  const MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(home.root()));
  // Guards against a nearly empty table, with which both searches could agree on unknown-character
  // scores alone.
  EXPECT_GT(hmm.tables().emit().size(), 6000u);

  // The one-character sentence takes the early return in segment(), while the reference still
  // scores it.
  const char* const sentences[] = {
      "他来到了网易杭研大厦",
      "小明硕士毕业于中国科学院计算所后在日本京都大学深造",
      "我爱北京天安门",
      "这个杀马特造型很潮",
      "今天天气不错我们去公园散步吧",
      "蓝瘦香菇",
      "曲",
      "研究生命起源",
  };
  for (const char* sentence : sentences) {
    SCOPED_TRACE(sentence);
    const std::vector<std::string> words = hmm.segment(sentence);
    EXPECT_EQ(words, referenceSegment(hmm.tables(), sentence));
    // Checks separately that no character is lost, repeated or reordered, which agreement between
    // the two searches would not prove.
    std::string joined;
    for (const std::string& word : words) joined += word;
    EXPECT_EQ(joined, sentence);
  }
}

}  // namespace
}  // namespace aurelo
