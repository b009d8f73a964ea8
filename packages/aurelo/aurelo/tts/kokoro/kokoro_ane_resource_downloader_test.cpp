/*
 * Runs the downloader and the model store against a fake hub and a temporary home directory. The
 * fixture holds the hub, the log capture and the path helpers. A test puts files on the hub, calls
 * the code, then checks the returned path, the file contents, the log messages or the number of
 * requests. Request counts are what prove a cache hit: a call that finds its files leaves the
 * count unchanged. Failures are covered from both sides, with required files expected to throw and
 * optional ones to return nothing.
 */
#include "aurelo/tts/kokoro/kokoro_ane_resource_downloader.h"

#include <gtest/gtest.h>

#include "aurelo/download/asset_downloader.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/tts/kokoro/kokoro_ane_error.h"
#include "aurelo/tts/kokoro/kokoro_ane_model_store.h"
#include "log/log_sink.h"
#include "support/kokoro_model_builder.h"
#include "support/mil_text.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using support::KokoroModelBuilder;

// The second half of this name is also the cache folder that english() and mandarin() build on, so
// the two must change together.
constexpr const char* kRepo = "Sonhaus/kokoro-82m-coreml";

class KokoroDownloadTest : public support::TempHomeTest {
 protected:
  // The base class is built first, so tempHome exists by the time the hub is given it.
  KokoroDownloadTest() : hub(tempHome), capture(std::make_shared<oslog::CaptureSink>()), scoped(capture) {}

  // The root used when a call passes std::nullopt as its directory, which is how these tests reach
  // the default cache inside the temporary home.
  fs::path models() const { return tempHome.home() / ".cache" / "aurelo" / "Models"; }
  fs::path english() const { return models() / "kokoro-82m-coreml" / "ANE"; }
  fs::path mandarin() const { return models() / "kokoro-82m-coreml" / "ANE-zh"; }

  // The English models, vocabulary and default voice on the hub.
  void serveEnglish() {
    // Staging lies outside models(), so building the files here does not fill the cache under
    // test.
    const fs::path staging = tempHome.root() / "staging";
    // One vocabulary entry is enough, and it explains the "(1 entries)" expected in the log.
    KokoroModelBuilder::write(staging, {.vocab = {{"a", 5}}});
    support::writeText(staging / "af_heart.bin", KokoroModelBuilder::voicePack());
    // files() gives paths relative to staging. The "ANE/" prefix puts them where the English
    // variant looks, so af_heart.bin is served as ANE/af_heart.bin.
    for (const auto& [path, bytes] : KokoroModelBuilder::files(staging)) hub.addFile(kRepo, "ANE/" + path, bytes);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Keeps the two categories under test in the order they were logged; the load-order check
    // below depends on that order.
    for (const auto& e : capture->entries())
      if (e.category == "KokoroAneModelStore" || e.category == "KokoroAneResourceDownloader") out.push_back(e.message);
    return out;
  }
  // Matches a part of a message, so a caller can leave out variable text such as a duration or the
  // end of an error.
  bool logged(const std::string& text) const {
    for (const auto& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  // Failed requests count too: a 404 followed by a successful fetch of the same file gives 2.
  size_t fileRequests(const std::string& path) const {
    return hub.server.requestCount(testing::FakeHub::fileTarget(kRepo, path));
  }

  testing::FakeHub hub;
  // Must stay declared before `scoped`, whose initialiser reads it; members are built in
  // declaration order.
  std::shared_ptr<oslog::CaptureSink> capture;
  oslog::ScopedSink scoped;
};

TEST_F(KokoroDownloadTest, StoreDownloadsOnceAndFindsTheCacheOnTheNextStart) {
  serveEnglish();
  {
    KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::defaultPreset(), KokoroAneVariant::english);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.repoDirectory(), english());
  }
  std::vector<std::string> loaded;
  // The prefix "  loaded " is 9 characters long, so the name starts at 9 and ends at " in ". For
  // KokoroTail.mlmodelc, " in " is found at 28, and 28 - 9 gives the name's 19 characters.
  for (const auto& m : messages())
    if (m.rfind("  loaded ", 0) == 0) loaded.push_back(m.substr(9, m.find(" in ") - 9));
  // Comparing vectors checks the order of loading as well as the set of seven bundles.
  EXPECT_EQ(loaded, (std::vector<std::string>{"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc",
                                              "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
                                              "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",
                                              "KokoroTail.mlmodelc"}));
  EXPECT_TRUE(logged("Loaded vocab (1 entries)"));
  EXPECT_TRUE(logged("Loaded voice pack 'af_heart'"));
  EXPECT_EQ(fileRequests("ANE/vocab.json"), 1u);

