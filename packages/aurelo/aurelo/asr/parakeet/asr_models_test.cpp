// The Parakeet model bundle: what each generation fixes, vocabulary shapes,
// presence tests, loading real ML Program folders per stage and compute
// unit, and the one purge-and-retry of a failed request.
#include "aurelo/asr/parakeet/asr_models.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "aurelo/download/download_error.h"
#include "aurelo/download/fake_hub_test_util.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_folder_repair.h"
#include "coreml/ml_error.h"
#include "dispatch/cancellation_error.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using support::ParakeetModelBuilder;

// A hub stand-in: fails the first `failures` requests, then copies the
// compiled models (and files of `copiedExtensions`) a request's folder lacks
// from `remote` (when set) and opens what is on disk.
class FakeStore : public AsrModelStore {
 public:
  struct Request {
    std::string repoFolder;
    std::vector<std::string> names;
    fs::path directory;
    MLComputeUnits units;
    std::optional<std::string> variant;
  };

  Models loadModelsOnce(Repo repo, const std::vector<std::string>& names, const fs::path& directory,
                        MLComputeUnits units, const std::optional<std::string>& variant,
                        const ProgressHandler& progress) override {
    requests.push_back({repo.folderName(), names, directory, units, variant});
    if (failures > 0) {
      --failures;
      std::rethrow_exception(error);
    }
    if (remote && fs::exists(*remote / repo.folderName())) {
      for (const auto& entry : fs::directory_iterator(*remote / repo.folderName())) {
        fs::path target = directory / repo.folderName() / entry.path().filename();
        if (copiedExtensions.count(entry.path().extension().string()) && !fs::exists(target)) {
          fs::create_directories(target.parent_path());
          fs::copy(entry.path(), target, fs::copy_options::recursive);
        }
      }
    }
    Models models =
        LocalModelStore().loadModelsOnce(repo, names, directory, units, variant, progress);
    for (const std::string& name : withhold) models.erase(name);
    return models;
  }
  bool offlineMode() const override { return offline; }
  std::string fetchFile(const net::URL& url, const std::string& description, int maxAttempts,
                        double) override {
    fetched.push_back(url.absoluteString());
    EXPECT_EQ(maxAttempts, 4);
    return support::readText(*remote / "parakeet-tdt-0.6b-v3" / description);
  }

  int failures = 0;
  std::exception_ptr error =
      std::make_exception_ptr(coreml::MLModelError(coreml::MLModelErrorCode::io, "broken"));
  bool offline = false;
  std::set<std::string> withhold;  // answered as "not in the repository"
  std::vector<Request> requests;
  std::optional<fs::path> remote;
  std::set<std::string> copiedExtensions{".mlmodelc"};
  std::vector<std::string> fetched;
};

template <typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const foundation::Error& error) {
    return error.description();
  }
  return "";
}

class AsrModelsTest : public support::TempHomeTest {
 protected:
  fs::path models() const { return tempHome.root() / "models"; }
  fs::path write(const std::string& folder,
                 support::ParakeetModelOptions options = ParakeetModelBuilder::v3()) {
    if (options.vocabularyJson == "{}") options.vocabularyJson = R"(["a", "b"])";
    ParakeetModelBuilder::write(models() / folder, options);
    return models() / folder;
  }
};

