/*
 * Loads the CoreML models, keys and constants for one language and hands them out to concurrent
 * callers. loadIfNeeded obtains the files, builds a complete Loaded value through one of two
 * pipelines chosen by placement, and publishes it in a single step; the accessors throw
 * modelNotFound until then. Two mutexes divide the work: loadMutex_ lets one load run at a time,
 * and mutex_ guards the fields for short moments, so accessors do not wait for a slow load. Where
 * both are held, loadMutex_ is taken first. Voices and the Mimi encoder are loaded separately, on
 * demand.
 */
#include "aurelo/tts/pocket/pocket_tts_model_store.h"

#include <chrono>
#include <system_error>

#include "aurelo/download/model_names.h"
#include "aurelo/tts/pocket/pocket_tts_constants_loader.h"
#include "aurelo/tts/pocket/pocket_tts_error.h"
#include "aurelo/tts/pocket/pocket_tts_resource_downloader.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the logged duration.
std::string seconds(Clock::time_point start) {
  return foundation::formatFixed(std::chrono::duration<double>(Clock::now() - start).count(), 2);
}

// The function name selects one entry of a package that holds several; without it the
// configuration's functionName stays empty.
PocketTtsModelStore::Model load(const fs::path& file, MLComputeUnits units,
                                std::optional<std::string> function = std::nullopt) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  configuration.functionName = std::move(function);
  return coreml::MLModel::load(file, configuration);
}

// Returns a reference into the optional, so callers must copy it while they still hold the lock.
// The accessors below do, because they return by value.
template <typename T>
const T& require(const std::optional<T>& value, const char* what) {
  if (!value) throw PocketTTSError::modelNotFound(what);
  return *value;
}

}  // namespace

const AppLogger& PocketTtsModelStore::logger() {
  static const AppLogger instance("com.aurelo.tts", "PocketTtsModelStore");
  return instance;
}

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : language_(language), directory_(std::move(directory)), precision_(precision), placement_(placement) {}

// Loads two functions of one package as separate models. The condModel, flow model and layer key
// fields stay unset here, so their accessors throw under this placement even after a successful
// load.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const fs::path& root) const {
  const auto start = Clock::now();
  const fs::path package = root / ModelNames::PocketTTS::pocketStateFile;
  Loaded loaded;
  PocketTtsStateModels models;
  models.prefill = load(package, MLComputeUnits::cpuAndNeuralEngine, "prefill");
  models.generate = load(package, MLComputeUnits::cpuAndNeuralEngine, "generate");
  loaded.stateModels = models;
  logger().info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
  loaded.mimiDecoderModel = load(root / ModelNames::PocketTTS::mimiDecoderFile, MLComputeUnits::cpuOnly);
  // Discovery reads the description of the loaded model, so it has to follow the load.
  loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
  logger().info("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)");
  logger().info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
  return loaded;
}

// Loads four separate models for the placements other than aneState. The ane placement swaps in
// its own prefill and step files, and precision_ then has no effect, since it chooses only the
// step file of the other placement.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadModelPipeline(const fs::path& root) const {
  const auto start = Clock::now();
  const bool ane = placement_ == PocketTtsModelPlacement::ane;
  const std::string condFile(ane ? ModelNames::PocketTTS::condPrefillAneFile : ModelNames::PocketTTS::condPrefillFile);
  const std::string flowFile = ane ? std::string(ModelNames::PocketTTS::flowlmStepAneFile)
                                   : ModelNames::PocketTTS::flowlmStepFile(precision_);
  const std::string decoderFile(ModelNames::PocketTTS::flowDecoderFusedFile);
  const std::string mimiFile(ModelNames::PocketTTS::mimiDecoderFile);
  auto loadLogged = [&](const std::string& file, MLComputeUnits units) {
    auto model = load(root / file, units);
    logger().info("Loaded " + file + " (computeUnits=" + std::to_string(int(units)) + ")");
    return model;
  };
  Loaded loaded;
  loaded.condModel = loadLogged(condFile, MLComputeUnits::all);
  // Of the four, only this model changes its compute units with the placement.
  loaded.flowlmStepModel = loadLogged(flowFile, ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all);
  loaded.flowDecoderModel = loadLogged(decoderFile, MLComputeUnits::all);
  loaded.mimiDecoderModel = loadLogged(mimiFile, MLComputeUnits::cpuOnly);
  const int layers = transformerLayers(language_);
  using Kind = PocketTtsLayerKeys::ModelKind;
  // The ane keys are built from the layer count alone, while the other files have theirs
  // discovered from each loaded model.
  if (ane) {
    loaded.condLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::cond);
    loaded.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowlm);
  } else {
    loaded.condLayerKeys = PocketTtsLayerKeys::discover(*loaded.condModel, Kind::cond, layers, "cond_prefill");
    loaded.flowlmLayerKeys =
        PocketTtsLayerKeys::discover(*loaded.flowlmStepModel, Kind::flowlm, layers, "flowlm_step");
  }
  loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
  logger().info("All PocketTTS models loaded in " + seconds(start) + "s");
  return loaded;
}

