/*
 * Pins down what the online diarizer relies on before it processes audio: default settings, the
 * checks on recordings and embeddings, and how the two models are found and opened. The validation
 * tests are tables of inputs placed on or right beside a limit. The model tests work in a
 * temporary home with generated model folders, and reach the loading code either through a local
 * store or through a fake one that records what it was asked for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aurelo/shared/diarizer_error.h"
#include "aurelo/diarizer/online/audio_validation.h"
#include "aurelo/diarizer/online/diarizer_config.h"
#include "aurelo/diarizer/online/diarizer_models.h"
#include "coreml/ml_error.h"
#include "support/online_diarizer_model_builder.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using support::OnlineDiarizerModelBuilder;

// Compared word for word with the reported issues, so a change of wording in the validator has to
// be repeated here.
const std::string kShort = "Audio too short (minimum 1 second)";
const std::string kEmpty = "No audio data";
const std::string kQuiet = "Audio too quiet or silent";

// A 440 Hz sine at 16 kHz. Its rms is about amplitude / 1.414, so an amplitude of 0.1 gives
// roughly 0.07, well above the 0.01 limit for quiet audio.
std::vector<float> tone(size_t count, float amplitude) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = amplitude * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
  return samples;
}

TEST(DiarizerConfigTest, DefaultsAreTheDocumentedOnes) {
  const DiarizerConfig& config = DiarizerConfig::defaultConfig();
  EXPECT_FLOAT_EQ(config.clusteringThreshold, 0.7f);
  EXPECT_FLOAT_EQ(config.minSpeechDuration, 1.0f);
  EXPECT_FLOAT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_FLOAT_EQ(config.minSilenceGap, 0.5f);
  EXPECT_EQ(config.numClusters, -1);
  EXPECT_FLOAT_EQ(config.minActiveFramesCount, 10.0f);
  EXPECT_FALSE(config.debugMode);
  EXPECT_FLOAT_EQ(config.chunkDuration, 10.0f);
  EXPECT_FLOAT_EQ(config.chunkOverlap, 0.0f);
  // Compares addresses: repeated calls must return the same object, not equal copies.
  EXPECT_EQ(&DiarizerConfig::defaultConfig(), &config);
}

// Whole vectors are compared, so the order of the issues counts as well as their presence. Empty
// audio reports all three at once, which shows that one finding doesn't stop the later checks. The
// limits themselves pass: 16,000 samples are long enough and an rms of 0.01 is loud enough. One
// NaN makes the rms NaN, for which every ordered comparison is false, and the recording must still
// count as quiet.
TEST(AudioValidationTest, ReportsEveryIssueInOrder) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float duration;
    std::vector<std::string> issues;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0.0f, {kShort, kEmpty, kQuiet}},
      {"a second of tone", tone(16000, 0.1f), 1.0f, {}},
      {"just under a second", tone(15999, 0.1f), 15999.0f / 16000.0f, {kShort}},
      {"a second of zeros", std::vector<float>(16000, 0.0f), 1.0f, {kQuiet}},
      {"rms exactly 0.01", std::vector<float>(16000, 0.01f), 1.0f, {}},
      {"rms just below 0.01", std::vector<float>(16000, 0.0099f), 1.0f, {kQuiet}},
      {"a NaN sample", [] { auto s = tone(16000, 0.1f); s[5] = std::nanf(""); return s; }(), 1.0f, {kQuiet}},
  };
  const AudioValidation validation;
  for (const auto& c : cases) {
    const auto result = validation.validateAudio(c.samples);
    EXPECT_EQ(result.issues, c.issues) << c.name;
    EXPECT_EQ(result.isValid, c.issues.empty()) << c.name;
    EXPECT_FLOAT_EQ(result.durationSeconds, c.duration) << c.name;
  }
}

// The length meant is the Euclidean norm, and the limit is strict: {0.06, 0.08} has norm 0.1 and
// fails. The 256 values of 0.01 pass although each is small, since their norm is 16 x 0.01 = 0.16.
// A single NaN or infinity rejects the whole vector.
TEST(AudioValidationTest, AnEmbeddingMustBeFiniteAndLongerThanATenth) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> embedding;
    bool valid;
  } cases[] = {{{}, false},          {{0.1f}, false},      {{0.1001f}, true},    {{0.06f, 0.08f}, false},
               {{0.5f, nan, 0.5f}, false}, {{inf, 0.5f}, false}, {std::vector<float>(256, 0.01f), true}};
  const AudioValidation validation;
  for (const auto& c : cases) EXPECT_EQ(validation.validateEmbedding(c.embedding), c.valid) << c.embedding.size();
}

class DiarizerModelsTest : public support::TempHomeTest {};

// Only the presence of CI matters, so the test first sets it and then removes it with nullopt. The
// configuration must be worked out on each call; a cached one would fail the second half.
TEST_F(DiarizerModelsTest, DefaultConfigurationFollowsTheCiVariable) {
  tempHome.setEnv("CI", "");
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  tempHome.setEnv("CI", std::nullopt);
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (NameSet{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory().filename(), "speaker-diarization");
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory().parent_path().filename(), "Models");
}

TEST_F(DiarizerModelsTest, LoadsLocalCompiledFoldersAndPassesTheirErrorsOn) {
  const fs::path folder = tempHome.root() / "speaker-diarization";
  OnlineDiarizerModelBuilder::write(folder);
  // Two paths select the overload that opens compiled folders directly, without a store.
  const auto models = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
  ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_TRUE(models.segmentationModel->modelDescription().outputDescriptionsByName.count("segments"));
  EXPECT_TRUE(models.embeddingModel->modelDescription().inputDescriptionsByName.count("mask"));
  EXPECT_GE(models.compilationDuration, 0);
  // The first folder is valid, so the error comes from the second one. It must arrive as the model
  // library's own type, not wrapped in a DiarizerError.
  EXPECT_THROW(DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "missing.mlmodelc"),
               coreml::MLModelError);
}

TEST_F(DiarizerModelsTest, TheStoreLooksInTheParentOfTheGivenFolder) {
  // The repository folder name is added by the store: a folder "custom" in
  // P means P/speaker-diarization.
  const fs::path parent = tempHome.root() / "P";
  OnlineDiarizerModelBuilder::write(parent / "speaker-diarization");
  LocalModelStore store;
  const auto models = DiarizerModels::download(parent / "custom", std::nullopt, {}, &store);
  EXPECT_TRUE(models.segmentationModel && models.embeddingModel);
  // The last component of the given path only serves to find its parent; no folder of that name
  // may appear.
  EXPECT_FALSE(fs::exists(parent / "custom"));
  // The nullopt in second place selects the overload that goes through the store. Here the given
  // folder already bears the repository's name, so the same models are found.
  EXPECT_TRUE(DiarizerModels::load(parent / "speaker-diarization", std::nullopt, {}, &store).embeddingModel);

  // Nothing there, and the local store cannot fetch: its error comes through.
  EXPECT_ANY_THROW(DiarizerModels::downloadIfNeeded(tempHome.root() / "Q" / "custom", std::nullopt, {}, &store));
}

// Opens what it is given, whatever was asked for.
class PartialStore : public AsrModelStore {
 public:
  // `models` is set by the test and handed back as it is; `names` and `directory` record the last
  // request for checks after the call.
  Models models;
  std::vector<std::string> names;
  fs::path directory;
  Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& at, MLComputeUnits,
                        const std::optional<std::string>& variant, const ProgressHandler&) override {
    EXPECT_EQ(repo, Repo::diarizer);
    EXPECT_FALSE(variant);
    names = modelNames;
    directory = at;
    return models;
  }
  bool offlineMode() const override { return true; }
  std::string fetchFile(const net::URL&, const std::string&, int, double) override { return {}; }
};

// The store answers without an error but with the segmentation model alone, so the failure has to
// come from the check on what was opened.
TEST_F(DiarizerModelsTest, AModelMissingFromTheStoresAnswerIsADownloadFailure) {
  const fs::path folder = tempHome.root() / "speaker-diarization";
  OnlineDiarizerModelBuilder::writeSegmentation(folder / "pyannote_segmentation.mlmodelc");
  PartialStore store;
  store.models["pyannote_segmentation.mlmodelc"] = coreml::MLModel::load(folder / "pyannote_segmentation.mlmodelc");
  try {
    // The trailing slash is deliberate: parent_path() of "root/custom/" is "root/custom", so the
    // slash must be dropped before the parent is taken. The directory check at the end would catch
    // this.
    DiarizerModels::download(tempHome.root() / "custom/", std::nullopt, {}, &store);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.errorCase(), DiarizerError::Case::modelDownloadFailed);
    EXPECT_EQ(error.description(), "Failed to download required models.");
  }
  // Checked after the catch, so these hold for the failed call: both models were requested,
  // segmentation first.
  EXPECT_EQ(store.names, (std::vector<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
  EXPECT_EQ(store.directory, tempHome.root());
}

}  // namespace
}  // namespace aurelo
