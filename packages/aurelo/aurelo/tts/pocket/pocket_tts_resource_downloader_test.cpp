/*
 * Runs PocketTtsResourceDownloader against a fake hub and checks both the files left on disk and
 * the requests made. servePack() builds a pack in a staging folder and publishes its files, and
 * the tests download it into a temporary home, damage or remove parts, and call the ensure
 * functions again. Request counts tell a cache hit from a new fetch. The last test needs no hub
 * and checks the skip rule alone.
 */
#include "aurelo/tts/pocket/pocket_tts_resource_downloader.h"

#include <gtest/gtest.h>

#include "aurelo/download/asset_downloader.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_test_pack.h"
#include "log/log_sink.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using D = PocketTtsResourceDownloader;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

constexpr const char* kRepo = "Sonhaus/pocket-tts-coreml";
constexpr int kLayers = 6;

class PocketTtsDownloadTest : public support::TempHomeTest {
 protected:
  // The hub is given the temporary home, which the base class has already built. The sink has to
  // exist before scoped takes it.
  PocketTtsDownloadTest() : hub(tempHome), capture(std::make_shared<oslog::CaptureSink>()), scoped(capture) {}

  // The tests pass no directory, so files land under the default cache root, which lies inside the
  // temporary home.
  fs::path repository() const { return tempHome.home() / ".cache" / "aurelo" / "Models" / "pocket-tts"; }
  fs::path english() const { return repository() / "v2.1" / "english"; }

  // The english pack on the hub, with the files a download leaves out.
  void servePack(bool withStateModel = true, bool bosBeforeVoice = true) {
    // Staging lies outside the cache, so building the pack cannot make it look downloaded.
    const fs::path staging = tempHome.root() / "staging";
    testing::writePocketPack(staging, kLayers, bosBeforeVoice);
    // Removed before the files are listed, so the hub never offers the state model.
    if (!withStateModel) fs::remove_all(staging / "pocket_state.mlmodelc");
    for (const auto& [path, bytes] : support::PocketTtsModelBuilder::files(staging))
      hub.addFile(kRepo, "v2.1/english/" + path, bytes);
    // Names the skip rule has to leave out. "constants_bin/constants/x.bin" puts the excluded
    // folder below one that is kept, to show that the rule looks at every level.
    for (const char* extra : {"verify.wav", ".DS_Store", "old.mlpackage", "cond.mlpackage/Manifest.json",
                              "constants/table.bin", "constants_bin/constants/x.bin"})
      hub.addFile(kRepo, std::string("v2.1/english/") + extra, "x");
    hub.addFile(kRepo, "v2.1/english/constants_bin/alba.safetensors", testing::pocketVoiceFile(kLayers, 2));
  }

  // Counts requests for one file only, which lets a test tell a refetched file from one left
  // alone.
  size_t fileRequests(const std::string& path) const {
    return hub.server.requestCount(testing::FakeHub::fileTarget(kRepo, path));
  }
  // Searches all categories, as lines from any logger count here.
  bool logged(const std::string& text) const {
    for (const auto& e : capture->entries())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }

  testing::FakeHub hub;
  std::shared_ptr<oslog::CaptureSink> capture;
  oslog::ScopedSink scoped;
};

TEST_F(PocketTtsDownloadTest, DownloadsThePackOnceAndKeepsOnlyItsPrecision) {
  servePack();
  EXPECT_EQ(D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu), english());
  EXPECT_TRUE(fs::exists(english() / "flowlm_step.mlmodelc" / "model.mil"));
  // The pack was served with both flow-LM models; the one for int8 is removed once the download
  // ends.
  EXPECT_FALSE(fs::exists(english() / "flowlm_stepv2.mlmodelc"));
  EXPECT_TRUE(fs::exists(english() / "pocket_state.mlmodelc"));  // the other placements' models come along
  for (const char* skipped : {"verify.wav", ".DS_Store", "old.mlpackage", "cond.mlpackage", "constants",
                              "constants_bin/constants"})
    EXPECT_FALSE(fs::exists(english() / skipped)) << skipped;
  EXPECT_TRUE(logged("Removed unused PocketTTS variant on disk: flowlm_stepv2.mlmodelc"));
  EXPECT_TRUE(D::isPackComplete(english(), Precision::fp16, Placement::gpu));

  // The second call must find the pack complete and leave the request count as it was.
  const size_t requests = hub.server.requestCount();
  D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu);
  EXPECT_EQ(hub.server.requestCount(), requests);
  EXPECT_TRUE(logged("PocketTTS english (fp16) models found in cache"));

  // int8 is missing its flow-LM file: the pack comes again and the fp16 file goes.
  D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::int8, Placement::gpu);
  EXPECT_TRUE(fs::exists(english() / "flowlm_stepv2.mlmodelc"));
  EXPECT_FALSE(fs::exists(english() / "flowlm_step.mlmodelc"));
}

