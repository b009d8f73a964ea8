/*
 * Checks loading, repair and psi parsing against small models written to a temporary home, with no
 * network. ScriptedStore stands in for the model hub: it records each request, throws the failures
 * it was given and otherwise opens models from the cache folder. The tests then compare the
 * recorded requests, the error texts and a marker file in the cache to see which path load() took.
 * The psi test needs no store, as it calls loadPLDAPsi on files it writes itself.
 */
#include "aurelo/diarizer/offline/offline_diarizer_models.h"

#include <gtest/gtest.h>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "coreml/ml_error.h"
#include "dispatch/cancellation_error.h"
#include "support/diarizer_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using support::DiarizerModelBuilder;

// After the failures it is given, "fetches" what the cache folder lacks
// from the release the test wrote and opens the named models from the
// cache; records every request.
class ScriptedStore : public AsrModelStore {
 public:
  // The defaulted comparison lets a test check the whole request list at once, including its
  // order.
  struct Request {
    std::vector<std::string> names;
    MLComputeUnits units;
    friend bool operator==(const Request&, const Request&) = default;
  };
  // Left empty, nothing is fetched and the cache stays as the test prepared it.
  fs::path release;
  // Entry i answers request i, and requests beyond the list succeed.
  std::vector<std::exception_ptr> failures;
  bool offline = false;
  std::vector<Request> requests;

  Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                        MLComputeUnits units, const std::optional<std::string>& variant,
                        const ProgressHandler&) override {
    EXPECT_EQ(repo, Repo::diarizer);
    EXPECT_EQ(variant, std::optional<std::string>("offline"));
    // Recorded before the throw below, so failed requests count too and the first request maps to
    // failure 0.
    requests.push_back({modelNames, units});
    if (requests.size() <= failures.size()) std::rethrow_exception(failures[requests.size() - 1]);
    const fs::path cache = directory / "speaker-diarization";
    // Existing files are kept, so a damaged folder gets a full new copy only after it has been
    // moved out of the way.
    if (!release.empty())
      fs::copy(release, cache, fs::copy_options::recursive | fs::copy_options::skip_existing);
    Models models;
    // A model absent from the cache is left out of the answer without an error, which is the case
    // load() has to report by name.
    for (const auto& name : modelNames)
      if (fs::exists(cache / name)) models[name] = coreml::MLModel::load(cache / name, {.computeUnits = units});
    return models;
  }
  bool offlineMode() const override { return offline; }
  std::string fetchFile(const net::URL&, const std::string&, int, double) override { return {}; }
};

class OfflineDiarizerModelsTest : public support::TempHomeTest {
 protected:
  fs::path root() const { return tempHome.root() / "Models"; }
  fs::path cache() const { return root() / "speaker-diarization"; }
  // Each test starts from a complete cache and damages it as needed.
  void SetUp() override { DiarizerModelBuilder::write(cache()); }
  ScriptedStore store;
};

// Other exception types pass through and fail the test, and a run that throws nothing returns a
// text that matches no expected error.
template <typename Run>
std::string offlineError(Run run) {
  try {
    run();
  } catch (const OfflineDiarizationError& e) {
    return e.description();
  }
  return "no OfflineDiarizationError";
}

