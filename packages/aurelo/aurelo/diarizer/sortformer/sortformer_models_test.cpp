/*
 * Checks model loading, inference and compute unit choice against model folders written into a
 * temporary home. The inference tests feed marker inputs in which a voice number selects one
 * embedding component, then look for that voice in the returned embeddings and in the speaker
 * slots, which are handed out in order of arrival. Store behaviour is checked with a scripted
 * store that throws or answers on demand, so no download takes place.
 */
#include "aurelo/diarizer/sortformer/sortformer_models.h"

#include <gtest/gtest.h>

#include "aurelo/diarizer/sortformer/sortformer_test_support.h"
#include "coreml/ml_error.h"
#include "support/sortformer_model_builder.h"
#include "support/temp_home.h"

namespace aurelo::sortformer {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using support::SortformerModelBuilder;
using support::SortformerModelOptions;
using testing::expectSortformerError;
using testing::markerEmbeddings;
using testing::markerMel;

// Cache, FIFO and chunk capacity in output frames, 242 together; with four speaker slots a
// prediction vector holds 968 values.
constexpr std::int64_t kPredFrames = 188 + 40 + 14;

// Gives each test its own home folder and a helper that writes and opens models in it.
class SortformerModelsTest : public support::TempHomeTest {
 protected:
  // The running number gives every model a folder of its own (m0, m1 and so on), so tests that
  // build several in a loop do not overwrite one. The ".mlmodelc" ending makes load skip
  // compilation.
  SortformerModels build(const SortformerModelOptions& options = {}) {
    const fs::path folder = tempHome.root() / ("m" + std::to_string(count_++) + ".mlmodelc");
    SortformerModelBuilder::writeStreaming(folder, options);
    // Fixed units keep the result independent of the host's memory and accelerators.
    return SortformerModels::load(SortformerConfig::defaultConfig(), folder, MLComputeUnits::cpuOnly);
  }

