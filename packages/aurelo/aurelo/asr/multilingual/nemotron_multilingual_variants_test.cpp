#include <gtest/gtest.h>

#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "dispatch/clock.h"
#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using testing::FakeHub;

const std::string kRepo = Repo(Repo::nemotronMultilingual).remotePath();
const std::string kMetadata = R"({"blank_idx": 1024})";
const std::string kSoundTokenizer = R"({"1": "a", "1024": "<blank>"})";
const std::string kDamagedTokenizer = R"({"1": "a", "7": "<blank>", "1024": "<blank>"})";

class MultilingualVariantTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    for (const auto& [path, body] : std::map<std::string, std::string>{
             {"latin/1120ms/metadata.json", kMetadata},
             {"latin/1120ms/tokenizer.json", kSoundTokenizer},
             {"latin/1120ms/encoder.mlmodelc/model.mil", "program"},
             {"latin/1120ms/encoder.mlpackage/Manifest.json", "{}"},
             {"multilingual/560ms/metadata.json", kMetadata}})
      hub.addFile(kRepo, path, body);
  }
  void TearDown() override { ModelHub::setOfflineMode(false); }

  fs::path root() const { return tempHome.root() / "models"; }
  fs::path variant() const { return root() / "nemotron-multilingual" / "latin" / "1120ms"; }
  fs::path download(const std::string& code = "en-US") {
    return Manager::downloadVariant(code, 1120, root(), nullptr, context);
  }
  bool logged(const std::string& text) const {
    for (const auto& entry : sink->entries())
      if (entry.message == text) return true;
    return false;
  }

  FakeHub hub{tempHome};
  dispatch::FakeClock clock;
  DownloadContext context{&clock, {}};
  std::shared_ptr<oslog::CaptureSink> sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scopedSink{sink};
};

TEST_F(MultilingualVariantTest, LanguageGroups) {
  for (const char* code : {"EN", "en-US", "Pt_br", "Deutsch", "italiano", "es", "fr-CA"})
    EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
  for (const char* code : {"ja", "zh", "nl", ""}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;
}

TEST_F(MultilingualVariantTest, StrayBlankEntriesMarkADamagedTokenizer) {
  const fs::path metadata = tempHome.root() / "metadata.json", tokenizer = tempHome.root() / "tokenizer.json";
  support::writeText(metadata, kMetadata);
  const struct {
    std::string tokenizer;
    bool damaged;
  } rows[] = {
      {kSoundTokenizer, false},
      {kDamagedTokenizer, true},
      {R"({"+7": "<blank>"})", true},
      {R"({"1024": "<blank>", "x": "<blank>"})", false},
      {R"({"7": "<blank>", "8": 3})", false},  // not all text
      {R"(["<blank>"])", false},
      {"not json", false},
  };
  for (const auto& row : rows) {
    support::writeText(tokenizer, row.tokenizer);
    EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata), row.damaged) << row.tokenizer;
  }
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, tempHome.root() / "missing.json"));
}

TEST_F(MultilingualVariantTest, AVariantIsFetchedOnceWithoutPackagesAndAnInterruptedOneIsCompleted) {
  EXPECT_EQ(download(), variant());
  EXPECT_TRUE(logged("Downloading multilingual variant latin/1120ms (.mlmodelc only)..."));
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), kSoundTokenizer);
  EXPECT_TRUE(fs::exists(variant() / "encoder.mlmodelc" / "model.mil"));
  EXPECT_FALSE(fs::exists(variant() / "encoder.mlpackage"));

  const size_t requests = hub.server.requestCount();
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(hub.server.requestCount(), requests);
  EXPECT_TRUE(logged("Using cached multilingual variant at " + variant().string()));

  // Cut off after the metadata arrived: the encoder is still fetched.
  fs::remove_all(variant() / "encoder.mlmodelc");
  download();
  EXPECT_TRUE(fs::exists(variant() / "encoder.mlmodelc" / "model.mil"));
  EXPECT_EQ(hub.server.requestCount(FakeHub::fileTarget(kRepo, "latin/1120ms/metadata.json")), 1u);
}

TEST_F(MultilingualVariantTest, ADamagedTokenizerIsFetchedAnewOrKeptWhenTheFetchFails) {
  download();
  support::writeText(variant() / "tokenizer.json", kDamagedTokenizer);
  support::writeText(variant() / "tokenizer.json.corrupt", "left over");
  ModelHub::setOfflineMode(true);
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), kDamagedTokenizer);
  EXPECT_TRUE(logged("Cached tokenizer.json at " + (variant() / "tokenizer.json").string() +
                     " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"));
  bool warned = false;
  for (const auto& entry : sink->entries())
    warned |= entry.message.rfind("Could not re-download tokenizer.json (", 0) == 0;
  EXPECT_TRUE(warned);

  ModelHub::setOfflineMode(false);
  fs::remove(variant() / "tokenizer.json");  // as after a repair that was cut off
  support::writeText(variant() / "tokenizer.json.corrupt", kDamagedTokenizer);
  download();
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), kSoundTokenizer);
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));

  support::writeText(variant() / "tokenizer.json", kDamagedTokenizer);
  download();
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), kSoundTokenizer);
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
  EXPECT_TRUE(logged("Repaired tokenizer.json for latin/1120ms"));
}

}  // namespace
}  // namespace aurelo