  // Taken after the first start; an equal count after the second load shows that it sent no
  // request, whatever the hub would have answered.
  const size_t requests = hub.server.requestCount();
  hub.server.setFallback([](const support::HttpRequest&) { return support::HttpReply::withStatus(500); });
  KokoroAneModelStore again(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  again.loadIfNeeded();
  EXPECT_TRUE(again.isLoaded());
  EXPECT_EQ(hub.server.requestCount(), requests);
  EXPECT_TRUE(logged("Kokoro models (english) found in cache at " + english().string()));
  // The second store asked for cpuOnly where the first used the default preset, so this shows the
  // choice reaching a loaded model.
  EXPECT_EQ(again.model(KokoroAneStage::tail)->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
}

TEST_F(KokoroDownloadTest, AnInterruptedDownloadIsNotTakenForTheModels) {
  serveEnglish();
  // A temporary store, loaded just to fill the cache with a complete set.
  KokoroAneModelStore(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english).loadIfNeeded();
  const auto& names = ModelNames::KokoroAne::requiredModels();
  ASSERT_TRUE(ModelFolderCompleteness::isComplete(english(), names));
  const fs::path noise = english() / "KokoroNoise_v2.mlmodelc";
  // A transfer cut off inside the bundle leaves its half-received file...
  support::writeText(noise / "metadata.json.partial", "[");
  // Nothing has been removed yet, so the leftover partial file is by itself enough to make the
  // folder incomplete.
  EXPECT_FALSE(ModelFolderCompleteness::isComplete(english(), names));
  // Clears the first cause so that the missing marker is tested alone.
  fs::remove(noise / "metadata.json.partial");
  // ... and one cut off between files leaves the program without its marker.
  fs::remove(noise / "coremldata.bin");
  EXPECT_FALSE(ModelFolderCompleteness::isComplete(english(), names));

  // The first load already fetched this file, so the check below is relative: exactly one more
  // request.
  const size_t before = fileRequests("ANE/KokoroNoise_v2.mlmodelc/coremldata.bin");
  KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, std::nullopt);
  EXPECT_EQ(fileRequests("ANE/KokoroNoise_v2.mlmodelc/coremldata.bin"), before + 1);
  EXPECT_TRUE(ModelFolderCompleteness::isComplete(english(), names));
}

TEST_F(KokoroDownloadTest, AMissingBundleAfterTheDownloadFailsTheLoad) {
  serveEnglish();
  // An empty listing makes the hub report no files for this bundle, so the download brings the
  // others and leaves this one out.
  hub.server.route(testing::FakeHub::treeTarget(kRepo, "ANE/KokoroNoise_v2.mlmodelc"),
                   {support::HttpReply::ok("[]", {{"Content-Type", "application/json"}})});
  KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  EXPECT_THROW(store.loadIfNeeded(), foundation::Error);
  EXPECT_FALSE(store.isLoaded());
}

TEST_F(KokoroDownloadTest, StoreStatesBeforeAndAfterLoading) {
  serveEnglish();
  KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
  // Returns the text of a KokoroAneError. Another exception type is not caught here and would fail
  // the test.
  auto description = [](auto&& f) {
    try {
      f();
    } catch (const KokoroAneError& e) {
      return e.description();
    }
    return std::string("no error");
  };
  // A voice pack needs the repository folder, which is unknown before loading; hence a message
  // different from that of a missing model.
  EXPECT_EQ(description([&] { store.voicePack("af_heart"); }),
            "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
  EXPECT_EQ(description([&] { store.vocabulary(); }), "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");
  EXPECT_EQ(description([&] { store.model(KokoroAneStage::noise); }),
            "KokoroAne model 'KokoroNoise_v2.mlmodelc' not loaded. Call initialize() first.");
  store.loadIfNeeded();
  const auto first = store.voicePack("af_heart");
  EXPECT_EQ(store.voicePack("af_heart"), first);
  // Cleanup puts the store back in its unloaded state, where model() throws, but does not end its
  // use: the next loadIfNeeded() works again.
  store.cleanup();
  EXPECT_FALSE(store.isLoaded());
  EXPECT_THROW(store.model(KokoroAneStage::albert), KokoroAneError);
  store.loadIfNeeded();
  EXPECT_TRUE(store.isLoaded());
}

TEST_F(KokoroDownloadTest, VoicePacksByVariantAndCleanedName) {
  hub.addFile(kRepo, "ANE/af_heart.bin", "english voice");
  hub.addFile(kRepo, "ANE-zh/voices/zf_001.bin", "mandarin voice");
  // Cached already: a prepended letter cannot be fetched (no URL takes it).
  support::writeText(english() / "\u0D4Esecret.bin", "prepended letter");
  support::writeText(english() / "\u0D4E\u0D4Esecret.bin", "prepended letters");
  struct Row {
    std::string name;
    KokoroAneVariant variant;
    fs::path folder;
    fs::path file;
  };
  const Row rows[] = {
      {"af_heart", KokoroAneVariant::english, english(), english() / "af_heart.bin"},
      {"../af_heart", KokoroAneVariant::english, english(), english() / "af_heart.bin"},
      {"zf_001", KokoroAneVariant::mandarin, mandarin(), mandarin() / "voices" / "zf_001.bin"},
      // A prepended letter joins the "/" after it into one character; the
      // slash and the dots are still dropped.
      {"\u0D4E/secret", KokoroAneVariant::english, english(), english() / "\u0D4Esecret.bin"},
      {"\u0D4E.\u0D4E./secret", KokoroAneVariant::english, english(), english() / "\u0D4E\u0D4Esecret.bin"},
  };
  // The order of the rows matters. The first fetches af_heart.bin; the second, "../af_heart",
  // loses its dots and slash and finds that same file, so one request serves both.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(KokoroAneResourceDownloader::ensureVoicePack(r.name, r.folder, r.variant), r.file);
  }
  EXPECT_EQ(support::readText(mandarin() / "voices" / "zf_001.bin"), "mandarin voice");
  EXPECT_EQ(fileRequests("ANE/af_heart.bin"), 1u);  // the cleaned name found the cached file
  // The uncleaned name must show up neither in a request nor, as checked next, as a folder in the
  // cache.
  EXPECT_EQ(fileRequests("ANE/\u0D4E/secret.bin"), 0u);
  EXPECT_FALSE(fs::exists(english() / "\u0D4E"));
  // The served text is 14 bytes long, which is logged as 0 KB.
  EXPECT_TRUE(logged("Downloaded voice pack 'zf_001' (0 KB)"));
  try {
    // Nothing of "../" survives the cleaning, so there is no file to ask for. The error quotes the
    // name as it was given.
    KokoroAneResourceDownloader::ensureVoicePack("../", english(), KokoroAneVariant::english);
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.description(), "KokoroAne download failed: Invalid voice name: ../");
  }
  // This name is well formed but absent from the hub, so the error is the asset downloader's, and
  // no file may remain under the final name.
  EXPECT_THROW(KokoroAneResourceDownloader::ensureVoicePack("am_adam", english(), KokoroAneVariant::english),
               AssetDownloader::Error);
  EXPECT_FALSE(fs::exists(english() / "am_adam.bin"));
}

