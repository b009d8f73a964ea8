// The Mandarin front end of the Kokoro synthesiser: the model store builds
// the Mandarin pipeline from the assets on the hub, and the manager sends
// Chinese text through it to the stand-in chain.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/g2p/mandarin/mandarin_jieba_hmm.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_manager.h"
#include "aurelo/tts/kokoro/kokoro_test_util.h"
#include "log/log_sink.h"
#include "support/g2pw_model_builder.h"
#include "support/kokoro_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using testing::kokoroError;

namespace fs = std::filesystem;
using support::KokoroModelBuilder;

constexpr const char* kRepo = "Sonhaus/kokoro-82m-coreml";

std::string u32(uint32_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += char(value >> shift & 0xff);
  return out;
}

std::string readings(const std::vector<std::string>& list) {
  std::string out(1, char(list.size()));
  for (const std::string& reading : list) out += char(reading.size()) + reading;
  return out;
}

// pinyin_single.bin: 你 nǐ, 好 hǎo/hào, 爱 ài, 银 yín, 行 xíng/háng.
std::string singlesFile() {
  return u32(0x4F60) + readings({"nǐ"}) + u32(0x597D) + readings({"hǎo", "hào"}) + u32(0x7231) + readings({"ài"}) +
         u32(0x94F6) + readings({"yín"}) + u32(0x884C) + readings({"xíng", "háng"});
}

// pinyin_phrases.bin: 银行 yín háng.
std::string phrasesFile() {
  const std::string key = "银行";
  return std::string{char(key.size()), 0} + key + readings({"yín", "háng"});
}

// Segmentation tables that make every run of characters one word.
MandarinJiebaHmmTables::Encoded jiebaFiles() {
  constexpr double kNo = -1e30;
  return MandarinJiebaHmmTables({-0.1, kNo, kNo, -5},
                                {{{kNo, -0.1, -3, kNo}, {kNo, -0.1, -0.2, kNo}, {-1, kNo, kNo, -1}, {-1, kNo, kNo, -1}}},
                                {})
      .encoded();
}

// Every symbol the test sentences phonemise to.
std::map<std::string, int> vocabulary() {
  std::map<std::string, int> vocab;
  int id = 10;
  for (const char* symbol : {"ㄋ", "ㄧ", "ㄏ", "ㄠ", "ㄞ", "阴", "ㄤ", "ㄒ", "应", "1", "2", "3", "4", "5", ",", " ",
                             "h", "e", "l", "o"}) {
    vocab[symbol] = id++;
  }
  return vocab;
}

class KokoroMandarinFrontEndTest : public support::TempHomeTest {
 protected:
  KokoroMandarinFrontEndTest() : hub(tempHome) { tempHome.setEnv("CI", std::nullopt); }

  // The Mandarin models, vocabulary and voice; the pinyin dictionaries; the
  // segmentation tables and the g2pW vocabulary when asked for.
  void serve(bool jieba, bool g2pw) {
    const fs::path staging = tempHome.root() / "staging-zh";
    support::KokoroModelOptions options;
    options.vocab = vocabulary();
    options.durationPerId = 0.05f;
    KokoroModelBuilder::write(staging, options);
    support::writeText(staging / "voices/zf_001.bin", KokoroModelBuilder::voicePack());
    for (const auto& [path, bytes] : KokoroModelBuilder::files(staging)) hub.addFile(kRepo, "ANE-zh/" + path, bytes);
    hub.addFile(kRepo, "ANE-zh/assets/pinyin_single.bin", singlesFile());
    hub.addFile(kRepo, "ANE-zh/assets/pinyin_phrases.bin", phrasesFile());
    if (jieba) {
      const auto tables = jiebaFiles();
      hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_start.bin", tables.start);
      hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_trans.bin", tables.trans);
      hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_emit.bin", tables.emit);
    }
    // The model bundle comes with the models; without its vocabulary the
    // g2pW model cannot be used.
    const fs::path folder = tempHome.root() / "staging-g2pw";
    support::G2pwModelOptions model;
    model.characters = {"你", "好", "爱", "行", "银"};
    model.catalogLines = {{"好", "ㄏㄠˇ"}, {"好", "ㄏㄠˋ"}, {"行", "ㄒㄧㄥˊ"}, {"行", "ㄏㄤˊ"}};
    model.reading = {{"好", "ㄏㄠˇ"}, {"行", "ㄏㄤˊ"}};
    model.afterPrevious = {{"爱", "ㄏㄠˋ"}};
    support::G2pwModelBuilder::write(folder, model);
    for (const auto& [path, bytes] : KokoroModelBuilder::files(folder)) {
      if (g2pw || path != "vocab.txt") hub.addFile(kRepo, "ANE-zh/g2pw/" + path, bytes);
    }
  }

