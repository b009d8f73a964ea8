/*
 * Checks the static side of the recogniser: which folder a language code selects, which tokenizer
 * files count as damaged, and how a variant is downloaded, resumed and repaired. The fixture
 * writes a small release folder, serves its files from a fake hub and sends downloads into a
 * temporary models folder. Tests prepare a cached state there, call download(), then compare the
 * files left on disk, the hub's request counts and the captured log messages. Offline mode is
 * switched on to make a fetch fail.
 */
#include <gtest/gtest.h>

#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "dispatch/clock.h"
#include "log/log_sink.h"
#include "support/streaming_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using support::StreamingModelBuilder;
using testing::FakeHub;

const std::string kRepo = Repo(Repo::nemotronMultilingual).remotePath();
const std::string kMetadata = R"({"blank_idx": 1024})";
// With the blank id 1024 of kMetadata, the entry at 7 is the stray one and the entry at 1024 is
// legitimate.
const std::string kDamagedTokenizer = R"({"1": "a", "7": "<blank>", "1024": "<blank>"})";

class MultilingualVariantTest : public support::TempHomeTest {
 protected:
  // The hub holds a variant the recogniser runs, a package beside its
  // compiled encoder, and a second variant.
  void SetUp() override {
    StreamingModelBuilder::writeMultilingual(release(),
                                             {.models = {"decoder", "joint", "decoder_joint", "joint_noencproj_batched"}});
    // Hub paths mirror the folder layout: release/encoder.mlmodelc/model.mil is served as
    // latin/1120ms/encoder.mlmodelc/model.mil.
    for (const auto& entry : fs::recursive_directory_iterator(release()))
      if (entry.is_regular_file())
        hub.addFile(kRepo, "latin/1120ms/" + fs::relative(entry.path(), release()).string(),
                    support::readText(entry.path()));
    // Gives the download something it has to leave out; without this file the later check that no
    // encoder.mlpackage arrives would prove nothing.
    hub.addFile(kRepo, "latin/1120ms/encoder.mlpackage/Manifest.json", "{}");
    hub.addFile(kRepo, "multilingual/560ms/metadata.json", support::readText(release() / "metadata.json"));
  }
  // Offline mode is set through a static call and would outlast the test, so it is switched off
  // here even if the test body ended early.
  void TearDown() override { ModelHub::setOfflineMode(false); }

  fs::path release() const { return tempHome.root() / "release"; }
  std::string soundTokenizer() const { return support::readText(release() / "tokenizer.json"); }
  fs::path root() const { return tempHome.root() / "models"; }
  fs::path variant() const { return root() / "nemotron-multilingual" / "latin" / "1120ms"; }
  fs::path download(const std::string& code = "en-US") {
    return Manager::downloadVariant(code, 1120, root(), nullptr, context);
  }
  // Compares whole messages, so changing the wording of a log line in the recogniser breaks the
  // tests that look for it.
  bool logged(const std::string& text) const {
    for (const auto& entry : sink->entries())
      if (entry.message == text) return true;
    return false;
  }

  // Declaration order matters: context keeps a pointer to clock, and scopedSink is built from
  // sink, so clock and sink have to come first.
  FakeHub hub{tempHome};
  dispatch::FakeClock clock;
  DownloadContext context{&clock, {}};
  std::shared_ptr<oslog::CaptureSink> sink = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scopedSink{sink};
};

TEST_F(MultilingualVariantTest, LanguageGroups) {
  // "Deutsch" and "italiano" are no language codes but pass, because the first two letters, in any
  // case, decide the group.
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
      {R"({"1": "a", "1024": "<blank>"})", false},
      {kDamagedTokenizer, true},
      {R"({"+7": "<blank>"})", true},
      {R"({"-7": "<blank>"})", true},
      {R"({"+-7": "<blank>"})", false},  // one sign only: not an id
      {R"({"-+7": "<blank>"})", false},
      {R"({"7 ": "<blank>"})", false},
      {R"({"1024": "<blank>", "x": "<blank>"})", false},
      {R"({"7": "<blank>", "8": 3})", false},  // not all text
      {R"(["<blank>"])", false},
      {"not json", false},
  };
  // Each row overwrites the same file, while the metadata with blank id 1024 stays. For {"+7":
  // "<blank>"} the key reads as 7, which differs from 1024, so the row counts as damaged.
  for (const auto& row : rows) {
    support::writeText(tokenizer, row.tokenizer);
    EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(tokenizer, metadata), row.damaged) << row.tokenizer;
  }
  EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(tokenizer, tempHome.root() / "missing.json"));
}