// Damages a complete pack in three ways and checks that each is noticed and repaired without
// fetching intact files again.
TEST_F(PocketTtsDownloadTest, AnInterruptedPackIsFetchedAgainFromWhereItStopped) {
  servePack();
  D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu);
  const std::string marker = "v2.1/english/mimi_decoder.mlmodelc/coremldata.bin";
  const std::string weights = "v2.1/english/mimi_decoder.mlmodelc/weights/weight.bin";
  const std::string table = "v2.1/english/constants_bin/text_embed_table.bin";
  // The baseline for the counts at the end: one request from the first download.
  ASSERT_EQ(fileRequests(weights), 1u);

  struct Cut {
    const char* name;
    std::function<void()> apply;
  };
  // The cuts cover a model without its weights, a model file present only as a .partial, and a
  // missing file in constants_bin, which the completeness check has to look for by name.
  const std::vector<Cut> cuts = {
      {"weights missing", [&] { fs::remove(english() / "mimi_decoder.mlmodelc/weights/weight.bin"); }},
      {"half-received file",
       [&] {
         fs::remove(english() / "mimi_decoder.mlmodelc/coremldata.bin");
         support::writeText(english() / "mimi_decoder.mlmodelc/coremldata.bin.partial", "x");
       }},
      {"constants file missing", [&] { fs::remove(english() / "constants_bin/text_embed_table.bin"); }},
  };
  // The cuts run one after another on the same pack, so each relies on the previous ensureModels()
  // having made it whole.
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    cut.apply();
    EXPECT_FALSE(D::isPackComplete(english(), Precision::fp16, Placement::gpu));
    D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu);
    EXPECT_TRUE(D::isPackComplete(english(), Precision::fp16, Placement::gpu));
  }
  // One request from the first download and one after the cut that removed the weights; the other
  // two cuts must not add a third.
  EXPECT_EQ(fileRequests(weights), 2u);
  EXPECT_EQ(fileRequests(table), 2u);
  // A lower bound, because resuming the half-received file may take more than one request.
  EXPECT_GE(fileRequests(marker), 2u);
  EXPECT_EQ(fileRequests("v2.1/english/cond_prefill.mlmodelc/model.mil"), 1u);  // what was complete stays
}

TEST_F(PocketTtsDownloadTest, BackfillsTheBosBeforeVoiceVectorOfACachedPack) {
  servePack();
  D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu);
  const fs::path bos = english() / "constants_bin" / "bos_before_voice.bin";
  // The vector is not part of the completeness check, so the pack still counts as cached and only
  // this file is fetched.
  fs::remove(bos);
  D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu);
  EXPECT_TRUE(fs::exists(bos));
  EXPECT_TRUE(logged("Wrote bos_before_voice.bin (4096 bytes)"));

  fs::remove(bos);
  // From here the hub answers 404 for the vector. The call must still return the language root and
  // report the failure only in the log.
  hub.server.route(testing::FakeHub::fileTarget(kRepo, "v2.1/english/constants_bin/bos_before_voice.bin"),
                   {support::HttpReply::withStatus(404)});
  EXPECT_EQ(D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu), english());
  EXPECT_TRUE(logged("Failed to backfill bos_before_voice.bin for english: Unexpected response (status 404) while "
                     "downloading bos_before_voice.bin (english). Cloned-voice v1 prefill will fail until this file "
                     "is available; shipped snapshot voices are unaffected."));
}

TEST_F(PocketTtsDownloadTest, StatePlacementNeedsTheStateModel) {
  servePack(false);
  // The second attempt shows that the failure is not remembered as success: the pack is still
  // incomplete for this placement, so the same error comes again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::aneState);
      ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& e) {
      EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
      EXPECT_NE(e.text().find("pocket_state.mlmodelc"), std::string::npos);
      EXPECT_NE(e.text().find((english() / "pocket_state.mlmodelc").string() + "."), std::string::npos);
    }
  }
  // The rest of the pack stays on disk although the call threw.
  EXPECT_TRUE(fs::exists(english() / "mimi_decoder.mlmodelc"));
}

