/*
 * Opens the offline model from a local path or through a model store, and runs it on one window at
 * a time. Both loaders end in the constructor, which allocates the input arrays once; runOffline
 * refills them for each window, runs the prediction and returns the output as a flat vector. Since
 * the arrays are shared between copies and hold the current window, calls must not overlap.
 * Whether the output is long enough is left to the caller to check.
 */
#include "aurelo/diarizer/sortformer/offline/offline_sortformer_models.h"

#include <chrono>

#include "aurelo/diarizer/multi_array_floats.h"
#include "aurelo/diarizer/sortformer/sortformer_error.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "foundation/numbers.h"

namespace aurelo::sortformer {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// Built on first use, which C++ makes thread-safe, so no logger is constructed during static
// initialization.
const AppLogger& logger() {
  static const AppLogger instance("OfflineSortformerModels");
  return instance;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<coreml::MLModel> main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      inputs_(std::make_shared<Inputs>()) {
  // The arrays have the full 30.72 s shape even for shorter audio; bandMajor matches mel's 128 *
  // 3072 = 393,216 values so that one copy fills it.
  inputs_->mel = inputs_->memoryOptimizer.createAlignedArray(
      {1, OfflineSortformerConfig::melFeatures, OfflineSortformerConfig::windowMelFrames()}, MLMultiArrayDataType::float32);
  inputs_->melLength = inputs_->memoryOptimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
  inputs_->bandMajor.resize(static_cast<size_t>(inputs_->mel->count()));
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config, const fs::path& modelPath,
                                                      coreml::MLComputeUnits computeUnits) {
  // Started before compiling, so the reported duration covers both compiling and loading.
  const auto start = Clock::now();
  const fs::path compiled = modelPath.extension() == ".mlmodelc" ? modelPath : coreml::MLModel::compileModel(modelPath);
  auto model = coreml::MLModel::load(compiled, MLModelConfigurationUtils::defaultConfiguration(computeUnits));
  const double elapsed = secondsSince(start);
  logger().info("Loaded offline Sortformer model in " + foundation::formatFixed(elapsed, 2) + "s (computeUnits=" +
                std::to_string(static_cast<int>(computeUnits)) + ")");
  return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                                     const std::optional<fs::path>& cacheDirectory,
                                                                     coreml::MLComputeUnits computeUnits,
                                                                     const ProgressHandler& progressHandler,
                                                                     AsrModelStore* store) {
  // Here the duration also takes in any download.
  const auto start = Clock::now();
  const fs::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const std::string fileName = ModelNames::Sortformer::offlineBundle(config.precision);
  logger().info("Downloading offline Sortformer model: " + fileName + "...");
  const Repo repo(Repo::sortformer);
  const auto models =
      recoveringModelRequest(store ? *store : HubModelStore::shared(), repo, {fileName}, directory, computeUnits,
                             fileName, directory / repo.folderName(), progressHandler, logger());
  // A missing entry and a null model both count as a failed load, so the constructor gets no null
  // model from here.
  const auto found = models.find(fileName);
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  logger().info("Offline Sortformer model loaded from HuggingFace in " + foundation::formatFixed(elapsed, 2) + "s");
  return OfflineSortformerModels(config, found->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
  constexpr std::int64_t M = OfflineSortformerConfig::windowMelFrames();
  constexpr std::int64_t F = OfflineSortformerConfig::melFeatures;
  // Const does not reach through the pointer: this const method overwrites buffers that copies of
  // the object share.
  Inputs& in = *inputs_;
  // Never read past the features handed in, whatever the count claims.
  const std::int64_t n = std::clamp<std::int64_t>(std::min(validMelFrames, static_cast<std::int64_t>(melTimeMajor.size()) / F), 0, M);
  // Clears the previous window, or a shorter last window would carry its old frames behind the new
  // ones.
  std::fill(in.bandMajor.begin(), in.bandMajor.end(), 0.0f);
  // Band 5 of frame 2 moves from 2 * 128 + 5 = 261 to 5 * 3072 + 2 = 15,362. The stride is the
  // full window even when n is smaller.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < F; ++j) in.bandMajor[static_cast<size_t>(j * M + i)] = melTimeMajor[static_cast<size_t>(i * F + j)];
  in.memoryOptimizer.optimizedCopy(in.bandMajor, *in.mel, 0, true);
  // Tells the model how many frames are real, the rest being zero padding.
  in.melLength->setValue(0, static_cast<double>(n));
  using coreml::MLFeatureValue;
  const coreml::MLDictionaryFeatureProvider features(
      {{"mel", MLFeatureValue::featureValue(in.mel)}, {"mel_length", MLFeatureValue::featureValue(in.melLength)}});
  const auto output = compatPrediction(*mainModel_, features);
  const auto value = output->featureValue("speaker_preds");
  // An absent output, one that is not an array and one of another element type all end in the same
  // error.
  if (!value || !value->multiArrayValue() || value->multiArrayValue()->dataType() != MLMultiArrayDataType::float32) {
    throw SortformerError::inferenceFailed("Missing speaker_preds");
  }
  return floatValues(*value->multiArrayValue());
}

}  // namespace aurelo::sortformer
