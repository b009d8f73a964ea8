/*
 * Fetches, loads and hands out the CoreML models of one synthesiser under a single mutex.
 * loadIfNeeded() has the downloader supply a complete folder, records it, reads tts.json and then
 * loads the models; the accessors throw notInitialized until that has happened. With a bucketed
 * vector estimator, vectorEstimator() loads the model for a size when it is first needed, from the
 * recorded folder. Downloads and model loads run outside the mutex, and results are published
 * under it.
 */
#include "aurelo/tts/supertonic/supertonic3_model_store.h"

#include <chrono>
#include <system_error>

#include "aurelo/download/download_error.h"
#include "aurelo/download/model_names.h"
#include "aurelo/tts/supertonic/supertonic3_error.h"
#include "aurelo/tts/supertonic/supertonic3_resource_downloader.h"
#include "foundation/file_io.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = Supertonic3VectorEstimator::Kind;
using Names = ModelNames;

// The file of a vector estimator, below the variants folder when quantised.
std::string vectorEstimatorFile(Supertonic3VectorEstimator option, std::optional<int> bucket) {
  // A quantised name carries the bucket when there is one: int8 with bucket 256 gives
  // VectorEstimator_L256_int8.mlmodelc in the variants folder.
  const auto quantization = option.quantization();
  if (!quantization) return Names::Supertonic3::vectorEstimatorName(std::nullopt, std::nullopt) + ".mlmodelc";
  return std::string(Names::Supertonic3::variantsSubdir) + "/" +
         Names::Supertonic3::vectorEstimatorName(std::string(rawValue(*quantization)), bucket) + ".mlmodelc";
}

// Returns a copy of the shared pointer. Callers hold mutex_ while it is made, so a concurrent
// unload() cannot reset the field halfway through.
Supertonic3ModelStore::Model require(const Supertonic3ModelStore::Model& model) {
  if (!model) throw Supertonic3Error::notInitialized();
  return model;
}

}  // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