TEST_F(KokoroDownloadTest, MandarinAssetsRequiredAndOptional) {
  // Each file's content is its own name, so reading one back shows that the right file was stored.
  for (const char* name : {"pinyin_single.bin", "pinyin_phrases.bin", "jieba_hmm_start.bin", "jieba_hmm_trans.bin"})
    hub.addFile(kRepo, std::string("ANE-zh/assets/") + name, name);
  EXPECT_EQ(KokoroAneResourceDownloader::ensureMandarinG2P(mandarin()), mandarin() / "g2p");
  EXPECT_EQ(support::readText(mandarin() / "g2p" / "pinyin_single.bin"), "pinyin_single.bin");

  // The emission table is missing on the hub: the first two stay cached.
  EXPECT_EQ(KokoroAneResourceDownloader::ensureMandarinJiebaHmm(mandarin()), std::nullopt);
  EXPECT_TRUE(fs::exists(mandarin() / "g2p" / "jieba_hmm_trans.bin"));
  EXPECT_TRUE(logged("Jieba HMM asset 'jieba_hmm_emit.bin' unavailable (Unexpected response (status 404)"));
  // With the table now on the hub, a second call fetches just what was missing: the start table
  // stays at 1 request, while the emission table reaches 2, one failed and one successful.
  hub.addFile(kRepo, "ANE-zh/assets/jieba_hmm_emit.bin", "emit");
  EXPECT_EQ(KokoroAneResourceDownloader::ensureMandarinJiebaHmm(mandarin()), mandarin() / "g2p");
  EXPECT_EQ(fileRequests("ANE-zh/assets/jieba_hmm_start.bin"), 1u);
  EXPECT_EQ(fileRequests("ANE-zh/assets/jieba_hmm_emit.bin"), 2u);

  // g2pW text files present, compiled model absent: nothing, and no request.
  support::writeText(mandarin() / "g2pw" / "vocab.txt", "a");
  support::writeText(mandarin() / "g2pw" / "POLYPHONIC_CHARS.txt", "b");
  const size_t requests = hub.server.requestCount();
  EXPECT_EQ(KokoroAneResourceDownloader::ensureMandarinG2pw(mandarin()), std::nullopt);
  EXPECT_EQ(hub.server.requestCount(), requests);
  EXPECT_TRUE(logged("g2pW CoreML bundle missing at " + (mandarin() / "g2pw" / "g2pw.mlmodelc").string()));
  // An empty folder is enough to count as present; its contents are not examined at this point.
  fs::create_directories(mandarin() / "g2pw" / "g2pw.mlmodelc");
  EXPECT_EQ(KokoroAneResourceDownloader::ensureMandarinG2pw(mandarin()), mandarin() / "g2pw");

  // The other dictionary is still cached, so the one failing request is enough to make the
  // required set throw, where the optional tables gave nothing.
  fs::remove(mandarin() / "g2p" / "pinyin_phrases.bin");
  hub.server.route(testing::FakeHub::fileTarget(kRepo, "ANE-zh/assets/pinyin_phrases.bin"),
                   {support::HttpReply::withStatus(500)});
  EXPECT_THROW(KokoroAneResourceDownloader::ensureMandarinG2P(mandarin()), AssetDownloader::Error);
}

