/*
 * Turns a folder holding a mel model, an encoder and a JSON vocabulary into a CtcModels value,
 * fetching the files first when asked to. Two routes lead there: download and load go through an
 * AsrModelStore with its recovery helpers, while loadDirect opens the files itself and uses no
 * store. Both routes read the vocabulary after the models and finish with a width check, because
 * the blank id is derived from the vocabulary and has to agree with the encoder's output. Failures
 * found here are thrown as AsrModelsError, so a returned bundle has passed these checks.
 */
#include "aurelo/asr/vocabulary/ctc_models.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "aurelo/download/model_cache.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_names.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/string_utils.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

const std::string kMelFile(ModelNames::CTC::melSpectrogramPath);
const std::string kEncoderFile(ModelNames::CTC::audioEncoderPath);
const std::string kVocabularyFile(ModelNames::CTC::vocabularyPath);

const AppLogger& logger() {
  static const AppLogger instance("CtcModels");
  return instance;
}

// A null store selects the shared hub store. The result is a reference, so a store passed in stays
// owned by the caller and must outlive the call.
AsrModelStore& storeOrHub(AsrModelStore* store) { return store ? *store : HubModelStore::shared(); }


// The class count a CTC output declares ([1, T, V] or [1, V, 1, T]), when it
// declares a fixed one.
std::optional<int64_t> declaredWidth(const coreml::MLModel& encoder) {
  // The first listed name that has a multi-array constraint decides. [1, 188, 1025] and [1, 1025,
  // 1, 188] both give 1025. If that output has another rank or a class dimension of zero or less,
  // the answer is "not declared", and the second name is not tried.
  const auto& outputs = encoder.modelDescription().outputDescriptionsByName;
  for (const char* name : {"ctc_head_raw_output", "ctc_head_output"}) {
    const auto it = outputs.find(name);
    if (it == outputs.end() || !it->second.multiArrayConstraint) continue;
    const std::vector<int64_t>& shape = it->second.multiArrayConstraint->shape;
    if (shape.size() == 3 && shape[2] > 0) return shape[2];
    if (shape.size() == 4 && shape[1] > 0) return shape[1];
    return std::nullopt;
  }
  return std::nullopt;
}

// The blank is the last class: a vocabulary of another width than the model
// gives would score every keyword against the wrong class.
void checkWidth(const CtcModels& models) {
  // The encoder is dereferenced, so it must not be null, and the vocabulary must already be filled
  // in. Ids 0 to 3 give blank 4, which passes for a width of 5 and throws for 6; an undeclared
  // width passes unchecked. The sum is done in 64 bits because the blank id may itself be the
  // largest int.
  const std::optional<int64_t> width = declaredWidth(*models.encoder);
  if (!width || *width == int64_t(models.blankId()) + 1) return;
  throw AsrModelsError::loadingFailed("CTC vocabulary (blank id " + std::to_string(models.blankId()) +
                                      ") does not match the encoder's " + std::to_string(*width) +
                                      " output classes");
}

// A name absent from the map gives null rather than an exception; load turns that into its own
// error.
std::shared_ptr<coreml::MLModel> found(const AsrModelStore::Models& models, const std::string& name) {
  const auto it = models.find(name);
  return it == models.end() ? nullptr : it->second;
}

// One model straight from the folder, compiled when the direct load fails.
std::shared_ptr<coreml::MLModel> openDirect(const fs::path& folder, const std::string& file,
                                            std::string_view name, const MLModelConfiguration& config) {
  const fs::path path = folder / file;
  if (!fs::exists(path)) throw AsrModelsError::modelNotFound(std::string(name), path);
  // Any standard exception from the direct load leads to one attempt at compiling. An exception
  // from the compile or from the second load reaches the caller.
  try {
    auto model = coreml::MLModel::load(path, config);
    logger().info("Loaded " + std::string(name) + " directly from: " + path.string());
    return model;
  } catch (const std::exception&) {
    logger().info("Direct load failed, attempting compilation...");
  }
  return coreml::MLModel::load(coreml::MLModel::compileModel(path), config);
}

}  // namespace