  KokoroAneManager manager(KokoroAneVariant variant = KokoroAneVariant::mandarin) {
    return KokoroAneManager(variant, {.computeUnits = KokoroAneComputeUnits::cpuOnly()});
  }

  bool logged(const std::string& text) const {
    for (const auto& entry : capture->entries()) {
      if (entry.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::FakeHub hub;
  std::shared_ptr<oslog::CaptureSink> capture = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped{capture};
};

TEST_F(KokoroMandarinFrontEndTest, ChineseTextIsPhonemisedAndSynthesised) {
  serve(true, true);
  auto m = manager();
  const struct {
    const char* text;
    const char* phonemes;
  } rows[] = {
      {"你好", "ㄋㄧ3ㄏㄠ3"},  // g2pW reads 好; its reading stops the sandhi
      {"爱好", "ㄞ4ㄏㄠ4"},
      {"银行, 你", "阴2ㄏㄤ2, ㄋㄧ3"},
      {"hello", "hello"},  // no ideograph: the text is its own phoneme string
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(m.phonemes(row.text), row.phonemes);
  }
  EXPECT_TRUE(logged("Loaded jieba HMM tables (emit chars=0)"));
  EXPECT_TRUE(logged("Loaded Mandarin G2P (phrases=1, singles=5, jieba=true, g2pw=on)"));

  const auto spoken = m.synthesizeDetailed("爱好");
  EXPECT_FALSE(spoken.samples.empty());
  EXPECT_EQ(spoken.samples, m.synthesizeFromPhonemesDetailed("ㄞ4ㄏㄠ4").samples);
}

TEST_F(KokoroMandarinFrontEndTest, WithoutOptionalAssetsThePipelineRunsOnTheDictionaries) {
  serve(false, false);
  auto m = manager();
  EXPECT_EQ(m.phonemes("你好"), "ㄋㄧ2ㄏㄠ3");
  EXPECT_EQ(m.phonemes("行"), "ㄒ应2");
  EXPECT_TRUE(logged("Loaded Mandarin G2P (phrases=1, singles=5, jieba=false, g2pw=off)"));
}

// A FIFO in place of a g2pW text file fails that model, found without
// waiting for a writer, and the pipeline runs on the dictionaries; a link
// to the file is the file.
TEST_F(KokoroMandarinFrontEndTest, AG2pwTextFileThatIsNoRegularFileLeavesTheModelOut) {
  serve(false, true);
  manager().phonemes("你好");  // fetches every asset
  fs::path cached;
  for (const auto& entry : fs::recursive_directory_iterator(tempHome.root()))
    if (entry.path().filename() == "vocab.txt" && entry.path().parent_path().filename() == "g2pw") cached = entry.path();
  ASSERT_FALSE(cached.empty());
  const fs::path folder = cached.parent_path();
  // The phonemes of a fresh manager, and what it logged.
  const auto load = [&] {
    const size_t before = capture->entries().size();
    const std::string phonemes = manager().phonemes("你好");
    std::string log;
    const auto entries = capture->entries();
    for (size_t k = before; k < entries.size(); ++k) log += entries[k].message + "\n";
    return std::pair{phonemes, log};
  };
  for (const char* file : {"vocab.txt", "POLYPHONIC_CHARS.txt"}) {
    SCOPED_TRACE(file);
    const fs::path path = folder / file;
    fs::rename(path, tempHome.root() / file);
    fs::create_symlink(tempHome.root() / file, path);
    const auto [linked, linkedLog] = load();
    EXPECT_EQ(linked, "ㄋㄧ3ㄏㄠ3");
    EXPECT_NE(linkedLog.find("g2pw=on)"), std::string::npos) << linkedLog;
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto [fifo, fifoLog] = load();
    EXPECT_EQ(fifo, "ㄋㄧ2ㄏㄠ3");
    EXPECT_NE(fifoLog.find("g2pW load failed (The file " + path.string() + " is not a regular file.)"),
              std::string::npos)
        << fifoLog;
    EXPECT_NE(fifoLog.find("g2pw=off)"), std::string::npos) << fifoLog;
    fs::remove(path);
    fs::rename(tempHome.root() / file, path);
  }
}

TEST_F(KokoroMandarinFrontEndTest, BrokenSegmentationTablesAreLeftOut) {
  serve(false, false);
  hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_start.bin", "short");
  hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_trans.bin", jiebaFiles().trans);
  hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_emit.bin", "");
  auto m = manager();
  EXPECT_EQ(m.phonemes("你好"), "ㄋㄧ2ㄏㄠ3");
  EXPECT_TRUE(logged("Jieba HMM tables failed to parse (Jieba HMM table start has size 5 bytes, expected 16); HMM "
                     "segmentation disabled."));
  EXPECT_TRUE(logged("jieba=false, g2pw=off)"));
}

TEST_F(KokoroMandarinFrontEndTest, TheCustomLexiconIsInForceBeforeAndAfterThePipelineIsBuilt) {
  serve(false, false);
  auto m = manager();
  m.setMandarinCustomLexicon(MandarinCustomLexicon::parse("银行 yin2 xing2\n"));
  EXPECT_EQ(m.phonemes("银行"), "阴2ㄒ应2");
  m.setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 @ㄏㄠ3\n"));
  EXPECT_EQ(m.phonemes("你好银行"), "ㄏㄠ3阴2ㄏㄤ2");
  m.cleanup();
  EXPECT_EQ(m.phonemes("你好"), "ㄏㄠ3");
}

TEST_F(KokoroMandarinFrontEndTest, ThePipelineBelongsToALoadedMandarinStore) {
  serve(false, false);
  KokoroAneModelStore mandarin(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::mandarin);
  const KokoroAneError early = kokoroError([&] { mandarin.mandarinG2PPipeline(); });
  EXPECT_EQ(early.kind(), KokoroAneError::Kind::modelNotLoaded);
  EXPECT_EQ(early.text(), "Mandarin G2P (repo not initialized)");

  KokoroAneModelStore english(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  const KokoroAneError wrong = kokoroError([&] { english.mandarinG2PPipeline(); });
  EXPECT_EQ(wrong.kind(), KokoroAneError::Kind::inputProcessingFailed);
  EXPECT_EQ(wrong.text(), "Mandarin G2P requested on a non-mandarin store");
}

TEST_F(KokoroMandarinFrontEndTest, MissingDictionariesAreAnError) {
  serve(false, false);
  hub.addFile(kRepo, "ANE-zh/assets/pinyin_single.bin", "abc");
  auto m = manager();
  EXPECT_THROW(m.phonemes("你好"), MandarinPinyinDict::LoadError);
  // Nothing was kept: the next call builds again and fails again.
  EXPECT_THROW(m.phonemes("你好"), MandarinPinyinDict::LoadError);
}

}  // namespace
}  // namespace aurelo