TEST(AsrModelVersion, FixesEverythingPerGeneration) {
  struct Row {
    AsrModelVersion version;
    int layers, blank, hidden;
    bool fused;
    std::string joint, vocabulary, folder;
  } rows[] = {
      {AsrModelVersion::v2, 2, 1024, 1024, false, "JointDecision.mlmodelc", "parakeet_vocab.json",
       "parakeet-tdt-0.6b-v2"},
      {AsrModelVersion::v3, 2, 8192, 1024, false, "JointDecisionv3.mlmodelc", "parakeet_vocab.json",
       "parakeet-tdt-0.6b-v3"},
      {AsrModelVersion::tdtCtc110m, 1, 1024, 512, true, "JointDecision.mlmodelc",
       "parakeet_vocab.json", "parakeet-tdt-ctc-110m"},
      {AsrModelVersion::tdtJa, 2, 3072, 1024, false, "Jointerv2.mlmodelc", "vocab.json",
       "parakeet-ja"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(caseName(row.version));
    EXPECT_EQ(decoderLayers(row.version), row.layers);
    EXPECT_EQ(blankId(row.version), row.blank);
    EXPECT_EQ(encoderHiddenSize(row.version), row.hidden);
    EXPECT_EQ(hasFusedEncoder(row.version), row.fused);
    EXPECT_EQ(jointFile(row.version), row.joint);
    EXPECT_EQ(vocabularyFile(row.version), row.vocabulary);
    EXPECT_EQ(repository(row.version).folderName(), row.folder);
    EXPECT_EQ(encoderFile(row.version, ParakeetEncoderPrecision::int8).has_value(), !row.fused);
  }
  EXPECT_EQ(encoderFile(AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
            "EncoderInt4.mlmodelc");
  EXPECT_EQ(hubVariant(AsrModelVersion::v3, ParakeetEncoderPrecision::int4), "int4");
  EXPECT_FALSE(hubVariant(AsrModelVersion::v2, ParakeetEncoderPrecision::int4));
}

TEST_F(AsrModelsTest, VocabularyShapes) {
  struct Row {
    std::optional<std::string> json;  // absent: no file
    AsrModelVersion version;
    Vocabulary expected;
    std::string error;
  } rows[] = {
      {R"(["a", "b"])", AsrModelVersion::v3, {{0, "a"}, {1, "b"}}, ""},
      {R"({"5": "a", "y": "b"})", AsrModelVersion::v3, {{5, "a"}}, ""},
      {R"({"+-3": "a", "-4": "b", "+6": "c"})", AsrModelVersion::v3, {{-4, "b"}, {6, "c"}}, ""},
      {"12",
       AsrModelVersion::v3,
       {},
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {R"(["a", 3])",
       AsrModelVersion::v3,
       {},
       "Failed to load ASR models: Vocabulary file has unexpected format"},
      {"{broken", AsrModelVersion::v3, {}, "Failed to load ASR models: Vocabulary parsing failed"},
      {std::nullopt, AsrModelVersion::v3, {}, "ASR model 'parakeet_vocab.json' not found at: "},
      {std::nullopt, AsrModelVersion::tdtJa, {}, "ASR model 'vocab.json' not found at: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json.value_or("missing"));
    fs::path folder = models() / repository(row.version).folderName();
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (row.json) support::writeText(folder / vocabularyFile(row.version), *row.json);
    if (row.error.empty()) {
      EXPECT_EQ(AsrModels::loadVocabulary(folder, row.version), row.expected);
    } else {
      std::string message = failure([&] { AsrModels::loadVocabulary(folder, row.version); });
      EXPECT_EQ(message.substr(0, row.error.size()), row.error);
    }
  }
}

TEST_F(AsrModelsTest, LoadsEachStageOnItsComputeUnits) {
  fs::path v3 = write("parakeet-tdt-0.6b-v3");
  FakeStore store;
  AsrModels bundle =
      AsrModels::load(v3, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                      MLComputeUnits::cpuAndGPU, {}, &store);
  EXPECT_TRUE(bundle.preprocessor && bundle.encoder && bundle.decoder && bundle.joint);
  EXPECT_FALSE(bundle.ctcHead);
  EXPECT_TRUE(bundle.usesSplitFrontend());
  EXPECT_EQ(bundle.vocabulary.size(), 2u);
  EXPECT_EQ(bundle.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  ASSERT_EQ(store.requests.size(), 4u);
  struct Row {
    std::string file;
    MLComputeUnits units;
  } expected[] = {{"Preprocessor.mlmodelc", MLComputeUnits::cpuOnly},
                  {"Encoder.mlmodelc", MLComputeUnits::cpuAndGPU},
                  {"Decoder.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
                  {"JointDecisionv3.mlmodelc", MLComputeUnits::cpuAndNeuralEngine}};
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(expected[k].file);
    EXPECT_EQ(store.requests[k].names, (std::vector<std::string>{expected[k].file}));
    EXPECT_EQ(store.requests[k].units, expected[k].units);
    EXPECT_EQ(store.requests[k].variant, "int8");
    EXPECT_EQ(store.requests[k].directory, models());
  }
}

TEST_F(AsrModelsTest, FusedGenerationLoadsWithoutEncoderOrCtcHead) {
  fs::path small = write("parakeet-tdt-ctc-110m", ParakeetModelBuilder::tdtCtc110m());
  FakeStore store;
  AsrModels bundle = AsrModels::load(small, std::nullopt, AsrModelVersion::tdtCtc110m,
                                     ParakeetEncoderPrecision::int8, std::nullopt, {}, &store);
  EXPECT_FALSE(bundle.encoder);
  EXPECT_FALSE(bundle.usesSplitFrontend());
  EXPECT_FALSE(bundle.ctcHead);
  // Preprocessor, decoder, joint, then the CTC head's own repository, which
  // lacks the file: nothing a fresh fetch could mend, so it is asked once.
  ASSERT_EQ(store.requests.size(), 4u);
  EXPECT_EQ(store.requests[0].units, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(store.requests[3].repoFolder, "parakeet-ctc-110m-coreml");
}

TEST_F(AsrModelsTest, GenerationFolderIsTakenBesideTheGivenOne) {
  auto v2 = ParakeetModelBuilder::v3();
  v2.blankId = 1024;
  v2.jointFile = "JointDecision.mlmodelc";
  write("parakeet-tdt-0.6b-v2", v2);
  FakeStore store;
  AsrModels bundle =
      AsrModels::load(models() / "parakeet-tdt-0.6b-v3", std::nullopt, AsrModelVersion::v2,
                      ParakeetEncoderPrecision::int8, std::nullopt, {}, &store);
  EXPECT_EQ(bundle.version, AsrModelVersion::v2);
  EXPECT_EQ(store.requests.back().repoFolder, "parakeet-tdt-0.6b-v2");
  EXPECT_FALSE(store.requests.back().variant);
}

TEST_F(AsrModelsTest, FolderGivenWithATrailingSeparatorIsTheSameFolder) {
  const fs::path v3 = write("parakeet-tdt-0.6b-v3");
  for (const char* suffix : {"/", "//", "/."}) {
    SCOPED_TRACE(suffix);
    const fs::path given = v3.string() + suffix;
    EXPECT_TRUE(AsrModels::modelsExist(given, AsrModelVersion::v3));
    FakeStore store;
    AsrModels bundle = AsrModels::load(given, std::nullopt, AsrModelVersion::v3,
                                       ParakeetEncoderPrecision::int8, std::nullopt, {}, &store);
    EXPECT_EQ(bundle.vocabulary.size(), 2u);
    for (const auto& request : store.requests) EXPECT_EQ(request.directory, models());
    EXPECT_EQ(AsrModels::download(given, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, {},
                                  &store),
              v3);
    EXPECT_EQ(store.requests.size(), 4u);  // present already: nothing more asked for
  }
  EXPECT_FALSE(fs::exists(v3 / "parakeet-tdt-0.6b-v3"));
}

TEST_F(AsrModelsTest, MissingOrBrokenStagesFailTheLoad) {
  struct Row {
    std::string omit;
    std::string error;
  } rows[] = {
      {"Preprocessor.mlmodelc", "ASR model 'Preprocessor.mlmodelc' not found at: "},
      {"Encoder.mlmodelc", "ASR model 'Encoder.mlmodelc' not found at: "},
      {"Decoder.mlmodelc", "ASR model 'Decoder.mlmodelc' not found at: "},
      {"JointDecisionv3.mlmodelc", "ASR model 'JointDecisionv3.mlmodelc' not found at: "},
      {"parakeet_vocab.json", "ASR model 'parakeet_vocab.json' not found at: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.omit);
    fs::remove_all(models());
    auto options = ParakeetModelBuilder::v3();
    options.omit = {row.omit};
    fs::path v3 = write("parakeet-tdt-0.6b-v3", options);
    EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3));
    LocalModelStore local;
    std::string message = failure([&] {
      AsrModels::load(v3, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                      std::nullopt, {}, &local);
    });
    EXPECT_EQ(message.substr(0, row.error.size()), row.error);
  }
  fs::path v3 = write("parakeet-tdt-0.6b-v3");
  support::writeText(v3 / "Decoder.mlmodelc" / "model.mil", "program(1.0) {");
  LocalModelStore local;
  EXPECT_THROW(AsrModels::load(v3, std::nullopt, AsrModelVersion::v3,
                               ParakeetEncoderPrecision::int8, std::nullopt, {}, &local),
               coreml::MLModelError);
}

// A FIFO in a file's place is damage found without opening it (a blocking
// open would hold the load for good): offline, the load through the hub
// fails naming the file and the cache is kept as it was.
TEST_F(AsrModelsTest, AFifoInTheModelFolderFailsTheLoadNamingItAndOfflineTheCacheIsKept) {
  const aurelo::testing::ScopedOfflineMode restoresOfflineMode;
  ModelHub::setOfflineMode(true);
  for (const char* file : {"Encoder.mlmodelc/model.mil", "Encoder.mlmodelc/metadata.json", "parakeet_vocab.json"}) {
    SCOPED_TRACE(file);
    fs::remove_all(models());
    const fs::path v3 = write("parakeet-tdt-0.6b-v3");
    fs::remove(v3 / file);
    ASSERT_EQ(::mkfifo((v3 / file).c_str(), 0600), 0);
    const auto before = aurelo::testing::filesBelow(v3);
    const std::string message = failure([&] { AsrModels::load(v3); });
    EXPECT_NE(message.find(file), std::string::npos) << message;
    EXPECT_EQ(aurelo::testing::filesBelow(v3), before);
    EXPECT_TRUE(fs::is_fifo(v3 / file));
    EXPECT_FALSE(fs::exists(ModelFolderRepair::asidePath(v3)));
  }
}

TEST_F(AsrModelsTest, RequestThatSucceedsWithoutTheJointFailsWithTheV3Hint) {
  fs::path v3 = write("parakeet-tdt-0.6b-v3");
  FakeStore store;
  store.withhold = {"JointDecisionv3.mlmodelc"};
  EXPECT_EQ(failure([&] {
              AsrModels::load(v3, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                              std::nullopt, {}, &store);
            }),
            "Failed to load ASR models: Failed to load joint model JointDecisionv3.mlmodelc "
            "(required for v3; delete the "
            "models directory to force a fresh download)");
}

TEST_F(AsrModelsTest, OnlyABrokenModelIsFetchedAgainAndOnlyOnce) {
  const fs::path remote = write("remote/parakeet-tdt-0.6b-v3").parent_path();
  const auto broken = std::make_exception_ptr(coreml::MLModelError(coreml::MLModelErrorCode::io, "broken"));
  struct Row {
    const char* name;
    int failures;
    std::exception_ptr error;
    bool offline;
    bool loads;
    size_t firstStageRequests;
  } rows[] = {{"broken once", 1, broken, false, true, 2},
              {"broken twice", 2, broken, false, false, 2},
              {"offline", 1, broken, true, false, 1},
              {"cancelled", 1, std::make_exception_ptr(dispatch::CancellationError()), false, false, 1},
              {"not the model's fault", 1,
               std::make_exception_ptr(DownloadError::downloadFailed("x", DownloadError::httpStatusError(404))),
               false, false, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(models() / "parakeet-tdt-0.6b-v3");
    const fs::path v3 = write("parakeet-tdt-0.6b-v3");
    support::writeText(v3 / "stale.txt", "x");
    FakeStore store;
    store.remote = remote;
    store.copiedExtensions = {".mlmodelc", ".json"};
    store.failures = row.failures;
    store.error = row.error;
    store.offline = row.offline;
    std::string message = failure([&] {
      AsrModels::load(v3, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                      std::nullopt, {}, &store);
    });
    EXPECT_EQ(message.empty(), row.loads) << message;
    size_t preprocessorRequests = 0;
    for (const auto& request : store.requests)
      preprocessorRequests += request.names[0] == "Preprocessor.mlmodelc";
    EXPECT_EQ(preprocessorRequests, row.firstStageRequests);
    // Replaced only by a fetch that worked; otherwise the folder is as it was.
    EXPECT_EQ(fs::exists(v3 / "stale.txt"), !row.loads);
    EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3));
    EXPECT_FALSE(fs::exists(ModelFolderRepair::asidePath(v3)));
  }
}

TEST_F(AsrModelsTest, Int4AsksForItsOwnEncoderAndVariant) {
  auto options = ParakeetModelBuilder::v3();
  options.encoderFile = "EncoderInt4.mlmodelc";
  fs::path v3 = write("parakeet-tdt-0.6b-v3", options);
  FakeStore store;
  AsrModels::load(v3, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int4,
                  std::nullopt, {}, &store);
  EXPECT_EQ(store.requests[1].names, (std::vector<std::string>{"EncoderInt4.mlmodelc"}));
  EXPECT_EQ(store.requests[1].variant, "int4");
  EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
}

TEST_F(AsrModelsTest, PresenceGuessesTheGenerationFromThePath) {
  write("parakeet-tdt-ctc-110m", ParakeetModelBuilder::tdtCtc110m());
  // Capitals still name the 110m generation, whose folder sits beside the one given.
  EXPECT_TRUE(AsrModels::modelsExist(models() / "PARAKEET-TDT-CTC-110M"));
  EXPECT_FALSE(AsrModels::modelsExist(models() / "PARAKEET-TDT-CTC-110M", AsrModelVersion::v3));
  write("somewhere");
  EXPECT_FALSE(
      AsrModels::modelsExist(models() / "somewhere"));  // v3 looked for in "parakeet-tdt-0.6b-v3"
  write("parakeet-tdt-0.6b-v3");
  EXPECT_TRUE(AsrModels::modelsExist(models() / "somewhere"));
}

TEST_F(AsrModelsTest, ValidationOpensTheDefaultCacheFolder) {
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
  fs::path cache = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
  EXPECT_EQ(cache.filename(), "parakeet-tdt-0.6b-v3");
  ParakeetModelBuilder::write(cache, [] {
    auto o = ParakeetModelBuilder::v3();
    o.vocabularyJson = "[]";
    return o;
  }());
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
  support::writeText(cache / "Encoder.mlmodelc" / "model.mil", "not a program");
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
}

TEST_F(AsrModelsTest, DownloadFetchesEachStageThenTheVocabulary) {
  FakeStore store;
  store.remote = write("remote/parakeet-tdt-0.6b-v3").parent_path();
  fs::path target = models() / "cache" / "parakeet-tdt-0.6b-v3";
  EXPECT_EQ(AsrModels::download(target, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                {}, &store),
            target);
  EXPECT_EQ(store.requests.size(), 4u);
  EXPECT_EQ(store.requests[0].units, MLComputeUnits::cpuOnly);
  EXPECT_EQ(store.requests[1].units, MLComputeUnits::cpuAndNeuralEngine);
  ASSERT_EQ(store.fetched.size(), 1u);
  EXPECT_NE(
      store.fetched[0].find("Sonhaus/parakeet-tdt-0.6b-v3-coreml/resolve/main/parakeet_vocab.json"),
      std::string::npos);
  EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v3));

  // Complete: nothing is asked for. Forced: everything again.
  AsrModels::download(target, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, {},
                      &store);
  EXPECT_EQ(store.requests.size(), 4u);
  support::writeText(target / "stale.txt", "x");
  AsrModels::download(target, true, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, {},
                      &store);
  EXPECT_EQ(store.requests.size(), 8u);
  EXPECT_EQ(store.fetched.size(), 2u);
  EXPECT_FALSE(fs::exists(target / "stale.txt"));

  AsrModels bundle =
      AsrModels::downloadAndLoad(target, std::nullopt, AsrModelVersion::v3,
                                 ParakeetEncoderPrecision::int8, std::nullopt, {}, &store);
  EXPECT_EQ(bundle.vocabulary.size(), 2u);
}

TEST_F(AsrModelsTest, Configurations) {
  tempHome.setEnv("CI", "1");
  auto ci = AsrModels::optimizedConfiguration(false);
  EXPECT_EQ(ci.computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_FALSE(ci.allowLowPrecisionAccumulationOnGPU);
  tempHome.setEnv("CI", std::nullopt);
  EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits,
            MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(AsrModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(AsrModels::requiredModelNames().size(), 4u);
}

}  // namespace
}  // namespace aurelo
