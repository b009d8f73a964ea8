/*
 * Runs the model store and the resource downloader against a fake hub and a temporary home
 * directory. The hub starts empty; tests write bundles to disk, serve them from the hub, or do
 * both, and where a bundle lies decides whether a call loads it, fetches it or fails. That work is
 * not repeated is shown by comparing the hub's request count, or the model pointers, before and
 * after a call. Errors are compared by kind through kindOf, and by text where the message must
 * name a file or a token count.
 */
#include "aurelo/tts/styletts2/style_tts2_model_store.h"

#include <gtest/gtest.h>

#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_names.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_resource_downloader.h"
#include "support/ml_model_writer.h"
#include "support/styletts2_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Stage = StyleTTS2ModelStore::Stage;
using support::StyleTTS2ModelBuilder;

constexpr const char* kRepo = "Sonhaus/StyleTTS-2-coreml";
constexpr const char* kKokoroRepo = "Sonhaus/kokoro-82m-coreml";

// Returns the kind of the StyleTTS2Error that `call` throws. An exception of another type is not
// caught here and ends the test. When nothing is thrown, the value returned is only a filler: a
// comparison with notInitialized would then hold, but the recorded failure still fails the test.
StyleTTS2Error::Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const StyleTTS2Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no StyleTTS2Error";
  return StyleTTS2Error::Kind::notInitialized;
}

class StyleTTS2StoreTest : public support::TempHomeTest {
 protected:
  StyleTTS2StoreTest() : hub(tempHome) {}

  // root() is what the store and ensureDefaultModels are given; folder() is the sub-folder they
  // use below it, and is what ensureBucket takes directly.
  fs::path root() const { return tempHome.root() / "models"; }
  fs::path folder() const { return root() / "styletts2"; }
  // Where the lexicon and G2P files are expected, as their downloader calls take no directory.
  fs::path defaultRoot() const { return tempHome.home() / ".cache" / "aurelo" / "Models"; }

  // Every StyleTTS2 bundle on the hub, below the repository's sub-folder.
  void serveModels() {
    // Staged outside folder(), so serving the bundles does not also put them where the store would
    // find them locally.
    const fs::path staging = tempHome.root() / "staging";
    StyleTTS2ModelBuilder::write(staging);
    for (const auto& [path, bytes] : StyleTTS2ModelBuilder::files(staging))
      hub.addFile(kRepo, "iteration_3/compiled/" + path, bytes);
  }

  testing::FakeHub hub;
};

// The units chosen for the store are no plain pass-through: with cpuAndGPU chosen, the text
// encoder still gets cpuOnly and decoderPre gets cpuAndNeuralEngine. A choice of cpuOnly overrides
// every row.
TEST_F(StyleTTS2StoreTest, ComputeUnitsPerModel) {
  const struct {
    Stage stage;
    MLComputeUnits units;
  } rows[] = {{Stage::textEncoder, MLComputeUnits::cpuOnly},       {Stage::bert, MLComputeUnits::all},
              {Stage::refEncoder, MLComputeUnits::cpuAndGPU},      {Stage::fusedDiffusionSampler, MLComputeUnits::all},
              {Stage::durationPredictor, MLComputeUnits::cpuOnly}, {Stage::fusedF0nHarSource, MLComputeUnits::cpuOnly},
              {Stage::decoderPre, MLComputeUnits::cpuAndNeuralEngine}, {Stage::decoderUpsample, MLComputeUnits::cpuOnly}};
  for (const auto& row : rows) {
    SCOPED_TRACE(StyleTTS2ModelStore::fileName(row.stage));
    EXPECT_EQ(StyleTTS2ModelStore::computeUnits(row.stage, MLComputeUnits::cpuAndGPU), row.units);
    EXPECT_EQ(StyleTTS2ModelStore::computeUnits(row.stage, MLComputeUnits::cpuOnly), MLComputeUnits::cpuOnly);
  }
}

