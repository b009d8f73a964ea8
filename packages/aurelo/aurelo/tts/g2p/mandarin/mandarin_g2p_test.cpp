/*
 * Runs Mandarin text through the whole G2P chain and compares the exact bopomofo output. The
 * fixtures come from one small dictionary in which 好 and 行 alone have two readings, so they are
 * the only characters that can become model targets. Table tests feed rows to phonemize(), while
 * others look at segment(), normalizeText() and looksLikeHanzi() directly. The model tests write a
 * tiny g2pW bundle to a temporary folder and compare it with the dictionary alone or with a broken
 * output. Warnings are read back from stderr, so a capture has to start before the call that logs.
 */
#include "aurelo/tts/g2p/mandarin/mandarin_g2p.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/shared/tts_text_support.h"
#include "support/captured_output.h"
#include "support/g2pw_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using Segment = MandarinG2P::Segment;
using Kind = Segment::Kind;
using Target = MandarinG2P::PolyphoneTarget;

// A small dictionary in the spellings of the real one (tone marks).
MandarinPinyinDict smallDict() {
  MandarinPinyinDict::Singles singles;
  const auto add = [&](const char* character, std::vector<std::string> readings) {
    // The key is the first scalar of the string, so each entry must be a single code point.
    singles[ttstext::toUnicode(character).char32At(0)] = std::move(readings);
  };
  add("你", {"nǐ"});
  add("爱", {"ài"});
  // The first reading is the one used when neither a phrase, the lexicon nor the model decides:
  // hǎo here, xíng for 行 below.
  add("好", {"hǎo", "hào"});
  add("我", {"wǒ"});
  add("很", {"hěn"});
  add("也", {"yě"});
  add("不", {"bù"});
  add("是", {"shì"});
  add("一", {"yī"});
  add("个", {"gè"});
  add("天", {"tiān"});
  add("去", {"qù"});
  add("行", {"xíng", "háng"});
  add("银", {"yín"});
  add("哪", {"nǎ"});
  add("儿", {"ér"});
  add("十", {"shí"});
  add("五", {"wǔ"});
  add("二", {"èr"});
  add("零", {"líng"});
  add("年", {"nián"});
  add("分", {"fēn"});
  add("之", {"zhī"});
  add("三", {"sān"});
  add("四", {"sì"});
  add("百", {"bǎi"});
  // A reading with no bopomofo form, which drives the dropped-syllable and empty-result tests.
  add("嗯", {"ng"});
  add("吗", {"ma"});
  // Known to the dictionary but without readings, so it must be copied through like an unknown
  // character.
  add("空", {});
  add("女", {"nǚ"});
  add("木", {"mù"});
  add("耳", {"ěr"});
  add("而", {"ér"});
  add("花", {"huā"});
  add("点", {"diǎn"});
  add("月", {"yuè"});
  add("日", {"rì"});
  add("元", {"yuán"});
  add("第", {"dì"});
  add("次", {"cì"});
  add("起", {"qǐ"});
  add("号", {"hào"});
  // Each phrase pins a reading that single characters would not give. 银行 takes háng, the second
  // reading of 行. 一样 is stored with its changed tone yí. 女儿 ends in a full ér and keeps two
  // syllables, while 一点儿 ends in an unmarked er and folds.
  MandarinPinyinDict::Phrases phrases = {
      {"银行", {"yín", "háng"}},
      {"一样", {"yí", "yàng"}},
      {"行行好", {"xíng", "xíng", "hǎo"}},
      {"女儿", {"nǚ", "ér"}},
      {"木耳", {"mù", "ěr"}},
      {"一点儿", {"yī", "diǎn", "er"}},
  };
  return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

TEST(MandarinG2PTest, PhonemizesSentences) {
  // With neither segmenter nor model, results depend only on the phrases, the first readings and
  // the tone rules. For 我也很好 that means 3-3-3-3 becomes 2-2-2-3.
  const MandarinG2P g2p(smallDict(), std::optional<MandarinJiebaHmm>{}, nullptr);
  const struct {
    const char* text;
    const char* phonemes;
  } rows[] = {
      {"你好", "ㄋㄧ2ㄏㄠ3"},
      {"我很好", "我2ㄏㄣ2ㄏㄠ3"},
      {"我也很好", "我2ㄝ2ㄏㄣ2ㄏㄠ3"},
      {"不是", "ㄅㄨ2ㄕ十4"},
      {"不好", "ㄅㄨ4ㄏㄠ3"},
      {"一天", "ㄧ4ㄊ言1"},
      {"一个", "ㄧ2ㄍㄜ4"},
      {"十一", "ㄕ十2ㄧ1"},
      {"哪儿", "ㄋㄚㄦ3"},
      {"儿", "ㄦ2"},
      {"银行", "阴2ㄏㄤ2"},
      {"行", "ㄒ应2"},
      {"行行好", "ㄒ应2ㄒ应2ㄏㄠ3"},
      {"好吗", "ㄏㄠ3ㄇㄚ5"},
      // Numbers become hanzi numerals first.
      {"15", "ㄕ十2ㄨ3"},
      {"50%", "ㄅㄞ3ㄈㄣ1ㄓ十1ㄨ3ㄕ十2"},
      {"3/4", "ㄙㄭ4ㄈㄣ1ㄓ十1ㄙㄢ1"},
      {"2005年", "ㄦ4ㄌ应2ㄌ应2ㄨ3ㄋ言2"},
      // Punctuation is cleaned up, copied and stops the sandhi.
      {"你好，我很好。", "ㄋㄧ2ㄏㄠ3,我2ㄏㄣ2ㄏㄠ3."},
      {"好，好", "ㄏㄠ3,ㄏㄠ3"},
      {"「好」！", "“ㄏㄠ3”!"},
      {"  你 \t\n 好  ", "ㄋㄧ3 ㄏㄠ3"},
      // Latin letters and characters without a reading pass through.
      {"OK你好", "OKㄋㄧ2ㄏㄠ3"},
      {"你😀好", "ㄋㄧ3😀ㄏㄠ3"},
      {"é好", "éㄏㄠ3"},
      {"空好", "空ㄏㄠ3"},
      {"hello", "hello"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(g2p.phonemize(row.text), row.phonemes);
  }
}

TEST(MandarinG2PTest, OnlyTheSuffixErFoldsAndNumeralsKeepTheirTone) {
  // 二, 耳 and 而 share the symbol ㄦ with the suffix 儿, so folding by symbol alone would turn 十二 into
  // one syllable. ¥12.50 covers several rules at once: it is read 十二点五元, 二 stays separate, and 点
  // rises to tone 2 before the third tone of 五.
  const MandarinG2P g2p(smallDict(), std::optional<MandarinJiebaHmm>{}, nullptr);
  const struct {
    const char* text;
    const char* phonemes;
  } rows[] = {
      // 二 is a syllable of its own wherever a number puts it.
      {"12", "ㄕ十2ㄦ4"},
      {"22", "ㄦ4ㄕ十2ㄦ4"},
      {"2012年", "ㄦ4ㄌ应2ㄧ1ㄦ4ㄋ言2"},
      {"¥12.50", "ㄕ十2ㄦ4ㄉ言2ㄨ3元2"},
      // So are 儿 read as its own syllable in a phrase, 耳 and 而.
      {"女儿", "ㄋㄩ3ㄦ2"},
      {"木耳", "ㄇㄨ4ㄦ3"},
      {"你而", "ㄋㄧ3ㄦ2"},
      // The suffix still folds: on its own after a syllable, or read in the
      // neutral tone by a phrase.
      {"哪儿", "ㄋㄚㄦ3"},
      {"花儿", "ㄏ穵ㄦ1"},
      {"一点儿", "ㄧ4ㄉ言ㄦ3"},
      // Digit by digit, in dates and after 第, 一 keeps its first tone.
      {"2011年", "ㄦ4ㄌ应2ㄧ1ㄧ1ㄋ言2"},
      {"1月1日", "ㄧ1月4ㄧ1ㄖ十4"},
      {"3月1号", "ㄙㄢ1月4ㄧ1ㄏㄠ4"},
      {"2011年1月1日", "ㄦ4ㄌ应2ㄧ1ㄧ1ㄋ言2ㄧ1月4ㄧ1ㄖ十4"},
      {"第1次", "ㄉㄧ4ㄧ1ㄘㄭ4"},
      {"3.1", "ㄙㄢ1ㄉ言3ㄧ1"},
      {"1.5", "ㄧ1ㄉ言2ㄨ3"},
      {"11个", "ㄕ十2ㄧ1ㄍㄜ4"},
      {"100000000000000001", "ㄧ1ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄌ应2ㄧ1"},
      // Words keep the rule, and so does a count.
      {"一个", "ㄧ2ㄍㄜ4"},
      {"一样", "ㄧ2阳4"},
      {"一起", "ㄧ4ㄑㄧ3"},
      {"1个", "ㄧ2ㄍㄜ4"},
      {"100", "ㄧ4ㄅㄞ3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(g2p.phonemize(row.text), row.phonemes);
  }
}

TEST(MandarinG2PTest, CustomLexiconOverridesTheDictionaries) {
  // Entries mix pinyin tokens with @ tokens, and an entry may yield more syllables than it has
  // characters: 哪儿 gives three here. In 我很银行 the entry's yin2 still takes part in the tone rules,
  // so 很 keeps tone 3 before it and 我 rises to 2.
  MandarinG2P g2p(smallDict(), MandarinCustomLexicon::parse("银行 yin2 xing2\n"
                                                            "行 hang2\n"
                                                            "好玩儿 hao3 wan2 er5\n"
                                                            "你 @ㄋㄧ4\n"
                                                            "哪儿 @ㄋㄚ3 @ㄦ5 na3\n"));
  const struct {
    const char* text;
    const char* phonemes;
  } rows[] = {
      {"银行", "阴2ㄒ应2"},
      {"行", "ㄏㄤ2"},
      // Consecutive pinyin tokens are one group: the er folds in.
      {"好玩儿", "ㄏㄠ3万ㄦ2"},
      // Bopomofo tokens go out verbatim, and stop the sandhi of what is around them.
      {"你好", "ㄋㄧ4ㄏㄠ3"},
      {"我你好", "我3ㄋㄧ4ㄏㄠ3"},
      {"哪儿", "ㄋㄚ3ㄦ5ㄋㄚ3"},
      {"我很银行", "我2ㄏㄣ3阴2ㄒ应2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(g2p.phonemize(row.text), row.phonemes);
  }
  // The lexicon is read at call time, so replacing it on a live object takes effect at once and 银行
  // returns to the phrase reading háng.
  g2p.customLexicon = MandarinCustomLexicon::empty();
  EXPECT_EQ(g2p.phonemize("银行"), "阴2ㄏㄤ2");
}

// Leaves roles empty, which stands for plain words. Segment equality compares every member, so a
// filled roles list would not match.
Segment pinyin(std::vector<std::string> readings, std::size_t count) {
  Segment segment;
  segment.kind = Kind::pinyin;
  segment.pinyin = std::move(readings);
  segment.hanziCount = count;
  return segment;
}

// For the kinds that carry only text; pinyin, syllables and hanziCount keep their defaults, as the
// equality check requires.
Segment text(Kind kind, std::string value) {
  Segment segment;
  segment.kind = kind;
  segment.text = std::move(value);
  return segment;
}

TEST(MandarinG2PTest, SegmentsIntoPhrasesCharactersAndTargets) {
  // The lexicon entry 行行 starts at the same character as the phrase 行行好 and must win, leaving the
  // second 好 as a segment of its own.
  MandarinG2P g2p(smallDict(), MandarinCustomLexicon::parse("行行 @ㄏㄤ2ㄏㄤ2\n"));
  // 好 waits in the hanzi run when the lexicon entry starts; it comes first.
  const MandarinG2P::SegmentResult result = g2p.segment(ttstext::characters("好行行好A银行,好"));
  // The bopomofo entry arrives as one literal segment, though it covers two characters.
  const std::vector<Segment> expected = {
      pinyin({"hǎo"}, 1),          text(Kind::literal, "ㄏㄤ2ㄏㄤ2"), pinyin({"hǎo"}, 1), text(Kind::literal, "A"),
      pinyin({"yín", "háng"}, 2), text(Kind::punctuation, ","),      pinyin({"hǎo"}, 1),
  };
  EXPECT_EQ(result.segments, expected);
  // Segment and character indices drift apart as segments cover several characters: the last 好 is
  // segment 6 but character 8. The 行 in 银行 is no target because its phrase settles it.
  EXPECT_EQ(result.targets, (std::vector<Target>{{0, 0}, {2, 3}, {6, 8}}));
}

TEST(MandarinG2PTest, HmmWordsKeepTheirCharacterPositions) {
  // Tables that make every run one word: begin, then middle, then end.
  constexpr double kNo = -1e30;
  MandarinJiebaHmmTables::Emissions emit;
  // Equal emissions leave the decision to the start and transition scores. Among splits that end
  // on a complete word, one three-character word scores -0.1 - 0.1 - 0.2 = -0.4, against -4.1 for
  // a pair followed by a single.
  for (const char* character : {"好", "行", "你"}) emit[character] = {0, 0, 0, 0};
  const MandarinJiebaHmm hmm(MandarinJiebaHmmTables(
      {-0.1, kNo, kNo, -5}, {{{kNo, -0.1, -3, kNo}, {kNo, -0.1, -0.2, kNo}, {-1, kNo, kNo, -1}, {-1, kNo, kNo, -1}}},
      emit));
  const MandarinG2P g2p(smallDict(), hmm, nullptr);
  const MandarinG2P::SegmentResult result = g2p.segment(ttstext::characters("OK你好行"));
  // OK is one literal segment, and the word 你好行, which is no phrase, falls apart into three
  // one-character segments. 好 is therefore segment 2 at character 3, and both polyphones remain
  // targets.
  EXPECT_EQ(result.segments.size(), 4u);
  EXPECT_EQ(result.targets, (std::vector<Target>{{2, 3}, {3, 4}}));
  EXPECT_EQ(g2p.phonemize("你好行"), "ㄋㄧ2ㄏㄠ3ㄒ应2");
}

// The ideographic space U+3000 counts as white space, and ， and 、 both become a comma. Single and
// double corner brackets map to the same curly quotes.
TEST(MandarinG2PTest, NormalizesPunctuationAndWhitespace) {
  const struct {
    const char* input;
    const char* expected;
  } rows[] = {
      {"你好，世界、再见。", "你好,世界,再见."},
      {"！？；：（）／", "!?;:()/"},
      {"「『好』」", "““好””"},
      {"\u3000 你\t\t好 \n", "你 好"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(MandarinG2P::normalizeText(row.input), row.expected);
  }
}

// The rows sit on block edges: U+9FFF is the last code point of the unified block and U+A000 the
// first beyond it. Bopomofo and kana do not count, and one ideograph among Latin letters is
// enough.
TEST(MandarinG2PTest, LooksLikeHanzi) {
  const struct {
    const char* text;
    bool hanzi;
  } rows[] = {
      {"", false},           {"hello", false},         {"abc中", true},     {"\u3007", true},
      {"\u3400", true},      {"\uF900", true},         {"\U00020000", true}, {"\U00030000", true},
      {"ㄋㄧ3", false},      {"こんにちは", false},    {"\u9FFF", true},    {"\uA000", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(MandarinG2P::looksLikeHanzi(row.text), row.hanzi);
  }
}

// 好 reads ㄏㄠˇ, but ㄏㄠˋ after 爱.
std::shared_ptr<const MandarinG2pwModel> g2pwModel(const std::filesystem::path& folder, bool withLogits = true) {
  support::G2pwModelOptions options;
  options.characters = {"你", "好", "爱", "行", "银"};
  options.catalogLines = {{"好", "ㄏㄠˇ"}, {"好", "ㄏㄠˋ"}, {"行", "ㄒㄧㄥˊ"}, {"行", "ㄏㄤˊ"}};
  // 行 defaults to ㄏㄤˊ here while the dictionary's first reading is xíng, so the output shows which
  // source answered.
  options.reading = {{"好", "ㄏㄠˇ"}, {"行", "ㄏㄤˊ"}};
  options.afterPrevious = {{"爱", "ㄏㄠˋ"}};
  support::G2pwModelBuilder::write(folder, options);
  // Makes the program return another variable, so that prediction yields no "logits". This must
  // happen before the load below. If the searched text is absent, replace() throws
  // std::out_of_range instead of leaving the model intact.
  if (!withLogits) {
    const auto program = folder / "g2pw.mlmodelc" / "model.mil";
    std::string text = support::readText(program);
    const std::string outputs = "-> (logits);";
    support::writeText(program, text.replace(text.find(outputs), outputs.size(), "-> (own);"));
  }
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
  return std::make_shared<const MandarinG2pwModel>(coreml::MLModel::load(folder / "g2pw.mlmodelc", configuration),
                                                   MandarinBertTokenizer::load(folder / "vocab.txt"),
                                                   MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"));
}

TEST(MandarinG2PTest, TheG2pwModelReadsPolyphonesOutsidePhrases) {
  support::TempHome home;
  const MandarinG2P g2p(smallDict(), std::nullopt, g2pwModel(home.root() / "g2pw"));
  // The same rows without a model show which differences the model causes. 行行好 must agree in both:
  // had the model been asked, 行 would read ㄏㄤ2.
  const MandarinG2P dictOnly(smallDict(), std::nullopt, nullptr);
  const struct {
    const char* text;
    const char* withModel;
    const char* dictionaryOnly;
  } rows[] = {
      {"爱好", "ㄞ4ㄏㄠ4", "ㄞ4ㄏㄠ3"},
      // The model's reading is verbatim output: no sandhi reaches across it.
      {"你好", "ㄋㄧ3ㄏㄠ3", "ㄋㄧ2ㄏㄠ3"},
      {"行", "ㄏㄤ2", "ㄒ应2"},
      // Inside a phrase the dictionary decides.
      {"银行", "阴2ㄏㄤ2", "阴2ㄏㄤ2"},
      {"行行好", "ㄒ应2ㄒ应2ㄏㄠ3", "ㄒ应2ㄒ应2ㄏㄠ3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(g2p.phonemize(row.text), row.withModel);
    EXPECT_EQ(dictOnly.phonemize(row.text), row.dictionaryOnly);
  }
}

TEST(MandarinG2PTest, AFailingG2pwModelFallsBackToTheDictionary) {
  support::TempHome home;
  const MandarinG2P g2p(smallDict(), std::nullopt, g2pwModel(home.root() / "g2pw", false));
  // The failure must not reach the caller: phonemize() returns the dictionary reading, and the log
  // line carries the text of InferenceError::description().
  support::CapturedFd stderrCapture(STDERR_FILENO);
  EXPECT_EQ(g2p.phonemize("爱好"), "ㄞ4ㄏㄠ3");
  const std::string log = stderrCapture.text();
  EXPECT_NE(log.find("g2pW disambiguation failed (g2pW model output 'logits' is missing) — falling back to dict pick"),
            std::string::npos)
      << log;
}

// Returns the error text, or an empty string when nothing was thrown, which then fails the
// caller's comparison. Exceptions of other types pass through to the test framework.
std::string failureOf(const MandarinG2P& g2p, const std::string& text) {
  try {
    g2p.phonemize(text);
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
    return error.text();
  }
  return "";
}

TEST(MandarinG2PTest, ReportsEmptyResults) {
  const MandarinG2P g2p(smallDict(), std::optional<MandarinJiebaHmm>{}, nullptr);
  EXPECT_EQ(failureOf(g2p, ""), "(empty input)");
  // White space is trimmed away first, so it reports the same text as empty input.
  EXPECT_EQ(failureOf(g2p, " \t\n"), "(empty input)");

  support::CapturedFd stderrCapture(STDERR_FILENO);
  EXPECT_EQ(failureOf(g2p, "嗯"), "Mandarin G2P produced no phonemes for input '嗯'");
  std::string hums;
  for (int i = 0; i < 41; ++i) hums += "嗯";
  // The quoted input is cut after 40 characters, not bytes: 嗯 takes three bytes in UTF-8, hence 40
  // * 3, and an ellipsis marks the cut.
  EXPECT_EQ(failureOf(g2p, hums), "Mandarin G2P produced no phonemes for input '" + hums.substr(0, 40 * 3) + "\u2026'");
  // An untranslatable syllable among others is dropped with a warning.
  EXPECT_EQ(g2p.phonemize("嗯好"), "ㄏㄠ3");
  const std::string log = stderrCapture.text();
  // The 5 is the neutral tone, given to a reading without a tone mark.
  EXPECT_NE(log.find("Mandarin G2P dropped untranslatable syllable 'ng5'"), std::string::npos) << log;
}

}  // namespace
}  // namespace aurelo