// A caller that arrives during a load waits on loadMutex_, then finds loaded_ set and returns
// without loading again.
void PocketTtsModelStore::loadIfNeeded() {
  std::lock_guard loading(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
  }
  // Runs without mutex_, so the accessors can still answer while files are being obtained.
  const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the models load, so repoDir and voiceData can work even if a later step
    // throws.
    languageRootDirectory_ = root;
  }
  logger().info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) + ", precision=" +
                (precision_ == PocketTtsPrecision::fp16 ? "fp16" : "int8") + ")...");
  // Everything is assembled first and stored at the end, so a failure part
  // way leaves the store unloaded and the next call loads again.
  Loaded loaded = placement_ == PocketTtsModelPlacement::aneState ? loadStatePipeline(root) : loadModelPipeline(root);
  // One immutable bundle is shared by pointer; a caller that holds it keeps it alive independently
  // of the store.
  loaded.constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
  logger().info("PocketTTS constants loaded");
  std::lock_guard lock(mutex_);
  loaded_ = std::move(loaded);
}

// Returns a copy of the pair, and throws both before loading and under a placement that does not
// use state models.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->stateModels) throw PocketTTSError::modelNotFound("PocketTTS state models not loaded");
  return *loaded_->stateModels;
}

// The pointer to member lets the accessors below share one locked check and differ only in the
// field and the message.
PocketTtsModelStore::Model PocketTtsModelStore::model(Model Loaded::*field, const char* message) const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !((*loaded_).*field)) throw PocketTTSError::modelNotFound(message);
  return (*loaded_).*field;
}

// Gives the same model as condPrefill; the two differ only in the message they throw.
PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
  return model(&Loaded::condModel, "PocketTTS cond_step model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::condPrefill() const {
  return model(&Loaded::condModel, "PocketTTS cond_prefill model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
  return model(&Loaded::flowlmStepModel, "PocketTTS flowlm_step model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
  return model(&Loaded::flowDecoderModel, "PocketTTS flow_decoder model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
  return model(&Loaded::mimiDecoderModel, "PocketTTS mimi_decoder model not loaded");
}

// False before loading and also after a state-pipeline load, which leaves condModel unset.
bool PocketTtsModelStore::hasCondPrefill() const {
  std::lock_guard lock(mutex_);
  return loaded_ && loaded_->condModel;
}

// Unlike condStepLayerKeys this does not throw: an empty result means either not loaded or loaded
// without such keys.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  if (!loaded_) return std::nullopt;
  return loaded_->condLayerKeys;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  if (!loaded_ || !loaded_->constants) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
  return loaded_->constants;
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  // Gives the conditional a second lvalue of the same type, so it refers to the stored optional
  // instead of copying it.
  static const std::optional<PocketTtsLayerKeys> none;
  return require(loaded_ ? loaded_->condLayerKeys : none, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  static const std::optional<PocketTtsLayerKeys> none;
  return require(loaded_ ? loaded_->flowlmLayerKeys : none, "PocketTTS flowlm_step layer keys not discovered");
}

// Both pipelines fill these keys, so after a successful load this works under any placement.
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
  std::lock_guard lock(mutex_);
  static const std::optional<PocketTtsMimiKeys> none;
  return require(loaded_ ? loaded_->mimiKeys : none, "PocketTTS mimi_decoder keys not discovered");
}

fs::path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

// Looks in the cache, then obtains the voice with the lock released so that other accessors are
// not held up. A failure caches nothing, and the next call tries again.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  fs::path root;
  {
    std::lock_guard lock(mutex_);
    auto cached = voiceCache_.find(voice);
    if (cached != voiceCache_.end()) return cached->second;
    root = require(languageRootDirectory_, "PocketTTS repository not loaded");
  }
  PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
  std::lock_guard lock(mutex_);
  // Two threads may obtain the same voice at once. emplace keeps the entry that arrived first, and
  // both callers return that one.
  return voiceCache_.emplace(voice, std::move(data)).first->second;
}

// Needs no earlier loadIfNeeded, because the encoder is located from directory_. It shares
// loadMutex_ with the main load, so the two never run together.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  std::lock_guard loading(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
  }
  const fs::path url = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
  logger().info("Loading Mimi encoder for voice cloning...");
  const auto start = Clock::now();
  auto model = load(url, MLComputeUnits::cpuAndGPU);
  logger().info("Mimi encoder loaded in " + seconds(start) + "s");
  // Published only after the load succeeded, so a failure leaves the encoder unset and a later
  // call starts over.
  std::lock_guard lock(mutex_);
  mimiEncoderModel_ = std::move(model);
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
  std::lock_guard lock(mutex_);
  if (!mimiEncoderModel_)
    throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
  return mimiEncoderModel_;
}

// Asks whether the encoder file is on disk, not whether the model is loaded. It stays false until
// loadIfNeeded has recorded the root, even if the encoder itself was loaded before.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::lock_guard lock(mutex_);
  if (!languageRootDirectory_) return false;
  std::error_code ec;
  // The encoder sits two levels above the language root: from pocket-tts/v2.1/english the search
  // goes to pocket-tts. A file system error counts as not available.
  return fs::exists(languageRootDirectory_->parent_path().parent_path() / ModelNames::PocketTTS::mimiEncoderFile, ec);
}

}  // namespace aurelo
