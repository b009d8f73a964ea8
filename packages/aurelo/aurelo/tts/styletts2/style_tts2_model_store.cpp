/*
 * Loads the CoreML models of the synthesis chain and hands them out by stage. loadIfNeeded()
 * fetches the default set and remembers its folder; model() then serves from memory. Inputs too
 * long for the default text models go through bucketModel(), which picks a larger fixed size and
 * fetches and loads it on first use. One mutex guards the maps and the folder, and is released
 * during downloads and model loads so that other callers are not held up.
 */
#include "aurelo/tts/styletts2/style_tts2_model_store.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "aurelo/download/download_error.h"
#include "aurelo/tts/styletts2/style_tts2_constants.h"
#include "aurelo/tts/styletts2/style_tts2_error.h"
#include "aurelo/tts/styletts2/style_tts2_resource_downloader.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Stage = StyleTTS2ModelStore::Stage;

// Serves both as the loading order and as the list that decides whether loading is complete. A
// stage left out would never be loaded, and model() would throw for it.
constexpr Stage kDefaultOrder[] = {Stage::textEncoder,       Stage::bert,       Stage::refEncoder,
                                   Stage::fusedDiffusionSampler, Stage::durationPredictor,
                                   Stage::fusedF0nHarSource, Stage::decoderPre, Stage::decoderUpsample};

// Meant for the two stages that have buckets; bert at 256 gives "bert_fp16_t256.mlmodelc". Any
// stage other than bert gets the sampler's name.
std::string bucketFileName(Stage stage, int bucket) {
  const std::string base = stage == Stage::bert ? "bert_fp16" : "fused_diffusion_sampler_fp16";
  return base + "_t" + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

// Spelled out one by one because the names follow no single pattern: one lacks the _fp16 ending.
std::string StyleTTS2ModelStore::fileName(Stage stage) {
  switch (stage) {
    case Stage::textEncoder: return "text_encoder_fp16.mlmodelc";
    case Stage::bert: return "bert_fp16.mlmodelc";
    case Stage::refEncoder: return "ref_encoder_fp16.mlmodelc";
    case Stage::fusedDiffusionSampler: return "fused_diffusion_sampler_fp16.mlmodelc";
    case Stage::durationPredictor: return "duration_predictor_fp16.mlmodelc";
    case Stage::fusedF0nHarSource: return "fused_f0n_har_source.mlmodelc";
    case Stage::decoderPre: return "decoder_pre_fp16.mlmodelc";
    case Stage::decoderUpsample: return "decoder_upsample_fp16.mlmodelc";
  }
  return {};
}

// A choice of cpuOnly holds for every stage. Any other choice is replaced by the stage's own
// setting: with cpuAndGPU chosen, bert still gets all and the text encoder still gets the CPU.
MLComputeUnits StyleTTS2ModelStore::computeUnits(Stage stage, MLComputeUnits chosen) {
  if (chosen == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
  switch (stage) {
    case Stage::bert:
    case Stage::fusedDiffusionSampler: return MLComputeUnits::all;
    case Stage::refEncoder: return MLComputeUnits::cpuAndGPU;
    case Stage::decoderPre: return MLComputeUnits::cpuAndNeuralEngine;
    default: return MLComputeUnits::cpuOnly;
  }
}

// Only records the settings; nothing is read or fetched until loadIfNeeded().
StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadModel(const fs::path& folder, const std::string& name,
                                                          Stage stage) const {
  const fs::path url = folder / name;
  std::error_code ec;
  // With an error code passed, exists() returns false instead of throwing, so a path that cannot
  // be examined is reported as not found too.
  if (!fs::exists(url, ec)) throw StyleTTS2Error::modelFileNotFound(name);
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits(stage, computeUnits_);
  Model loaded;
  try {
    loaded = coreml::MLModel::load(url, configuration);
  } catch (const std::exception& error) {
    // Whatever the load throws becomes one error kind that names the file, so callers need not
    // know CoreML's exceptions.
    throw StyleTTS2Error::corruptedModel(name, describe(error));
  }
  logger_.info("Loaded " + name);
  return loaded;
}

void StyleTTS2ModelStore::loadIfNeeded() {
  {
    // Loaded only when every model is: after a failure the next call loads
    // what is still missing.
    std::lock_guard lock(mutex_);
    if (std::all_of(std::begin(kDefaultOrder), std::end(kDefaultOrder), [&](Stage s) { return models_.count(s) > 0; }))
      return;
  }
  const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
  {
    std::lock_guard lock(mutex_);
    // Set before the first load, because bucketModel() needs the folder later to fetch and load
    // its files.
    repoDirectory_ = folder;
  }
  logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  for (Stage stage : kDefaultOrder) {
    {
      std::lock_guard lock(mutex_);
      // Keeps what an earlier, failed call managed to load: if the fifth stage failed, the first
      // four are skipped now.
      if (models_.count(stage)) continue;
    }
    Model loaded = loadModel(folder, fileName(stage), stage);
    std::lock_guard lock(mutex_);
    models_[stage] = std::move(loaded);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger_.info("StyleTTS2 default models loaded in " + foundation::formatFixed(seconds, 2) + "s");
}

// Throws notInitialized for a stage that is not loaded, which includes every stage after unload().
StyleTTS2ModelStore::Model StyleTTS2ModelStore::model(Stage stage) const {
  std::lock_guard lock(mutex_);
  auto it = models_.find(stage);
  if (it == models_.end()) throw StyleTTS2Error::notInitialized();
  return it->second;
}

// Takes the first size that fits, so it is the smallest fit only while bucketTokenSizes is in
// ascending order. A count equal to a bucket uses that bucket; 257 is past the largest, 256, and
// throws.
int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
  for (int bucket : StyleTTS2Constants::bucketTokenSizes)
    if (bucket >= tokenCount) return bucket;
  throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(Stage stage, int tokenCount) {
  // Short inputs share the default model and never touch the bucket caches. The same limit applies
  // to both stages.
  if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return model(stage);
  const int bucket = resolveBucket(tokenCount);
  fs::path folder;
  {
    std::lock_guard lock(mutex_);
    // Both stages use the same bucket sizes as keys, so each needs a map of its own.
    auto& cache = stage == Stage::bert ? bucketBertModels_ : bucketSamplerModels_;
    auto it = cache.find(bucket);
    if (it != cache.end()) return it->second;
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    folder = *repoDirectory_;
  }
  StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
  Model loaded = loadModel(folder, bucketFileName(stage, bucket), stage);
  // The lock was released for the download and the load, so two overlapping calls may both load
  // the same bucket. Each returns its own result, and the map keeps the one stored last.
  std::lock_guard lock(mutex_);
  (stage == Stage::bert ? bucketBertModels_ : bucketSamplerModels_)[bucket] = loaded;
  return loaded;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(int tokenCount) {
  return bucketModel(Stage::bert, tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(int tokenCount) {
  return bucketModel(Stage::fusedDiffusionSampler, tokenCount);
}

// Known once loadIfNeeded() has found the folder, even if loading a model then failed.
fs::path StyleTTS2ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
  return *repoDirectory_;
}

// Empties all three maps but keeps repoDirectory_, so repoDir() still answers. The next
// loadIfNeeded() finds no stage present and loads them all again.
void StyleTTS2ModelStore::unload() {
  std::lock_guard lock(mutex_);
  models_.clear();
  bucketBertModels_.clear();
  bucketSamplerModels_.clear();
}

}  // namespace aurelo