TEST_F(StyleTTS2StoreTest, LoadsOnceAndBucketsOnDemand) {
  StyleTTS2ModelStore store(root(), MLComputeUnits::all);
  // 58 is the first count past the default model, so this call needs a bucket, and without an
  // earlier load there is no known folder to fetch it into.
  EXPECT_EQ(kindOf([&] { store.bertModel(58); }), StyleTTS2Error::Kind::notInitialized);
  EXPECT_EQ(kindOf([&] { store.repoDir(); }), StyleTTS2Error::Kind::notInitialized);

  // The hub serves nothing yet, so the load below can succeed only from these local files.
  StyleTTS2ModelBuilder::write(folder(), {.withBuckets = false});
  store.loadIfNeeded();
  EXPECT_EQ(store.repoDir(), folder());
  EXPECT_EQ(store.refEncoder()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  // 57 is the last count the default model holds. The pointers are compared, so an equal but
  // separately loaded model would not pass.
  EXPECT_EQ(store.bertModel(57), store.bert());
  EXPECT_EQ(store.samplerModel(1), store.fusedDiffusionSampler());

  // The bucket comes from the hub the first time and from memory after.
  serveModels();
  // 58 tokens resolve to the 64 bucket, which is neither loaded nor on disk at this point.
  const auto bucket = store.bertModel(58);
  EXPECT_EQ(bucket->configuration().computeUnits, MLComputeUnits::all);
  EXPECT_TRUE(fs::exists(folder() / "bert_fp16_t64.mlmodelc" / "model.mil"));
  // Asking for the BERT model alone also brought the sampler bundle of the same bucket to disk.
  EXPECT_TRUE(fs::exists(folder() / "fused_diffusion_sampler_fp16_t64.mlmodelc" / "model.mil"));
  // With the bundle gone from disk, the same pointer for 64 tokens, which share the bucket of 58,
  // can only come from memory.
  fs::remove_all(folder() / "bert_fp16_t64.mlmodelc");
  EXPECT_EQ(store.bertModel(64), bucket);
  EXPECT_EQ(kindOf([&] { store.samplerModel(300); }), StyleTTS2Error::Kind::noBucketAvailable);

  // A second load neither fetches nor reloads.
  const size_t requests = hub.server.requestCount();
  // Both checks are needed: an equal pointer rules out a reload, and an equal request count rules
  // out a fetch.
  const auto encoder = store.textEncoder();
  store.loadIfNeeded();
  EXPECT_EQ(store.textEncoder(), encoder);
  EXPECT_EQ(hub.server.requestCount(), requests);

  store.unload();
  EXPECT_EQ(kindOf([&] { store.textEncoder(); }), StyleTTS2Error::Kind::notInitialized);
  EXPECT_EQ(store.repoDir(), folder());
}

TEST_F(StyleTTS2StoreTest, ResolvesBuckets) {
  // The rows sit on both sides of each limit, such as 64 and 65. One token also gives 64: the
  // default model's limit of 57 is applied by bertModel and samplerModel, not here.
  const struct {
    int tokens, bucket;
  } rows[] = {{1, 64}, {58, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}};
  for (const auto& row : rows) EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(row.tokens), row.bucket) << row.tokens;
  try {
    StyleTTS2ModelStore::resolveBucket(257);
    ADD_FAILURE();
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.description(), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  }
}

TEST_F(StyleTTS2StoreTest, AnUnloadableModelIsNamed) {
  StyleTTS2ModelBuilder::write(folder(), {.withBuckets = false});
  // Overwrites one bundle with text that does not parse as a program; the other default models
  // stay loadable.
  support::MLModelWriter().write(folder() / "ref_encoder_fp16.mlmodelc", "program(1.3) { not a program");
  StyleTTS2ModelStore store(root(), MLComputeUnits::cpuOnly);
  try {
    store.loadIfNeeded();
    ADD_FAILURE();
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::corruptedModel);
    EXPECT_EQ(e.text(), "ref_encoder_fp16.mlmodelc");
  }
  // Models loaded before the failure stay.
  EXPECT_NO_THROW(store.bert());
  // bert is loaded and decoderPre is not, so the test also depends on the load order: bert before
  // the reference encoder, decoderPre after it.
  EXPECT_EQ(kindOf([&] { store.decoderPre(); }), StyleTTS2Error::Kind::notInitialized);
  // Once the model is mended, the next call loads the rest.
  StyleTTS2ModelBuilder::write(folder(), {.withBuckets = false});
  // loadIfNeeded does nothing once the text encoder is loaded, so the retry fills in decoderPre
  // only if the failed call left the text encoder unset.
  EXPECT_NO_THROW(store.loadIfNeeded());
  EXPECT_NO_THROW(store.decoderPre());
}

