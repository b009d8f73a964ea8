/*
 * Tests the model store and its downloader against a temporary home and a fake hub. Some tests
 * write a model set straight into the cache folder, so that loading finds it complete; others
 * serve files from the hub and count requests to show when the cache is used. Failures are checked
 * by error kind and, where the text matters, by the full description.
 */
#include "aurelo/tts/supertonic/supertonic3_model_store.h"

#include <gtest/gtest.h>

#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "aurelo/tts/supertonic/supertonic3_resource_downloader.h"
#include "support/supertonic3_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
using support::Supertonic3ModelBuilder;
using support::Supertonic3ModelOptions;

constexpr const char* kRepo = "Sonhaus/supertonic-3-coreml";

// Runs the call and returns the kind of the Supertonic3Error it throws. If nothing is thrown the
// test is marked failed, and emptyText is returned just to satisfy the return type; other
// exception types pass through to the test framework.
Supertonic3Error::Kind kindOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Supertonic3Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no Supertonic3Error";
  return Supertonic3Error::Kind::emptyText;
}

// The base class sets up tempHome before the hub member is built from it, so the hub can take it
// in the constructor.
class Supertonic3StoreTest : public support::TempHomeTest {
 protected:
  Supertonic3StoreTest() : hub(tempHome) {}

  fs::path root() const { return tempHome.root() / "models"; }
  // Where the downloader puts the set below root(). Tests pass root() to the code and write or
  // inspect files here.
  fs::path folder() const { return root() / "supertonic-3"; }

  // Every file of the variant (and the voices) on the hub.
  void serve(const Supertonic3ModelOptions& options) {
    const fs::path staging = tempHome.root() / "staging";
    Supertonic3ModelBuilder::write(staging, options);
    for (const char* voice : {"F1", "M3"})
      Supertonic3ModelBuilder::writeVoiceStyle(staging / "voice_styles" / (std::string(voice) + ".json"));
    // Paths are registered relative to the staging folder, which mirrors the repository's layout.
    // Staging lies outside root(), so serving files does not fill the cache.
    for (const auto& [path, bytes] : Supertonic3ModelBuilder::files(staging)) hub.addFile(kRepo, path, bytes);
  }

  testing::FakeHub hub;
};

TEST_F(Supertonic3StoreTest, BucketsLoadOnDemand) {
  Supertonic3ModelStore store(root(), MLComputeUnits::all, VE::aneBucketed(Q::int4));
  // A length of 100 fits a bucket and so gets as far as the missing folder, whereas 513 is refused
  // on size before the folder is looked at.
  EXPECT_EQ(kindOf([&] { store.vectorEstimator(100); }), Supertonic3Error::Kind::notInitialized);
  EXPECT_EQ(kindOf([&] { store.vectorEstimator(513); }), Supertonic3Error::Kind::inferenceFailed);
  EXPECT_EQ(kindOf([&] { store.unicodeIndexerURL(); }), Supertonic3Error::Kind::notInitialized);
  EXPECT_EQ(kindOf([&] { store.textEncoder(); }), Supertonic3Error::Kind::notInitialized);

  // Writing the complete set into the cache lets loadIfNeeded() proceed without the hub.
  Supertonic3ModelBuilder::write(folder(), {.veVariant = "ane-int4"});
  store.loadIfNeeded();
  store.loadIfNeeded();
  EXPECT_EQ(store.config(), Supertonic3Config::defaults());
  EXPECT_EQ(store.unicodeIndexerURL(), folder() / "unicode_indexer.json");
  const struct {
    // Covers both sides of a bucket edge: 128 fits exactly, 129 moves up to 256, and 512 is the
    // last length accepted.
    int latent, padded;
  } rows[] = {{100, 128}, {128, 128}, {129, 256}, {512, 512}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.latent);
    const auto choice = store.vectorEstimator(row.latent);
    EXPECT_EQ(choice.paddedLength, row.padded);
    EXPECT_EQ(choice.model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // The same pointer from a second request shows that the bucket's model came from the store's
    // map and was not loaded again.
    EXPECT_EQ(store.vectorEstimator(row.latent).model, choice.model);
  }
  try {
    store.vectorEstimator(513);
    ADD_FAILURE();
  } catch (const Supertonic3Error& e) {
    EXPECT_EQ(e.description(),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; "
              "use a dynamic VectorEstimator");
  }
  store.unload();
  EXPECT_EQ(kindOf([&] { store.vocoder(); }), Supertonic3Error::Kind::notInitialized);
  // unload() drops the models but keeps the folder, unlike the vocoder checked just above.
  EXPECT_EQ(store.repoDir(), folder());
}