TEST_F(KokoroDownloadTest, EnglishG2PAssetsAndLexicon) {
  const fs::path kokoro = models() / "kokoro";
  // The hub has no lexicon yet, so the optional file gives nothing and logs a line instead of
  // throwing.
  EXPECT_EQ(KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt), std::nullopt);
  EXPECT_TRUE(logged("English lexicon cache unavailable ("));
  hub.addFile(kRepo, "us_lexicon_cache.json", "{}");
  // The result is the folder that holds the lexicon, not the path of the file.
  EXPECT_EQ(KokoroAneResourceDownloader::ensureEnglishLexicon(std::nullopt), kokoro);
  EXPECT_EQ(support::readText(kokoro / "us_lexicon_cache.json"), "{}");

  const fs::path staging = tempHome.root() / "g2p";
  support::MLModelWriter().write(staging / "G2PEncoder.mlmodelc", support::mil::program("tensor<fp32, [1]> x", "", "x"));
  support::MLModelWriter().write(staging / "G2PDecoder.mlmodelc", support::mil::program("tensor<fp32, [1]> x", "", "x"));
  support::writeText(staging / "g2p_vocab.json", "{}");
  // These go to the root of the repository, without the "ANE/" prefix of the synthesis models.
  for (const auto& [path, bytes] : KokoroModelBuilder::files(staging)) hub.addFile(kRepo, path, bytes);
  // The folder already exists because the lexicon was stored in it, so its mere presence must not
  // pass for a complete G2P set.
  KokoroAneResourceDownloader::ensureG2PAssets(std::nullopt);
  EXPECT_TRUE(ModelFolderCompleteness::isComplete(kokoro, ModelNames::G2P::requiredModels()));
  const size_t requests = hub.server.requestCount();
  KokoroAneResourceDownloader::ensureG2PAssets(std::nullopt);
  EXPECT_EQ(hub.server.requestCount(), requests);
}

}  // namespace
}  // namespace aurelo