// Here, in displayName and in repository, whatever is not ctc110m is treated as ctc06b, so a new
// variant needs a change in all three as well as in allCtcModelVariants.
std::string_view rawValue(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

// Inverse of rawValue by exact, case-sensitive comparison over the listed variants; a variant
// missing from that list cannot be parsed.
std::optional<CtcModelVariant> ctcModelVariant(std::string_view raw) {
  for (CtcModelVariant variant : allCtcModelVariants())
    if (rawValue(variant) == raw) return variant;
  return std::nullopt;
}

const std::vector<CtcModelVariant>& allCtcModelVariants() {
  static const std::vector<CtcModelVariant> all{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
  return all;
}

std::string displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repository(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

// One past the largest id, not the number of entries: ids 0, 1 and 3 give 4. An empty vocabulary
// gives 0, since the search starts at -1.
int CtcModels::blankId() const {
  int64_t largest = -1;
  for (const auto& entry : vocabulary) largest = std::max<int64_t>(largest, entry.first);
  // Refused before the narrowing below, where adding one to the largest int would no longer fit
  // the return type.
  if (largest >= std::numeric_limits<int>::max())
    throw AsrModelsError::loadingFailed("CTC vocabulary id " + std::to_string(largest) +
                                        " leaves no room for the blank id");
  return static_cast<int>(largest + 1);
}

MLModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfiguration{.computeUnits = MLComputeUnits::cpuAndNeuralEngine,
                              .allowLowPrecisionAccumulationOnGPU = true};
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repository(variant).folderName());
}

// The vocabulary counts as required too, so a folder with both models but no vocabulary is
// reported as incomplete and download does not return early for it.
bool CtcModels::modelsExist(const fs::path& at) {
  NameSet names = ModelNames::CTC::requiredModels();
  names.insert(kVocabularyFile);
  return ModelFolderCompleteness::isComplete(at, names);
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force,
                             AsrModelStore* store) {
  AsrModelStore& source = storeOrHub(store);
  const fs::path target = ModelCache::folderPath(to.value_or(defaultCacheDirectory(variant)));
  logger().info("Preparing CTC models (" + displayName(variant) + ") at: " + target.string());
  const fs::path parent = target.parent_path();
  if (force) {
    // symlink_status does not follow links, so a dangling link at the target is found as well.
    // remove_all then deletes the link itself and leaves what it points to untouched.
    if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  const Repo repo = repository(variant);
  for (const std::string& file : {kMelFile, kEncoderFile}) {
    // Only the files on disk matter here; the opened models are dropped.
    recoveringModelRequest(source, repo, {file}, parent, MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                           parent / repo.folderName(), {}, logger());
  }
  logger().info("Successfully downloaded CTC models (" + displayName(variant) + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& from, CtcModelVariant variant, AsrModelStore* store) {
  AsrModelStore& source = storeOrHub(store);
  const fs::path folder = ModelCache::folderPath(from);
  logger().info("Loading CTC models (" + displayName(variant) + ") from: " + folder.string());
  const MLModelConfiguration config = defaultConfiguration();
  const fs::path parent = folder.parent_path();
  const Repo repo = repository(variant);
  const AsrModelStore::Models loaded =
      recoveringModelRequest(source, repo, {kMelFile, kEncoderFile}, parent, config.computeUnits,
                             std::nullopt, parent / repo.folderName(), {}, logger());
  CtcModels models{found(loaded, kMelFile), found(loaded, kEncoderFile), config, {}, variant};
  // Has to come before checkWidth, which dereferences the encoder.
  if (!models.melSpectrogram || !models.encoder)
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  // The read is handed over as a callable, so recoveringVocabulary decides when it runs and sees
  // the exceptions loadVocabulary throws.
  models.vocabulary = recoveringVocabulary(source, repo, folder / kVocabularyFile,
                                           [&] { return loadVocabulary(folder); }, logger());
  checkWidth(models);
  logger().info("Successfully loaded CTC models (" + displayName(variant) + ") and vocabulary");
  return models;
}

CtcModels CtcModels::loadDirect(const fs::path& from, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + from.string());
  const MLModelConfiguration config = defaultConfiguration();
  CtcModels models{nullptr, nullptr, config, {}, variant};
  // The order fixes which fault is reported when several files are missing: mel model, then
  // encoder, then vocabulary.
  models.melSpectrogram = openDirect(from, kMelFile, ModelNames::CTC::melSpectrogram, config);
  models.encoder = openDirect(from, kEncoderFile, ModelNames::CTC::audioEncoder, config);
  logger().info("CTC models loaded with computeUnits: " + coreml::computeUnitsName(config.computeUnits));
  models.vocabulary = loadVocabulary(from);
  checkWidth(models);
  logger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) +
                " vocab tokens)");
  return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant,
                                     AsrModelStore* store) {
  // Without force, a complete folder is reused. The path returned by download is what gets loaded,
  // because it is already resolved when no folder was given.
  return load(download(to, variant, false, store), variant, store);
}

CtcVocabulary CtcModels::loadVocabulary(const fs::path& from) {
  const fs::path path = from / kVocabularyFile;
  if (!fs::exists(path)) throw AsrModelsError::modelNotFound(kVocabularyFile, path);
  const foundation::JSONValue json = foundation::parseJSON(foundation::readRegularFile(path));
  const foundation::JSONObject* object = json.asObject();
  if (object == nullptr)
    throw AsrModelsError::loadingFailed("CTC vocabulary at " + path.string() + " is not an object of token texts");
  CtcVocabulary vocabulary;
  for (const auto& [key, value] : *object) {
    // The value's type is checked before the key is parsed, so a non-string value fails the whole
    // file even under a key that is not a number. A string under such a key is merely skipped:
    // {"0": "a", "x": "b"} yields one token.
    const std::string* text = value.asString();
    if (text == nullptr)
      throw AsrModelsError::loadingFailed("CTC vocabulary at " + path.string() + " is not an object of token texts");
    // "+1" and "1" name the same id; the later entry wins.
    if (const std::optional<int> id = StringUtils::decimalInt(key)) vocabulary[*id] = *text;
  }
  // Also reached by an object that has entries but no numeric key. Letting it through would make
  // the blank id 0.
  if (vocabulary.empty()) throw AsrModelsError::loadingFailed("CTC vocabulary at " + path.string() + " has no tokens");
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
  return vocabulary;
}

}  // namespace aurelo