TEST_F(PocketTtsDownloadTest, VoicesByCleanedName) {
  servePack();
  const fs::path root = D::ensureModels(PocketTtsLanguage::english, std::nullopt, Precision::fp16, Placement::gpu);
  // Removes the copy that came with the pack, so the next call has to take the single-file path.
  fs::remove(root / "constants_bin" / "alba.safetensors");
  // Cleaning turns "al-ba!" into "alba", so the served file is found; its snapshot length of 2 is
  // the one servePack() wrote.
  const auto voice = D::ensureVoice("al-ba!", PocketTtsLanguage::english, root);
  ASSERT_TRUE(voice.cacheSnapshot);
  EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 2);
  EXPECT_TRUE(logged("Downloaded voice 'alba' (" + std::to_string(testing::pocketVoiceFile(kLayers, 2).size() / 1024) + " KB)"));
  D::ensureVoice("alba", PocketTtsLanguage::english, root);
  EXPECT_EQ(fileRequests("v2.1/english/constants_bin/alba.safetensors"), 2u);  // the pack's, then the single fetch

  try {
    // Nothing remains of "?!" after cleaning, and the message quotes the name as it was given.
    D::ensureVoice("?!", PocketTtsLanguage::english, root);
    ADD_FAILURE() << "no error";
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.text(), "Invalid voice name: ?!");
  }
  try {
    D::ensureVoice("nobody", PocketTtsLanguage::english, root);
    ADD_FAILURE() << "no error";
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.description(), "Unexpected response (status 404) while downloading nobody voice prompt (english)");
  }
  // The 404 is thrown before anything is written, so a later call does not mistake an error body
  // for a voice.
  EXPECT_FALSE(fs::exists(root / "constants_bin" / "nobody.safetensors"));
}

TEST_F(PocketTtsDownloadTest, MimiEncoderOnceAndOnlyWhenServed) {
  // An encoder the hub does not list has to end in an exception, not in a path to nothing. The
  // exact type is left open.
  EXPECT_THROW(D::ensureMimiEncoder(std::nullopt), std::exception);  // nothing listed on the hub
  // The encoder is only downloaded here, never loaded, so another model's files can take its
  // place.
  support::PocketTtsModelBuilder::writeFlowDecoder(tempHome.root() / "encoder");
  for (const auto& [path, bytes] : support::PocketTtsModelBuilder::files(tempHome.root() / "encoder"))
    hub.addFile(kRepo, "mimi_encoderv2.mlmodelc/" + path, bytes);
  const fs::path encoder = D::ensureMimiEncoder(std::nullopt);
  EXPECT_EQ(encoder, repository() / "mimi_encoderv2.mlmodelc");
  const size_t requests = hub.server.requestCount();
  // The second call has to return the same path from disk, with no further request.
  EXPECT_EQ(D::ensureMimiEncoder(std::nullopt), encoder);
  EXPECT_EQ(hub.server.requestCount(), requests);
}

TEST(PocketTtsSkipRuleTest, LeavesOutWhatThePackDoesNotNeed) {
  struct Row {
    const char* path;
    bool skipped;
  };
  // Pairs that differ by little: "constants" as a whole component is skipped at any depth, even as
  // the entire path, while "constants_bin" and "my_constants" are kept. "a.mlpackage" is skipped
  // both as the last component and as a parent folder.
  const std::vector<Row> rows = {
      {"v2.1/english/.DS_Store", true},        {"v2.1/english/verify.wav", true},
      {"v2.1/english/a.mlpackage", true},      {"v2.1/english/a.mlpackage/Data/x", true},
      {"v2.1/english/constants/t.bin", true},  {"constants", true},
      {"v2.1/english/constants_bin/t.bin", false}, {"v2.1/english/x.mlmodelc/model.mil", false},
      {"v2.1/english/my_constants/t", false},
  };
  for (const auto& row : rows) EXPECT_EQ(D::shouldSkipAsset(row.path), row.skipped) << row.path;
}

}  // namespace
}  // namespace aurelo