TEST_F(StyleTTS2StoreTest, DownloadsTheDefaultSetUnlessComplete) {
  // Nothing on the hub: the failure is the hub's, wrapped.
  EXPECT_EQ(kindOf([&] { StyleTTS2ResourceDownloader::ensureDefaultModels(root()); }),
            StyleTTS2Error::Kind::downloadFailed);

  serveModels();
  EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(root()), folder());
  EXPECT_TRUE(ModelFolderCompleteness::isComplete(folder(), ModelNames::StyleTTS2::requiredModels()));
  // The hub's listing rule brings the bucket bundles' .json and .bin files
  // along, never their programs: such a bundle is not taken for present.
  EXPECT_FALSE(fs::exists(folder() / "bert_fp16_t64.mlmodelc" / "model.mil"));
  StyleTTS2ResourceDownloader::ensureBucket(64, folder());
  EXPECT_TRUE(fs::exists(folder() / "bert_fp16_t64.mlmodelc" / "model.mil"));

  // Counted after the bucket fetch, so the repeated call has to find the default set complete on
  // disk without asking the hub.
  const size_t requests = hub.server.requestCount();
  EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(root()), folder());
  EXPECT_EQ(hub.server.requestCount(), requests);

  // A bundle an interrupted download left without its marker is fetched again.
  fs::remove(folder() / "decoder_pre_fp16.mlmodelc" / "coremldata.bin");
  StyleTTS2ResourceDownloader::ensureDefaultModels(root());
  EXPECT_TRUE(fs::exists(folder() / "decoder_pre_fp16.mlmodelc" / "coremldata.bin"));
}

TEST_F(StyleTTS2StoreTest, FetchesOnlyTheMissingBundlesOfABucket) {
  // The bucket size has to be exact: 100 is refused and not rounded up to 128, as resolveBucket
  // would do with a token count.
  EXPECT_EQ(kindOf([&] { StyleTTS2ResourceDownloader::ensureBucket(100, folder()); }),
            StyleTTS2Error::Kind::noBucketAvailable);
  serveModels();
  StyleTTS2ModelBuilder::write(folder(), {.omit = {"fused_diffusion_sampler_fp16_t128.mlmodelc"}});
  // An extra file the hub does not have. It would be lost if the complete BERT bundle were
  // replaced along with the missing sampler.
  support::writeText(folder() / "bert_fp16_t128.mlmodelc" / "kept", "local");
  StyleTTS2ResourceDownloader::ensureBucket(128, folder());
  EXPECT_EQ(support::readText(folder() / "bert_fp16_t128.mlmodelc" / "kept"), "local");
  EXPECT_TRUE(fs::exists(folder() / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "model.mil"));
  // The repository's sub-folder must not reappear below the local folder, nor may the temporary
  // download folder remain.
  EXPECT_FALSE(fs::exists(folder() / "iteration_3"));
  EXPECT_FALSE(fs::exists(folder() / ".fused_diffusion_sampler_fp16_t128.mlmodelc.download"));

  fs::remove_all(folder() / "bert_fp16_t256.mlmodelc");
  // Only the listing of this one bundle fails; the rest of the hub still answers.
  hub.server.route(testing::FakeHub::treeTarget(kRepo, "iteration_3/compiled/bert_fp16_t256.mlmodelc"),
                   {support::HttpReply::withStatus(404, "{}")});
  try {
    StyleTTS2ResourceDownloader::ensureBucket(256, folder());
    ADD_FAILURE();
  } catch (const StyleTTS2Error& e) {
    // rfind with position 0 tests for a prefix, so the cause that follows the dash is left open.
    EXPECT_EQ(e.description().rfind("StyleTTS2 download failed: bucket T=256 bundle bert_fp16_t256.mlmodelc \u2014 ", 0),
              0u)
        << e.description();
  }
  // A failed fetch leaves no bundle folder behind that a later call could take for present.
  EXPECT_FALSE(fs::exists(folder() / "bert_fp16_t256.mlmodelc"));
}

TEST_F(StyleTTS2StoreTest, LexiconAndG2PGoWhereTheirReadersLook) {
  EXPECT_EQ(kindOf([] { StyleTTS2ResourceDownloader::ensureLexiconCache(); }), StyleTTS2Error::Kind::downloadFailed);
  hub.addFile(kKokoroRepo, "us_lexicon_cache.json", "{}");
  EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(), defaultRoot() / "kokoro");
  EXPECT_EQ(support::readText(defaultRoot() / "kokoro" / "us_lexicon_cache.json"), "{}");

  // These files are served from the top of their repository, without the sub-folder that
  // serveModels adds.
  const fs::path staging = tempHome.root() / "g2p";
  for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
    support::MLModelWriter().write(staging / name, "program(1.3)\n{\n}\n");
  support::writeText(staging / "g2p_vocab.json", "{}");
  for (const auto& [path, bytes] : StyleTTS2ModelBuilder::files(staging)) hub.addFile(kKokoroRepo, path, bytes);
  StyleTTS2ResourceDownloader::ensureG2PAssets();
  EXPECT_TRUE(ModelFolderCompleteness::isComplete(defaultRoot() / "kokoro", ModelNames::G2P::requiredModels()));
  // Once the required files are complete, a second call must not reach the hub.
  const size_t requests = hub.server.requestCount();
  StyleTTS2ResourceDownloader::ensureG2PAssets();
  EXPECT_EQ(hub.server.requestCount(), requests);
}

}  // namespace
}  // namespace aurelo
