/*
 * Loads the models, vocabulary and front end of a Unified recogniser and runs one window of audio
 * through the encoder. loadUnifiedFolder settles where the files are, fetching them if needed, and
 * hands the folder to a callback; load() is shaped to be called from there, with the same
 * ModelOwnFiles. encodeWindow then turns samples into mel features and those into encoder frames,
 * for which load() must have succeeded first.
 */
#include "aurelo/asr/unified/unified_model_set.h"

#include <algorithm>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/encoder_cache_manager.h"
#include "aurelo/asr/unified/unified_feature_providers.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/repo.h"

namespace aurelo {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModel;
using coreml::MLModelConfiguration;

MLModelConfiguration UnifiedModelSet::defaultConfiguration() {
  MLModelConfiguration configuration;
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

MLModelConfiguration UnifiedModelSet::encoderConfiguration(UnifiedEncoderPrecision precision,
                                                           const MLModelConfiguration& base) {
  // Only the pair of int8 and all units is changed: an int8 encoder asked for cpuOnly stays on the
  // CPU.
  if (precision != UnifiedEncoderPrecision::int8 || base.computeUnits != MLComputeUnits::all) return base;
  MLModelConfiguration configuration = base;
  configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

void UnifiedModelSet::load(const fs::path& folder, const std::string& encoderFile, UnifiedEncoderPrecision precision,
                           const MLModelConfiguration& base, const UnifiedConfig& config, int windowSamples,
                           ModelOwnFiles& ownFiles) {
  // Starts from a default configuration, not from base, so the caller's settings reach the encoder
  // alone.
  MLModelConfiguration cpuOnly;
  cpuOnly.computeUnits = MLComputeUnits::cpuOnly;
  encoder = MLModel::load(folder / encoderFile, encoderConfiguration(precision, base));
  decoder = MLModel::load(folder / ModelNames::ParakeetUnified::decoderFile, cpuOnly);
  jointDecision = MLModel::load(folder / ModelNames::ParakeetUnified::jointDecisionFile, cpuOnly);
  const fs::path vocab = folder / ModelNames::ParakeetUnified::vocab;
  tokenizer = ownFiles.parse(vocab, [&] { return std::make_shared<const Tokenizer>(vocab); });
  // Needs both models loaded above and shares them, so this step has to follow them.
  rnntDecoder = std::make_unique<UnifiedRnntDecoder>(decoder, jointDecision, config);
  melExtractor = UnifiedMelExtractor::make(static_cast<int>(config.melFeatures()), windowSamples);
}

// The decoder holds its own references to the prediction and joint models, so resetting the two
// pointers alone would not release them. Afterwards complete() is false and encodeWindow throws
// until the next load.
void UnifiedModelSet::clear() {
  encoder.reset();
  decoder.reset();
  jointDecision.reset();
  rnntDecoder.reset();
  tokenizer.reset();
  melExtractor.reset();
}

UnifiedModelSet::EncodedWindow UnifiedModelSet::encodeWindow(std::span<const float> window,
                                                             int64_t validSamples) const {
  if (!melExtractor || !encoder) throw ASRError::notInitialized();
  const auto features = melExtractor->features(window, static_cast<int>(validSamples));
  const auto result = encoder->prediction(UnifiedEncoderFeatureProvider(features.mel, features.length));
  auto encoded = EncoderCacheManager::multiArray(*result, "encoder");
  const auto encodedLength = EncoderCacheManager::multiArray(*result, "encoder_length");
  // The count is checked before element 0 is read, and the rank before shape()[2] is used below.
  if (!encoded || !encodedLength || encodedLength->count() < 1 || encoded->shape().size() != 3)
    throw ASRError::processingFailed("Unified encoder failed to produce output");
  // With T = 13, a reported length of 14 becomes 13 and a negative one 0. The decoder refuses a
  // range that ends past T, so the count must stay within the array.
  const int64_t frames = std::clamp(static_cast<int64_t>((*encodedLength)[0]), int64_t{0}, encoded->shape()[2]);
  return {std::move(encoded), frames};
}

fs::path loadUnifiedFolder(const UnifiedFolderRequest& request, const ProgressHandler& progressHandler,
                           const AppLogger& logger,
                           const std::function<void(const fs::path&, ModelOwnFiles&)>& load) {
  const Repo repo = Repo::parakeetUnified;
  const fs::path folder = request.base / repo.folderName();
  ModelOwnFiles ownFiles;
  // Offline mode is looked up whenever the rule is asked, not fixed here. ownFiles is declared
  // before the repair and so outlives it, which matters because the fault rule comes from it.
  const ModelFolderRepair repair(folder, [] { return !ModelHub::offlineMode(); }, logger, nullptr,
                                 ownFiles.faultRule());
  // The completeness check sits inside the repaired body together with the load, so each run of
  // the body looks at the folder afresh and fetches what is missing before loading.
  repair.run([&] {
    if (ModelFolderCompleteness::isComplete(folder, request.required)) {
      logger.info("Using cached " + request.description + " at " + folder.string());
    } else {
      logger.info("Downloading " + request.description + " to " + request.base.string() + "...");
      ModelHub::download(repo, request.base, request.variant, request.additionalModelNames, progressHandler);
    }
    load(folder, ownFiles);
    return true;
  });
  return folder;
}

}  // namespace aurelo