// cpuOnly is honoured for all three kinds. Otherwise the dynamic kind goes to the GPU and the
// bucketed kind to the Neural Engine, so `all` becomes cpuAndGPU for a dynamic int8 model, while
// fp16 keeps the caller's choice.
MLComputeUnits Supertonic3ModelStore::vectorEstimatorComputeUnits(Supertonic3VectorEstimator option,
                                                                  MLComputeUnits chosen) {
  switch (option.kind()) {
    case Kind::dynamic:
      return chosen == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU;
    case Kind::aneBucketed:
      return chosen == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    case Kind::fp16Dynamic: return chosen;
  }
  return chosen;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::load(const fs::path& repoDir, const std::string& fileName,
                                                         MLComputeUnits units) const {
  const fs::path url = repoDir / fileName;
  std::error_code ec;
  // With an error code, a path that cannot be examined counts as absent and gives
  // modelFileNotFound instead of a filesystem exception.
  if (!fs::exists(url, ec)) throw Supertonic3Error::modelFileNotFound(fileName);
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  Model model;
  try {
    model = coreml::MLModel::load(url, configuration);
  } catch (const std::exception& error) {
    throw Supertonic3Error::corruptedModel(fileName, describe(error));
  }
  logger_.info("Loaded " + fileName);
  return model;
}

void Supertonic3ModelStore::readConfig(const fs::path& folder) {
  const fs::path file = folder / Names::Supertonic3::configFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  try {
    // Reading and parsing finish before the lock is taken, so a file that fails to decode leaves
    // config_ untouched and no file access happens under the mutex.
    Supertonic3Config decoded = Supertonic3Config::fromJSON(foundation::parseJSON(foundation::readRegularFile(file)));
    std::lock_guard lock(mutex_);
    config_ = decoded;
  } catch (const std::exception& error) {
    // A bad tts.json is not fatal: the error stops here and loadIfNeeded() goes on to the models.
    logger_.warning("Failed to decode tts.json (" + describe(error) + "); using compile-time defaults");
  }
}

void Supertonic3ModelStore::loadIfNeeded() {
  {
    // Loaded only when every model is: after a failure the next call loads
    // them again.
    std::lock_guard lock(mutex_);
    // A bucketed store never fills vectorEstimatorModel_, so its kind stands in for that check;
    // otherwise every call would load the shared models again.
    if (textEncoderModel_ && durationPredictorModel_ && vocoderModel_ &&
        (vectorEstimatorModel_ || veOption_.kind() == Kind::aneBucketed))
      return;
  }
  const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
  {
    std::lock_guard lock(mutex_);
    // Published before the models load, because bucket loads and repoDir() depend on it.
    repoDirectory_ = folder;
  }
  readConfig(folder);
  logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  // Pairs each file with the member that receives it, so one loop can load all three with the
  // caller's compute units.
  const struct {
    std::string_view file;
    Model Supertonic3ModelStore::*field;
  } shared[] = {{Names::Supertonic3::textEncoderFile, &Supertonic3ModelStore::textEncoderModel_},
                {Names::Supertonic3::durationPredictorFile, &Supertonic3ModelStore::durationPredictorModel_},
                {Names::Supertonic3::vocoderFile, &Supertonic3ModelStore::vocoderModel_}};
  for (const auto& entry : shared) {
    Model model = load(folder, std::string(entry.file), computeUnits_);
    // Locks per model, after its load. If the vocoder fails, the text encoder and duration
    // predictor are already published and stay usable.
    std::lock_guard lock(mutex_);
    this->*entry.field = std::move(model);
  }
  if (veOption_.kind() != Kind::aneBucketed) {
    Model model = load(folder, vectorEstimatorFile(veOption_, std::nullopt),
                       vectorEstimatorComputeUnits(veOption_, computeUnits_));
    std::lock_guard lock(mutex_);
    vectorEstimatorModel_ = std::move(model);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger_.info("Supertonic-3 models loaded in " + foundation::formatFixed(seconds, 2) + "s");
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  return require(textEncoderModel_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
  std::lock_guard lock(mutex_);
  return require(durationPredictorModel_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
  std::lock_guard lock(mutex_);
  return require(vocoderModel_);
}

// Dynamic kinds return their one model and the length unchanged; the bucketed kind rounds the
// length up to a bucket.
Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(int latentLength) {
  if (veOption_.kind() != Kind::aneBucketed) {
    std::lock_guard lock(mutex_);
    return {require(vectorEstimatorModel_), latentLength};
  }
  const std::vector<int>& buckets = Names::Supertonic3::aneBuckets();
  int bucket = 0;
  // Takes the first bucket that fits, which is the smallest because the list ascends: 128 stays
  // 128, while 129 skips to 256.
  for (int size : buckets) {
    if (size >= latentLength) {
      bucket = size;
      break;
    }
  }
  // Zero means no bucket fitted. This is tested before the folder, so an oversized latent reports
  // inferenceFailed even before a load.
  if (bucket == 0) {
    throw Supertonic3Error::inferenceFailed(
        "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                std::to_string(buckets.back()) + "; use a dynamic VectorEstimator");
  }
  fs::path folder;
  {
    // The cache lookup and the copy of the folder share one lock; the copy lets the load below run
    // without it.
    std::lock_guard lock(mutex_);
    auto it = bucketModels_.find(bucket);
    if (it != bucketModels_.end()) return {it->second, bucket};
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    folder = *repoDirectory_;
  }
  Model model = load(folder, vectorEstimatorFile(veOption_, bucket),
                     vectorEstimatorComputeUnits(veOption_, computeUnits_));
  std::lock_guard lock(mutex_);
  bucketModels_[bucket] = model;
  return {model, bucket};
}

std::filesystem::path Supertonic3ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  return *repoDirectory_;
}

// Locking is left to repoDir(): std::mutex is not recursive, so taking mutex_ here as well would
// deadlock.
std::filesystem::path Supertonic3ModelStore::unicodeIndexerURL() const {
  return repoDir() / Names::Supertonic3::unicodeIndexerFile;
}

Supertonic3Config Supertonic3ModelStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// repoDirectory_ survives, so a bucketed vectorEstimator() can reload from disk straight away,
// while textEncoder() and the other shared accessors throw until loadIfNeeded() runs again.
void Supertonic3ModelStore::unload() {
  std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  durationPredictorModel_.reset();
  vocoderModel_.reset();
  vectorEstimatorModel_.reset();
  bucketModels_.clear();
}

}  // namespace aurelo