 private:
  int count_ = 0;
};

// Predictions are stored frame by frame, four slots each: frame 3, slot 2 is element 14.
// vector::at throws on a bad index, which fails the test instead of reading past the end.
float at(const std::vector<float>& preds, std::int64_t frame, std::int64_t slot) {
  return preds.at(static_cast<size_t>(frame * 4 + slot));
}

// The cache holds two frames of voice 0 and the FIFO one of voice 2, so the chunk begins at
// prediction frame 3.
TEST_F(SortformerModelsTest, PredictsCacheThenFifoThenChunkFrames) {
  const SortformerModels models = build();
  // Output frames 0-6 of the chunk carry voice 1, frames 7-13 voice 0.
  std::vector<int> chunkVoices(14, 0);
  std::fill(chunkVoices.begin(), chunkVoices.begin() + 7, 1);
  // 112 mel frames make 14 output frames, 8 to 1.
  const auto output = models.runMainModel(markerMel(chunkVoices), 112, markerEmbeddings({0, 0}), 2,
                                          markerEmbeddings({2}), 1);
  ASSERT_EQ(output.predictions.size(), size_t(kPredFrames * 4));
  EXPECT_EQ(output.chunkLength, 14);
  ASSERT_EQ(output.chunkEmbeddings.size(), size_t(14 * 512));
  // Embeddings have 512 values per frame, and the marker for a voice sits at the index equal to
  // its number.
  EXPECT_GT(output.chunkEmbeddings[1], 0.99f);              // chunk frame 0: voice 1
  EXPECT_LT(output.chunkEmbeddings[0], 0.01f);
  EXPECT_GT(output.chunkEmbeddings[7 * 512 + 0], 0.99f);    // chunk frame 7: voice 0

  // Voices in order of arrival: 0 (cache), 2 (FIFO), 1 (chunk).
  EXPECT_GT(at(output.predictions, 0, 0), 0.99f);
  // Frame 2 is the FIFO frame; voice 2 is the second to appear and so gets slot 1.
  EXPECT_GT(at(output.predictions, 2, 1), 0.99f);
  // Frame 3 is the first chunk frame. Voice 1 arrives third and gets slot 2, although its number
  // is lower than that of voice 2.
  EXPECT_GT(at(output.predictions, 3, 2), 0.99f);
  EXPECT_LT(at(output.predictions, 3, 0), 0.01f);
  // Chunk frame 7 is voice 0 again, which returns to slot 0 from the cache instead of opening a
  // new slot.
  EXPECT_GT(at(output.predictions, 3 + 7, 0), 0.99f);
  // 2 + 1 + 14 = 17 frames are filled; everything after them must be exactly zero.
  for (std::int64_t frame = 17; frame < kPredFrames; ++frame)
    for (std::int64_t slot = 0; slot < 4; ++slot) ASSERT_EQ(at(output.predictions, frame, slot), 0.0f);
}

// 104 mel frames give 13 output frames, so frame 12 is the last with speech and frame 13 the first
// empty one. With cache and FIFO empty, voice 3 is the first to arrive and gets slot 0.
TEST_F(SortformerModelsTest, ShortChunkHasFewerValidFrames) {
  const SortformerModels models = build();
  const std::vector<int> voices(13, 3);
  const auto output = models.runMainModel(markerMel(voices), 104, {}, 0, {}, 0);
  EXPECT_EQ(output.chunkLength, 13);
  EXPECT_GT(at(output.predictions, 12, 0), 0.99f);
  EXPECT_EQ(at(output.predictions, 13, 0), 0.0f);
}

// Each row changes one output and leaves the others at the builder's defaults, so a failure points
// to a single lookup.
TEST_F(SortformerModelsTest, FindsOutputsUnderEitherName) {
  struct Row {
    const char* name;
    SortformerModelOptions options;
  };
  const Row rows[] = {
      {"preds with _out", {.predsName = "speaker_preds_out"}},
      {"lengths with _out", {.lengthsName = "chunk_pre_encoder_lengths_out"}},
      {"embeddings with _out", {.embeddingsName = "chunk_pre_encoder_embs_out"}},
      {"half embeddings", {.embeddingsName = "chunk_pre_encoder_embs_out", .halfEmbeddings = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto output = build(row.options).runMainModel(markerMel(std::vector<int>(14, 2)), 112, {}, 0, {}, 0);
    EXPECT_EQ(output.chunkLength, 14);
    EXPECT_GT(at(output.predictions, 0, 0), 0.99f);
    // The tolerance leaves room for the row whose embeddings pass through half precision.
    EXPECT_NEAR(output.chunkEmbeddings[2], 1.0f, 1e-3);
  }
}

// Each row spoils one output, and the full text is compared, so the test also shows which lookup
// failed. The last row keeps the default name but stores float16, which is accepted only under the
// "_out" name.
TEST_F(SortformerModelsTest, MissingOutputsAreInferenceFailures) {
  struct Row {
    const char* name;
    SortformerModelOptions options;
    std::string description;
  };
  const Row rows[] = {
      {"no predictions", {.predsName = "other_preds"}, "Inference failed: Missing speaker_preds or speaker_preds_out"},
      {"no lengths", {.lengthsName = "lengths"},
       "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
      {"no embeddings", {.embeddingsName = "embs"}, "Inference failed: Missing chunk_pre_encoder_embs_out"},
      {"half embeddings under the other name", {.halfEmbeddings = true},
       "Inference failed: Missing chunk_pre_encoder_embs_out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SortformerModels models = build(row.options);
    expectSortformerError([&] { models.runMainModel(markerMel(std::vector<int>(14, 0)), 112, {}, 0, {}, 0); },
                          SortformerError::Case::inferenceFailed, row.description);
  }
}

TEST_F(SortformerModelsTest, ReadsTheExportedSizesFromMetadata) {
  const auto sizes = SortformerModelBuilder::sizeMetadata({});
  // Both helpers work on a copy, so a changed or erased key does not leak into the next row.
  auto with = [&](const char* key, const char* value) {
    auto metadata = sizes;
    metadata[key] = value;
    return metadata;
  };
  auto without = [&](const char* key) {
    auto metadata = sizes;
    metadata.erase(key);
    return metadata;
  };
  using Embedded = SortformerModels::EmbeddedConfig;
  struct Row {
    const char* name;
    std::map<std::string, std::string> metadata;
    std::optional<Embedded> expected;
  };
  // The plus row must parse to 188, while the other altered texts must void the whole result, not
  // just their own field. 99999999999999999999 exceeds the 64-bit maximum of 9223372036854775807.
  const Row rows[] = {
      {"all five", sizes, Embedded{6, 1, 7, 40, 188}},
      {"leading plus", with("fifo_len", "+188"), Embedded{6, 1, 7, 188, 188}},
      {"trailing space", with("fifo_len", "40 "), std::nullopt},
      {"decimal point", with("fifo_len", "40.0"), std::nullopt},
      {"two signs", with("fifo_len", "+-4"), std::nullopt},
      {"beyond 64 bits", with("spkcache_len", "99999999999999999999"), std::nullopt},
      {"missing key", without("chunk_right_context"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing optionals covers both outcomes: two empty ones are equal, and an empty one never
    // equals a filled one.
    EXPECT_EQ(build({.metadata = row.metadata}).embeddedConfig(), row.expected);
  }
}

// Memory is passed in explicitly, so the result does not depend on the machine running the test,
// and no model has to be built.
TEST(SortformerModelsComputeUnits, HighContextHalfModelsStayOnTheCpuOfSmallHosts) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  // Differs from the fp16 row only in precision, which shows that precision alone lifts the
  // restriction.
  SortformerConfig palettized = SortformerConfig::highContextV2_1();
  palettized.precision = SortformerModelPrecision::palettized;
  struct Row {
    const char* name;
    SortformerConfig config;
    std::uint64_t memory;
    MLComputeUnits expected;
  };
  // The row named 7.9 GiB is really one byte below 8 GiB, the largest size that is still
  // restricted. The hand-made configuration has no variant and so keeps all units.
  const Row rows[] = {
      {"default", SortformerConfig::defaultConfig(), 4 * kGiB, MLComputeUnits::all},
      {"high context fp16, 4 GiB", SortformerConfig::highContextV2_1(), 4 * kGiB, MLComputeUnits::cpuOnly},
      {"high context v2 fp16, 7.9 GiB", SortformerConfig::highContextV2(), 8 * kGiB - 1, MLComputeUnits::cpuOnly},
      {"high context fp16, 16 GiB", SortformerConfig::highContextV2_1(), 16 * kGiB, MLComputeUnits::all},
      {"high context palettized, 4 GiB", palettized, 4 * kGiB, MLComputeUnits::all},
      {"hand-made", SortformerConfig(std::nullopt), 4 * kGiB, MLComputeUnits::all},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(row.config, row.memory), row.expected);
  }
}

// Sets the variable and then clears it, so both outcomes are checked in one process.
TEST_F(SortformerModelsTest, DefaultConfigurationFollowsTheCiVariable) {
  tempHome.setEnv("CI", "");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  tempHome.setEnv("CI", std::nullopt);
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
}

// Answers from a script and counts what it was asked.
class ScriptedStore : public AsrModelStore {
 public:
  // Thrown one per call in this order; once they are used up, calls return models.
  std::vector<std::exception_ptr> failures;
  Models models;
  // Counts failed and successful calls alike, and also serves as the index of the next failure.
  int attempts = 0;
  std::vector<std::string> names;

  Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path&, MLComputeUnits,
                        const std::optional<std::string>& variant, const ProgressHandler&) override {
    EXPECT_EQ(repo, Repo::sortformer);
    // Pins the contract that the requested file name is repeated as the variant.
    EXPECT_EQ(variant, std::optional<std::string>(modelNames.at(0)));
    names = modelNames;
    // The increment happens before the throw, so a retry moves on to the next entry.
    if (attempts < int(failures.size())) std::rethrow_exception(failures[size_t(attempts++)]);
    ++attempts;
    return models;
  }
  bool offlineMode() const override { return false; }
  std::string fetchFile(const net::URL&, const std::string&, int, double) override { return {}; }
};

TEST_F(SortformerModelsTest, LoadsThePublishedModelOfTheConfiguration) {
  const fs::path models = tempHome.root() / "Models";
  // The folder mirrors the published name below the repository folder, which is where the local
  // store has to find it.
  SortformerModelBuilder::writeStreaming(models / "sortformer" / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc");
  LocalModelStore store;
  const auto loaded = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models, std::nullopt, {},
                                                            &store);
  EXPECT_EQ(loaded.runMainModel(markerMel(std::vector<int>(14, 1)), 112, {}, 0, {}, 0).chunkLength, 14);

  // With nothing scripted it returns an empty map without throwing, which must still surface as a
  // load failure.
  ScriptedStore empty;
  expectSortformerError(
      [&] { SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models, std::nullopt, {}, &empty); },
      SortformerError::Case::modelLoadFailed,
      "Failed to load Sortformer model: Failed to load Sortformer models from HuggingFace");
  EXPECT_EQ(empty.names, std::vector<std::string>{"v3/fp16/Sortformer_v2.1.mlmodelc"});

  // Proves that a configuration without a variant is refused before the store is called.
  ScriptedStore untouched;
  expectSortformerError(
      [&] { SortformerModels::loadFromHuggingFace(SortformerConfig(std::nullopt), models, std::nullopt, {}, &untouched); },
      SortformerError::Case::modelLoadFailed, "Failed to load Sortformer model: Unsupported Sortformer configuration");
  EXPECT_EQ(untouched.attempts, 0);
}

TEST_F(SortformerModelsTest, BrokenPublishedModelIsFetchedAgainIntoItsFolder) {
  const fs::path models = tempHome.root() / "Models";
  // A leftover whose disappearance shows that the repository folder was cleared before the second
  // attempt.
  support::writeText(models / "sortformer" / "stale.txt", "x");
  ScriptedStore store;
  // One failure only: the first attempt throws, the second returns the model, hence two attempts
  // below.
  store.failures = {std::make_exception_ptr(coreml::MLModelError(coreml::MLModelErrorCode::io, "corrupt"))};
  // Built outside the cache folder, so clearing that folder cannot remove the replacement.
  const fs::path folder = tempHome.root() / "fresh.mlmodelc";
  SortformerModelBuilder::writeStreaming(folder);
  store.models["v3/fp16/Sortformer_v2.1.mlmodelc"] = coreml::MLModel::load(folder);
  SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models, std::nullopt, {}, &store);
  EXPECT_EQ(store.attempts, 2);
  EXPECT_FALSE(fs::exists(models / "sortformer" / "stale.txt"));
}

// The ending is not ".mlmodelc", so the path goes to the compiler, whose error for a missing
// package must arrive unchanged.
TEST_F(SortformerModelsTest, LocalLoadCompilesWhatIsNotCompiled) {
  EXPECT_THROW(SortformerModels::load(SortformerConfig::defaultConfig(), tempHome.root() / "Missing.mlpackage"),
               coreml::MLModelError);
}

}  // namespace
}  // namespace aurelo::sortformer