TEST_F(Supertonic3StoreTest, DynamicVariantsAndConfig) {
  const struct {
    VE option;
    std::optional<std::string> variant;
    MLComputeUnits chosen, expected;
  } rows[] = {{VE::dynamic(Q::int8), "dyn-int8", MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
              {VE::dynamic(Q::int8), "dyn-int8", MLComputeUnits::all, MLComputeUnits::cpuAndGPU},
              {VE::fp16Dynamic(), std::nullopt, MLComputeUnits::cpuAndNeuralEngine,
               MLComputeUnits::cpuAndNeuralEngine}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variant.value_or("fp16"));
    // Starts each row from an empty folder, so files of the previous variant cannot satisfy the
    // next one.
    fs::remove_all(folder());
    Supertonic3ModelBuilder::write(folder(), {.veVariant = row.variant});
    // The sample rate and latent dimension are checked below; the unknown key "extra" must not
    // make decoding fail.
    support::writeText(folder() / "tts.json",
                       "{\"ae\": {\"sample_rate\": 22050, \"base_chunk_size\": 256}, "
                       "\"ttl\": {\"chunk_compress_factor\": 3, \"latent_dim\": 8, \"extra\": 1}}");
    Supertonic3ModelStore store(root(), row.chosen, row.option);
    store.loadIfNeeded();
    EXPECT_EQ(store.config().ae.sampleRate, 22050);
    EXPECT_EQ(store.config().ttl.latentDim, 8);
    // 2000 is far beyond the largest bucket, yet a dynamic estimator accepts it and asks for no
    // padding.
    const auto choice = store.vectorEstimator(2000);
    EXPECT_EQ(choice.paddedLength, 2000);
    EXPECT_EQ(choice.model->configuration().computeUnits, row.expected);
    // The shared models keep the chosen units even where the vector estimator's are changed, as
    // with `all` in the second row.
    EXPECT_EQ(store.textEncoder()->configuration().computeUnits, row.chosen);
  }
  // Only "ae": the whole file is refused and every default stays.
  support::writeText(folder() / "tts.json", "{\"ae\": {\"sample_rate\": 22050, \"base_chunk_size\": 256}}");
  // The folder still holds the fp16 set of the last row, so this store must use the same variant.
  Supertonic3ModelStore store(root(), MLComputeUnits::cpuOnly, VE::fp16Dynamic());
  store.loadIfNeeded();
  EXPECT_EQ(store.config(), Supertonic3Config::defaults());
}

TEST_F(Supertonic3StoreTest, LoadFailures) {
  Supertonic3ModelBuilder::write(folder(), {.veVariant = "dyn-int6"});
  // The bundle keeps its files, so the cache check passes and the fault appears when CoreML loads
  // the program. The vocoder comes third in the load order, which leaves the text encoder loaded.
  support::writeText(folder() / "Vocoder.mlmodelc" / "model.mil", "not a program");
  Supertonic3ModelStore broken(root(), MLComputeUnits::cpuOnly, VE::dynamic(Q::int6));
  try {
    broken.loadIfNeeded();
    ADD_FAILURE();
  } catch (const Supertonic3Error& e) {
    EXPECT_EQ(e.kind(), Supertonic3Error::Kind::corruptedModel);
    EXPECT_EQ(e.text(), "Vocoder.mlmodelc");
  }
  EXPECT_NO_THROW(broken.textEncoder());  // loaded before the failure
  EXPECT_EQ(kindOf([&] { broken.vocoder(); }), Supertonic3Error::Kind::notInitialized);
  // Once the model is mended, the next call loads the rest.
  Supertonic3ModelBuilder::write(folder(), {.veVariant = "dyn-int6"});
  // The vocoder is still unset, so the early return is not taken and the load runs again.
  EXPECT_NO_THROW(broken.loadIfNeeded());
  EXPECT_NO_THROW(broken.vocoder());

  fs::remove_all(folder());
  Supertonic3ModelBuilder::write(folder(), {.veVariant = "ane-int8",
                                            .omit = {"VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc"}});
  // An empty directory under the bundle's name: a check for mere existence would accept it, a
  // check for completeness does not.
  fs::create_directories(folder() / "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc");
  Supertonic3ModelStore store(root(), MLComputeUnits::cpuOnly, VE::aneBucketed(Q::int8));
  // The incomplete bundle sends the set to the hub, which lacks it.
  EXPECT_EQ(kindOf([&] { store.loadIfNeeded(); }), Supertonic3Error::Kind::downloadFailed);
}

// Calls the downloader directly: the first call fetches the variant, the second must be answered
// from disk.
TEST_F(Supertonic3StoreTest, DownloadsVariantSetOnce) {
  serve({.veVariant = "ane-int4"});
  const fs::path got = Supertonic3ResourceDownloader::ensureModels(root(), "ane-int4");
  EXPECT_EQ(got, folder());
  for (int bucket : {128, 256, 512})
    EXPECT_TRUE(fs::exists(folder() / ("VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) +
                                       "_int4.mlmodelc/model.mil")));
  // The hub serves voices too, but a model download leaves them out.
  EXPECT_FALSE(fs::exists(folder() / "voice_styles"));
  const size_t requests = hub.server.requestCount();
  EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(root(), "ane-int4"), folder());
  // An unchanged request count proves that the second call never contacted the hub.
  EXPECT_EQ(hub.server.requestCount(), requests);
  // The same cache lacks the files of another variant.
  EXPECT_EQ(kindOf([&] { Supertonic3ResourceDownloader::ensureModels(root(), "dyn-int8"); }),
            Supertonic3Error::Kind::downloadFailed);
  // No variant means the fp16 estimator, which this hub does not serve either.
  EXPECT_EQ(kindOf([&] { Supertonic3ResourceDownloader::ensureModels(root(), std::nullopt); }),
            Supertonic3Error::Kind::downloadFailed);
}

TEST_F(Supertonic3StoreTest, VoiceStyles) {
  serve({});
  const fs::path m3 = Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m3, root());
  EXPECT_EQ(m3, folder() / "voice_styles" / "M3.json");
  // F1 is on the hub as well, so its absence shows that the download was limited to the requested
  // voice.
  EXPECT_FALSE(fs::exists(folder() / "voice_styles" / "F1.json"));
  const size_t requests = hub.server.requestCount();
  // Loading goes through the download step, which finds M3 on disk and sends no request.
  EXPECT_EQ(Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m3, root()).name, "M3");
  EXPECT_EQ(hub.server.requestCount(), requests);
  try {
    // serve() offers F1 and M3 only. The transfer for F5 itself raises no error, so the failure
    // comes from the check for the file afterwards.
    Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f5, root());
    ADD_FAILURE();
  } catch (const Supertonic3Error& e) {
    EXPECT_EQ(e.description(), "Supertonic3 download failed: voice F5 missing after download");
  }
}

}  // namespace
}  // namespace aurelo