TEST_F(OfflineDiarizerModelsTest, LoadsTheFourModelsWithTheirComputeUnitsAndThePsi) {
  const auto models =
      OfflineDiarizerModels::load(root(), coreml::MLModelConfiguration{.computeUnits = MLComputeUnits::cpuAndNeuralEngine},
                                  {}, &store);
  using Request = ScriptedStore::Request;
  // Comparing the lists also fixes the order, main models first, and shows that the caller's units
  // don't reach the filter bank.
  EXPECT_EQ(store.requests,
            (std::vector<Request>{
                {{"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}, MLComputeUnits::cpuAndNeuralEngine},
                {{"FBank.mlmodelc"}, MLComputeUnits::cpuOnly}}));
  EXPECT_EQ(models.segmentationModel->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.fbankModel->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_EQ(models.pldaPsi, std::vector<double>(128, DiarizerModelBuilder::kPsi));
  EXPECT_GT(models.compilationDuration, 0);
  // Without a configuration: all units.
  ScriptedStore plain;
  OfflineDiarizerModels::load(root(), std::nullopt, {}, &plain);
  EXPECT_EQ(plain.requests.at(0).units, MLComputeUnits::all);
  EXPECT_EQ(computeUnitsLogName(MLComputeUnits::cpuAndNeuralEngine), ".cpuAndNeuralEngine");
  EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory().filename(), "Models");
  EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory().parent_path().filename(), "Aurelo");
}

TEST_F(OfflineDiarizerModelsTest, AModelMissingFromTheLoadedSetIsNamed) {
  for (const char* name : {"Segmentation", "Embedding", "PldaRho", "FBank"}) {
    SCOPED_TRACE(name);
    // Written anew for each name, so that exactly one model is missing in each round. The store
    // has no release to restore it from.
    DiarizerModelBuilder::write(cache());
    fs::remove_all(cache() / (std::string(name) + ".mlmodelc"));
    EXPECT_EQ(offlineError([&] { OfflineDiarizerModels::load(root(), std::nullopt, {}, &store); }),
              std::string("Model not loaded: ") + name);
  }
}

TEST_F(OfflineDiarizerModelsTest, AFailedLoadIsRepairedOnceUnlessCancelledOrOffline) {
  const auto broken = std::make_exception_ptr(coreml::MLModelError(coreml::MLModelErrorCode::io, "corrupt"));
  // An ordinary failure: the folder is moved aside, fetched again and the
  // second answer counts.
  support::writeText(cache() / "stale.txt", "x");
  const fs::path release = tempHome.root() / "release";
  DiarizerModelBuilder::write(release);
  store.release = release;
  store.failures = {broken};
  const auto models = OfflineDiarizerModels::load(root(), std::nullopt, {}, &store);
  // Request 1 throws, request 2 repeats the main models and request 3 is the filter bank.
  EXPECT_EQ(store.requests.size(), 3u) << "the main models twice, the filter bank once";
  EXPECT_FALSE(fs::exists(cache() / "stale.txt"));
  EXPECT_TRUE(models.segmentationModel);

  // A second failure is the answer.
  DiarizerModelBuilder::write(cache());
  support::writeText(cache() / "stale.txt", "x");
  ScriptedStore twice;
  // Both attempts end at their first request, so the filter bank is never asked for and the count
  // below is 2.
  twice.failures = {broken, broken};
  EXPECT_THROW(OfflineDiarizerModels::load(root(), std::nullopt, {}, &twice), coreml::MLModelError);
  EXPECT_EQ(twice.requests.size(), 2u);
  EXPECT_TRUE(fs::exists(cache() / "stale.txt")) << "the old copy is put back";

  // Cancelled, or offline: thrown at once, the cache left alone.
  struct Row {
    const char* name;
    std::exception_ptr failure;
    bool offline;
  };
  // The offline row uses the same failure that was repaired above, so only the offline flag can
  // make the difference. The cancelled row is online and differs by its exception.
  const Row rows[] = {{"cancelled", std::make_exception_ptr(dispatch::CancellationError()), false},
                      {"offline", broken, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DiarizerModelBuilder::write(cache());
    support::writeText(cache() / "stale.txt", "x");
    ScriptedStore once;
    once.failures = {row.failure};
    once.offline = row.offline;
    EXPECT_ANY_THROW(OfflineDiarizerModels::load(root(), std::nullopt, {}, &once));
    // A single request means that no second attempt was made.
    EXPECT_EQ(once.requests.size(), 1u);
    EXPECT_TRUE(fs::exists(cache() / "stale.txt"));
  }
}

TEST_F(OfflineDiarizerModelsTest, PsiIsReadFromTheFirstParameterFileFound) {
  const fs::path base = tempHome.root() / "psi";
  auto write = [&](const fs::path& file, const std::string& text) { support::writeText(base / file, text); };
  // Subfolders in their order; the root first of all.
  write("speaker-diarization-offline/plda-parameters.json", DiarizerModelBuilder::pldaParametersJson({4}));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base), std::vector<double>{4});
  write("speaker-diarization-coreml/plda-parameters.json", DiarizerModelBuilder::pldaParametersJson({3}));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base), std::vector<double>{3});
  write("speaker-diarization/plda-parameters.json", DiarizerModelBuilder::pldaParametersJson({2}));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base), std::vector<double>{2});
  // Both values are exact in 32 bits, so comparing them as doubles needs no tolerance.
  write("plda-parameters.json", DiarizerModelBuilder::pldaParametersJson({1, 0.5f}));
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base), (std::vector<double>{1, 0.5}));

  struct Row {
    const char* base64;
    std::string expected;  // the error, or "" for the value 1.0
  };
  // The doubled backslash puts a JSON escape into the file, since a raw line break inside a JSON
  // string would be malformed. The last row lacks its padding and is refused, although line breaks
  // are skipped.
  const Row rows[] = {
      {"AAC\\nAPw==", ""},             // split over lines: read as one
      {"AACAPwA=", ""},                // 5 bytes: one value, the last byte ignored
      {"AACA", "Processing failed: PLDA psi tensor is empty"},  // 3 bytes
      {"", "Processing failed: PLDA psi tensor is empty"},
      {"AACAPw", "Processing failed: Failed to decode PLDA psi parameters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base64);
    write("plda-parameters.json", std::string(R"({"tensors":{"psi":{"data_base64":")") + row.base64 + "\"}}}");
    if (row.expected.empty()) {
      EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(base), std::vector<double>{1.0});
    } else {
      EXPECT_EQ(offlineError([&] { OfflineDiarizerModels::loadPLDAPsi(base); }), row.expected);
    }
  }
  // Valid base64 in the wrong place: psi must be an object, so an array is refused before anything
  // is decoded.
  write("plda-parameters.json", R"({"tensors":{"psi":["AACAPw=="]}})");
  EXPECT_EQ(offlineError([&] { OfflineDiarizerModels::loadPLDAPsi(base); }),
            "Processing failed: Failed to decode PLDA psi parameters");
  EXPECT_EQ(offlineError([&] { OfflineDiarizerModels::loadPLDAPsi(tempHome.root() / "none"); }),
            "Processing failed: PLDA parameters file not found in " + (tempHome.root() / "none").string());
}

}  // namespace
}  // namespace aurelo