TEST_F(MultilingualVariantTest, AVariantIsFetchedOnceWithoutPackagesAndAnInterruptedOneIsCompleted) {
  EXPECT_EQ(download(), variant());
  EXPECT_TRUE(logged("Downloading multilingual variant latin/1120ms (.mlmodelc only)..."));
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), soundTokenizer());
  EXPECT_TRUE(fs::exists(variant() / "encoder.mlmodelc" / "model.mil"));
  EXPECT_FALSE(fs::exists(variant() / "encoder.mlpackage"));

  // The total is compared, not the count for one file, so even a request for the file listing
  // would fail the cached case.
  const size_t requests = hub.server.requestCount();
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(hub.server.requestCount(), requests);
  EXPECT_TRUE(logged("Using cached multilingual variant at " + variant().string()));

  // Cut off after the metadata arrived: the encoder is still fetched.
  fs::remove_all(variant() / "encoder.mlmodelc");
  download();
  EXPECT_TRUE(fs::exists(variant() / "encoder.mlmodelc" / "model.mil"));
  // One request over all three downloads shows that completing a variant keeps the files already
  // there.
  EXPECT_EQ(hub.server.requestCount(FakeHub::fileTarget(kRepo, "latin/1120ms/metadata.json")), 1u);
}

// A download cut off while any one file of the variant was arriving (the
// hub may list them in any order, so every other file may be there already)
// is completed by the next call, and the variant then loads.
TEST_F(MultilingualVariantTest, AVariantCutOffAtAnyOfItsFilesIsFetchedAgainAndThenLoads) {
  // Taken from the release itself, so a file added to the built model is covered without a change
  // here.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(release()))
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), release()));
  for (const fs::path& cut : files) {
    SCOPED_TRACE(cut.string());
    fs::remove_all(variant());
    // The recursive copy creates the variant folder but not missing parents, which have to exist
    // first.
    fs::create_directories(variant().parent_path());
    fs::copy(release(), variant(), fs::copy_options::recursive);
    const std::string whole = support::readText(release() / cut);
    fs::remove(variant() / cut);
    // Half the content under the ".partial" name imitates a broken transfer: a file of 10 bytes
    // leaves 5.
    support::writeText(variant() / (cut.string() + ".partial"), whole.substr(0, whole.size() / 2));
    const std::string target = FakeHub::fileTarget(kRepo, "latin/1120ms/" + cut.string());
    // The hub is shared by all rounds, so the count is taken before the call and compared as a
    // difference.
    const size_t before = hub.server.requestCount(target);
    EXPECT_EQ(download(), variant());
    EXPECT_EQ(hub.server.requestCount(target), before + 1);
    EXPECT_EQ(support::readText(variant() / cut), whole);
    EXPECT_NO_THROW(Manager::preloadShared(variant(), std::nullopt));
  }
}

TEST_F(MultilingualVariantTest, ADamagedTokenizerIsFetchedAnewOrKeptWhenTheFetchFails) {
  download();
  support::writeText(variant() / "tokenizer.json", kDamagedTokenizer);
  // A set-aside file from an earlier repair must neither block this one nor end up as the
  // tokenizer when the fetch fails.
  support::writeText(variant() / "tokenizer.json.corrupt", "left over");
  ModelHub::setOfflineMode(true);
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), kDamagedTokenizer);
  EXPECT_TRUE(logged("Cached tokenizer.json at " + (variant() / "tokenizer.json").string() +
                     " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"));
  bool warned = false;
  // Only the beginning is compared, because the text inside the parenthesis depends on the error.
  for (const auto& entry : sink->entries())
    warned |= entry.message.rfind("Could not re-download tokenizer.json (", 0) == 0;
  EXPECT_TRUE(warned);

  // A repair cut off after the damaged copy was set aside: offline the copy
  // is put back, since it may still serve; online the fetch replaces it.
  fs::remove(variant() / "tokenizer.json");
  support::writeText(variant() / "tokenizer.json.corrupt", kDamagedTokenizer);
  EXPECT_EQ(download(), variant());
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), kDamagedTokenizer);
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));

  ModelHub::setOfflineMode(false);
  // Recreates the same half-finished repair as above, this time with the hub reachable.
  fs::rename(variant() / "tokenizer.json", variant() / "tokenizer.json.corrupt");
  download();
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), soundTokenizer());
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));

  support::writeText(variant() / "tokenizer.json", kDamagedTokenizer);
  download();
  EXPECT_EQ(support::readText(variant() / "tokenizer.json"), soundTokenizer());
  EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
  EXPECT_TRUE(logged("Repaired tokenizer.json for latin/1120ms"));
}

}  // namespace
}  // namespace aurelo
