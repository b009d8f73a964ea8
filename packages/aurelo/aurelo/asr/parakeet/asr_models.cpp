/*
 * Turns a folder of Parakeet model files into a ready AsrModels bundle, and fetches the files
 * first when asked to. One table holds what differs between the generations, and the small
 * functions after it answer from that table. load and download request one model file at a time
 * from an AsrModelStore, backed by the hub or by the local disk, with each request wrapped in
 * folder repair; load then reads the vocabulary. A folder passed in serves to find its parent: the
 * files are expected in the repository's own folder below that parent. downloadAndLoad runs
 * download first and hands its path to load.
 */
#include "aurelo/asr/parakeet/asr_models.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "aurelo/download/download_error.h"
#include "aurelo/download/model_cache.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/download/model_hub.h"
#include "aurelo/download/model_registry.h"
#include "aurelo/download/retry_policy.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/system_info.h"
#include "aurelo/shared/string_utils.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

// Created on first use, so it does not depend on the order in which static objects of different
// files are built.
const AppLogger& logger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

// The hub's own logger, on which loaders write their recovery messages.
const AppLogger& hubLogger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

// One row of the generation table. The file names must be those of the repository, and the numbers
// must fit the models in it.
struct Generation {
  Repo repo;
  int decoderLayers;
  // The joint network's id for "no token". With a wrong value, blanks would be taken for tokens
  // and real tokens could be lost.
  int blankId;
  int encoderHiddenSize;
  const char* decoderFile;
  const char* jointFile;
  const char* vocabularyFile;
};

// Rows are found by the numeric value of the enum, so they must stand in the order v2, v3,
// tdtCtc110m, tdtJa. A new version needs its row at the matching position here and its name at the
// same position in caseName.
const Generation& generation(AsrModelVersion version) {
  static const Generation table[] = {
      {Repo::parakeetV2, 2, 1024, 1024, "Decoder.mlmodelc", "JointDecision.mlmodelc",
       "parakeet_vocab.json"},
      {Repo::parakeetV3, 2, 8192, 1024, "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
       "parakeet_vocab.json"},
      {Repo::parakeetTdtCtc110m, 1, 1024, 512, "Decoder.mlmodelc", "JointDecision.mlmodelc",
       "parakeet_vocab.json"},
      {Repo::parakeetJa, 2, 3072, 1024, "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
  };
  return table[static_cast<int>(version)];
}

// Replaces the last part of the path by the repository's folder name. For v3, both
// models/parakeet-tdt-0.6b-v3 and a sibling such as models/other lead to the v3 folder under
// models.
fs::path generationFolder(const fs::path& from, AsrModelVersion version) {
  return ModelCache::folderPath(from).parent_path() / repository(version).folderName();
}

AsrModelStore::Models recoveringRequest(AsrModelStore& store, Repo repo,
                                        const std::vector<std::string>& names,
                                        const fs::path& directory, MLComputeUnits units,
                                        const std::optional<std::string>& variant,
                                        const fs::path& purgeTarget,
                                        const ProgressHandler& progress) {
  // Passes the hub's logger, so recovery messages from these loads appear under the same log name
  // as the hub's own.
  return recoveringModelRequest(store, repo, names, directory, units, variant, purgeTarget, progress, hubLogger());
}

// A null store means the shared hub store. A store that is passed in stays the caller's and must
// outlive the call.
AsrModelStore& storeOrHub(AsrModelStore* store) { return store ? *store : HubModelStore::shared(); }

// The switch has no default, so a compiler can warn when a new unit is not handled; the return
// after it is reached only by a value outside the listed ones.
ComputeUnits hubUnits(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly:
      return ComputeUnits::cpuOnly;
    case MLComputeUnits::cpuAndGPU:
      return ComputeUnits::cpuAndGPU;
    case MLComputeUnits::all:
      return ComputeUnits::all;
    case MLComputeUnits::cpuAndNeuralEngine:
      return ComputeUnits::cpuAndNeuralEngine;
  }
  return ComputeUnits::all;
}

// The reverse of hubUnits. HubModelStore sends units through both, so the two must stay in step or
// a model would be opened on other units than requested.
MLComputeUnits modelUnits(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly:
      return MLComputeUnits::cpuOnly;
    case ComputeUnits::cpuAndGPU:
      return MLComputeUnits::cpuAndGPU;
    case ComputeUnits::all:
      return MLComputeUnits::all;
    case ComputeUnits::cpuAndNeuralEngine:
      return MLComputeUnits::cpuAndNeuralEngine;
  }
  return MLComputeUnits::all;
}

// A CoreML model as the hub hands it back.
struct OpenedModel : LoadedModel {
  // Wraps the model in the hub's base type, so it can pass through the hub;
  // HubModelStore::loadModelsOnce casts back and takes the model out.
  explicit OpenedModel(std::shared_ptr<coreml::MLModel> model) : model(std::move(model)) {}
  std::shared_ptr<coreml::MLModel> model;
};


// Accepts two layouts. In an array the position is the id, so ["a", "b"] gives 0 and 1; in an
// object the key is the id in decimal text, so {"100": "x"} gives 100. An empty array or object
// yields an empty vocabulary without an error.
Vocabulary parseVocabulary(const foundation::JSONValue& json) {
  Vocabulary vocabulary;
  if (const foundation::JSONArray* array = json.asArray()) {
    for (size_t k = 0; k < array->size(); ++k) {
      const std::string* text = (*array)[k].asString();
      if (!text) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
      vocabulary[int(k)] = *text;
    }
    return vocabulary;
  }
  if (const foundation::JSONObject* object = json.asObject()) {
    for (const auto& [key, value] : *object) {
      // The value is checked before the key, so an entry that is not text fails the whole file
      // even under a key that would be skipped.
      const std::string* text = value.asString();
      if (!text) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
      // Keys that are not decimal numbers are passed over without an error, which lets a file
      // carry other named entries.
      if (auto id = StringUtils::decimalInt(key)) vocabulary[*id] = *text;
    }
    return vocabulary;
  }
  // Reached when the top level is neither an array nor an object, for example a bare number or
  // null.
  throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
}

// Turns an absent name into a null pointer, which load reports as an error for that stage; for the
// CTC head it just means that there is none.
std::shared_ptr<coreml::MLModel> found(const AsrModelStore::Models& models,
                                       const std::string& name) {
  auto it = models.find(name);
  return it == models.end() ? nullptr : it->second;
}

// Fetches the vocabulary file straight from the registry when the model
// download did not bring it.
void ensureVocabularyDownloaded(AsrModelStore& store, AsrModelVersion version,
                                const fs::path& targetDir) {
  const std::string name = vocabularyFile(version);
  const fs::path path = targetDir / name;
  // Only presence is tested. A file that exists but cannot be parsed is left for load to deal
  // with.
  if (fs::exists(path)) return;
  logger().info("Vocabulary " + name + " missing after model download; fetching directly");
  fetchRepositoryFile(store, repository(version), path);
  // Whole kilobytes, rounded down: 2900 bytes are logged as 2 KB, and a file below 1024 bytes as 0
  // KB.
  logger().info("Downloaded vocabulary " + name + " (" + std::to_string(fs::file_size(path) / 1024) +
                " KB)");
}

// The optional CTC head of tdtCtc110m: from the generation folder, else
// from its own repository; no failure here fails the load.
std::shared_ptr<coreml::MLModel> loadCtcHead(AsrModelStore& store, const fs::path& from,
                                             const MLModelConfiguration& config,
                                             const ProgressHandler& progress) {
  const std::string name(ModelNames::ASR::ctcHeadFile);
  const fs::path local = generationFolder(from, AsrModelVersion::tdtCtc110m) / name;
  // A local copy is preferred, so no request goes to the store when it opens.
  if (fs::exists(local)) {
    try {
      // Takes over only the compute units; the low-precision setting of the bundle's configuration
      // is not passed on.
      auto model =
          coreml::MLModel::load(local, MLModelConfiguration{.computeUnits = config.computeUnits});
      logger().info("[Beta] Loaded CTC head model from local directory");
      return model;
    } catch (...) {
      // Execution continues below, so a local head that does not open still leaves the attempt
      // with the repository.
      logger().warning("CTC head model found but failed to load: " + local.string());
    }
  }
  const Repo repo = Repo::parakeetCtc110m;
  try {
    const fs::path parent = ModelCache::folderPath(from).parent_path();
    // The head has a repository, and so a folder, of its own beside the generation's folder.
    // Repair is pointed at that folder and not at the one with the main models.
    auto models = recoveringRequest(store, repo, {name}, parent, config.computeUnits, std::nullopt,
                                    parent / repo.folderName(), progress);
    if (auto model = found(models, name)) {
      logger().info("[Beta] Loaded CTC head model from HF repo");
      return model;
    }
  } catch (...) {
    logger().warning("CTC head model not available: " + describe(std::current_exception()));
  }
  // Reached after a failure and also when the store answers without this model. The bundle then
  // holds a null ctcHead, which its users have to check.
  return nullptr;
}

}  // namespace

// Indexed by the enum value like the generation table, so the order must be the same.
std::string_view caseName(AsrModelVersion version) {
  static const std::string_view names[] = {"v2", "v3", "tdtCtc110m", "tdtJa"};
  return names[static_cast<int>(version)];
}

Repo repository(AsrModelVersion version) { return generation(version).repo; }
int decoderLayers(AsrModelVersion version) { return generation(version).decoderLayers; }
int blankId(AsrModelVersion version) { return generation(version).blankId; }
int encoderHiddenSize(AsrModelVersion version) { return generation(version).encoderHiddenSize; }
// In a fused generation the preprocessor file includes the encoder. This one test decides whether
// load and download ask for a separate encoder and on which units the preprocessor runs.
bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }
// The version is not used, since the file has the same name in each generation.
std::string preprocessorFile(AsrModelVersion) { return "Preprocessor.mlmodelc"; }

// Empty for a fused generation, so a caller must test for that before taking the value. int4
// matters only for v3: v2 with int4 still gets Encoder.mlmodelc.
std::optional<std::string> encoderFile(AsrModelVersion version,
                                       ParakeetEncoderPrecision precision) {
  if (hasFusedEncoder(version)) return std::nullopt;
  if (version == AsrModelVersion::v3 && precision == ParakeetEncoderPrecision::int4)
    return "EncoderInt4.mlmodelc";
  return "Encoder.mlmodelc";
}

std::string decoderFile(AsrModelVersion version) { return generation(version).decoderFile; }
std::string jointFile(AsrModelVersion version) { return generation(version).jointFile; }
std::string vocabularyFile(AsrModelVersion version) { return generation(version).vocabularyFile; }

// modelsExist checks these names, while load and download use the file names from the functions
// above. The two must agree, or a folder could count as complete and still lack a file that load
// asks for.
NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  switch (version) {
    case AsrModelVersion::v2:
      return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3:
      return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m:
      return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa:
      return ModelNames::TDTJa::requiredModels();
  }
  return {};
}

// Only v3 has a choice of encoder precision, so the other versions ask the store without a
// variant.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  if (version != AsrModelVersion::v3) return std::nullopt;
  return std::string(rawValue(precision));
}

// The path appears only in the message for a missing model; the other cases carry their details in
// the text alone.
std::string AsrModelsError::description() const {
  switch (case_) {
    case Case::modelNotFound:
      return "ASR model '" + text_ + "' not found at: " + url_.string();
    case Case::downloadFailed:
      return "Failed to download ASR models: " + text_;
    case Case::loadingFailed:
      return "Failed to load ASR models: " + text_;
    case Case::modelCompilationFailed:
      return "Failed to compile ASR models: " + text_ +
             ". Try deleting the models and re-downloading.";
  }
  return text_;
}

// Units travel in the hub's own type: hubUnits converts them for the request, and the opener
// converts them back with modelUnits when the hub asks it to open a folder.
AsrModelStore::Models HubModelStore::loadModelsOnce(Repo repo,
                                                    const std::vector<std::string>& modelNames,
                                                    const fs::path& directory,
                                                    MLComputeUnits computeUnits,
                                                    const std::optional<std::string>& variant,
                                                    const ProgressHandler& progressHandler) {
  ModelOpener opener = [](const fs::path& url, const ModelConfiguration& configuration) {
    return std::make_shared<OpenedModel>(coreml::MLModel::load(
        url, MLModelConfiguration{.computeUnits = modelUnits(configuration.computeUnits),
                                  .allowLowPrecisionAccumulationOnGPU =
                                      configuration.allowLowPrecisionAccumulationOnGPU}));
  };
  Models models;
  // The hub hands back base-class objects. The cast picks out those made by the opener above,
  // anything else is left out of the result, and the model is shared, so it outlives its wrapper.
  for (auto& [name, loaded] : ModelHub::loadModelsOnce(
           repo, modelNames, directory, hubUnits(computeUnits), variant, progressHandler, opener))
    if (auto* opened = dynamic_cast<OpenedModel*>(loaded.get())) models[name] = opened->model;
  return models;
}

bool HubModelStore::offlineMode() const { return ModelHub::offlineMode(); }

std::string HubModelStore::fetchFile(const net::URL& url, const std::string& description,
                                     int maxAttempts, double minBackoff) {
  return ModelHub::fetchFile(url, description, maxAttempts, minBackoff);
}

// One instance for the program, built on first use; the language makes that first construction
// thread-safe.
HubModelStore& HubModelStore::shared() {
  static HubModelStore store;
  return store;
}

// There is no network behind this store, so each fetch fails with the address in the message. A
// vocabulary file missing on disk can therefore not be filled in through it.
std::string LocalModelStore::fetchFile(const net::URL& url, const std::string&, int, double) {
  throw AsrModelsError::downloadFailed("no model hub to fetch " + url.absoluteString() + " from");
}

// Opens the named models from the repository's folder and ignores variant and progress. The first
// missing file ends the call, so a caller gets either every name it asked for or an exception.
AsrModelStore::Models LocalModelStore::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    MLComputeUnits computeUnits, const std::optional<std::string>&, const ProgressHandler&) {
  const fs::path folder = directory / repo.folderName();
  Models models;
  for (const std::string& name : modelNames) {
    // Tested before opening, so the error names the missing file and its path instead of whatever
    // the loader would report.
    if (!fs::exists(folder / name)) throw AsrModelsError::modelNotFound(name, folder / name);
    MLModelConfiguration configuration{.computeUnits = computeUnits,
                                       .allowLowPrecisionAccumulationOnGPU = true};
    models[name] = coreml::MLModel::load(folder / name, configuration);
  }
  return models;
}

const NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

MLModelConfiguration AsrModels::defaultConfiguration() {
  // Used by load when the caller gives no configuration, and by download for the units of its
  // requests.
  return MLModelConfiguration{.computeUnits = MLComputeUnits::cpuAndNeuralEngine,
                              .allowLowPrecisionAccumulationOnGPU = true};
}

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  // Only the presence of the variable counts: CI=false selects the CPU just as CI=true does.
  bool ci = std::getenv("CI") != nullptr;
  return MLModelConfiguration{
      .computeUnits = ci ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine,
      .allowLowPrecisionAccumulationOnGPU = enableFP16};
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

// The folder is named after the repository, so generationFolder maps it back to itself for the
// same version.
fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repository(version).folderName());
}

bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
  const fs::path folder = generationFolder(at, version);
  NameSet names = requiredModels(version, encoderPrecision);
  // The vocabulary is added to the model names because load cannot finish without it. In a set, a
  // name that is already there does no harm.
  names.insert(vocabularyFile(version));
  return ModelFolderCompleteness::isComplete(folder, names);
}

// Infers the version from the text of the path, ignoring ASCII case, and then checks for the int8
// files. A path ending in Parakeet-JA is taken as tdtJa; one with no known name is taken as v3.
bool AsrModels::modelsExist(const fs::path& at) {
  const std::string path = StringUtils::asciiLowercased(at.string());
  AsrModelVersion version = AsrModelVersion::v3;
  // The search covers the whole path, parent folders included, and the first match in this order
  // wins.
  if (path.find("parakeet-tdt-ctc-110m") != std::string::npos)
    version = AsrModelVersion::tdtCtc110m;
  else if (path.find("parakeet-tdt-0.6b-v2") != std::string::npos)
    version = AsrModelVersion::v2;
  else if (path.find("parakeet-tdt-0.6b-v3") != std::string::npos)
    version = AsrModelVersion::v3;
  else if (path.find("parakeet-ja") != std::string::npos)
    version = AsrModelVersion::tdtJa;
  return modelsExist(at, version, ParakeetEncoderPrecision::int8);
}

// Checks the default cache folder only: first that the files are there, then that each model can
// be opened. The vocabulary is looked for but not parsed, and the first model that fails ends the
// check.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
  const fs::path folder = defaultCacheDirectory(version);
  if (!modelsExist(folder, version, encoderPrecision)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  std::vector<std::pair<std::string, std::string>> stages{
      {"Preprocessor", preprocessorFile(version)}};
  // A fused generation has no encoder file, so the stage is left out instead of being reported as
  // a failure.
  if (auto encoder = encoderFile(version, encoderPrecision))
    stages.emplace_back("Encoder", *encoder);
  stages.emplace_back("Decoder", decoderFile(version));
  stages.emplace_back("Joint", jointFile(version));
  for (const auto& [label, file] : stages) {
    try {
      // The opened model is dropped at once; opening it without an exception is the whole test.
      coreml::MLModel::load(folder / file,
                            MLModelConfiguration{.computeUnits = MLComputeUnits::cpuOnly});
    } catch (...) {
      logger().error("Model validation failed: " + label + " - " +
                     describe(std::current_exception()));
      return false;
    }
  }
  return true;
}

// Reads the file from the generation's folder and tells two failures apart: modelNotFound when it
// is absent, loadingFailed when it cannot be read or understood.
Vocabulary AsrModels::loadVocabulary(const fs::path& from, AsrModelVersion version) {
  const std::string name = vocabularyFile(version);
  const fs::path path = generationFolder(from, version) / name;
  if (!fs::exists(path)) {
    logger().warning("Vocabulary file not found at " + path.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(name, path);
  }
  try {
    Vocabulary vocabulary = parseVocabulary(foundation::parseJSON(foundation::readRegularFile(path)));
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  path.string());
    return vocabulary;
  } catch (const AsrModelsError&) {
    // Passed on unchanged, so the more exact message of parseVocabulary is not replaced by the
    // general one below.
    throw;
  } catch (...) {
    // The cause is written to the log only, because the error thrown next carries a fixed text.
    logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " +
                   describe(std::current_exception()));
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

// Loads preprocessor, encoder, decoder and joint, then the optional CTC head, then the vocabulary.
// A bundle is returned only when all the required parts are there; otherwise the first failure is
// thrown.
AsrModels AsrModels::load(const fs::path& from,
                          const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const ProgressHandler& progress, AsrModelStore* store) {
  AsrModelStore& source = storeOrHub(store);
  logger().info("Loading ASR models from: " + from.string());
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const fs::path parent = ModelCache::folderPath(from).parent_path();
  const Repo repo = repository(version);
  // The folder that repair works on must be the one the store fills, namely parent plus repository
  // name, whatever the last part of the given path was.
  const fs::path purgeTarget = parent / repo.folderName();
  const std::optional<std::string> variant = hubVariant(version, encoderPrecision);
  // Asks for a single file, because units are set per request and the stages do not all use the
  // same ones. The result is null when the store answers without that file.
  auto request = [&](const std::string& file, MLComputeUnits units) {
    return found(
        recoveringRequest(source, repo, {file}, parent, units, variant, purgeTarget, progress),
        file);
  };

  AsrModels bundle;
  bundle.version = version;
  bundle.configuration = config;
  auto stage = [&](const std::string& file, MLComputeUnits units) {
    auto model = request(file, units);
    // Logged only for a model that was delivered; the null case is reported further down with a
    // message for the stage.
    if (model)
      logger().info("Loaded " + file + " with compute units: " + coreml::computeUnitsName(units));
    return model;
  };
  const bool split = !hasFusedEncoder(version);
  // A separate preprocessor runs on the CPU whatever the configuration says. A fused one also does
  // the encoder's work, so it follows the configured units.
  bundle.preprocessor =
      stage(preprocessorFile(version), split ? MLComputeUnits::cpuOnly : config.computeUnits);
  // encoderComputeUnits overrides the configuration for the encoder alone, and has no effect on a
  // fused generation, which does not come through here.
  if (split)
    bundle.encoder = stage(*encoderFile(version, encoderPrecision),
                           encoderComputeUnits.value_or(config.computeUnits));
  if (!bundle.preprocessor)
    throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (split && !bundle.encoder)
    throw AsrModelsError::loadingFailed(
        "Failed to load encoder model (required for split frontend)");

  bundle.decoder = request(decoderFile(version), config.computeUnits);
  if (!bundle.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
  bundle.joint = request(jointFile(version), config.computeUnits);
  if (!bundle.joint) {
    // Only v3 gets this advice; its joint file has a name that the other generations do not use.
    std::string hint =
        version == AsrModelVersion::v3
            ? " (required for v3; delete the models directory to force a fresh download)"
            : "";
    throw AsrModelsError::loadingFailed("Failed to load joint model " + jointFile(version) + hint);
  }
  logger().info("Loaded " + jointFile(version));
  // The head is optional and loadCtcHead catches its own failures, so the load goes on with or
  // without it.
  if (version == AsrModelVersion::tdtCtc110m)
    bundle.ctcHead = loadCtcHead(source, from, config, progress);

  // The path given here is the same one that loadVocabulary works out for itself. It must stay the
  // same, or recovery would deal with another file than the one that is read.
  bundle.vocabulary =
      recoveringVocabulary(source, repo, generationFolder(from, version) / vocabularyFile(version),
                           [&] { return loadVocabulary(from, version); }, hubLogger());
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return bundle;
}

// The encoder precision is fixed at int8; a caller who wants int4 has to use load.
AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progress, AsrModelStore* store) {
  return load(defaultCacheDirectory(version), configuration, version,
              ParakeetEncoderPrecision::int8, encoderComputeUnits, progress, store);
}

// A load of v3 with the int8 encoder. The recovery is the one built into the requests of load, so
// nothing is added here.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progress, AsrModelStore* store) {
  return load(from.value_or(defaultCacheDirectory(AsrModelVersion::v3)), configuration,
              AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits, progress,
              store);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progress, AsrModelStore* store) {
  // force is false, so a complete folder is used without fetching. The returned path suits load,
  // which goes by its parent folder.
  fs::path folder = download(to, false, version, encoderPrecision, progress, store);
  return load(folder, configuration, version, encoderPrecision, encoderComputeUnits, progress,
              store);
}

// Makes sure that the files of one generation are on disk and returns the target folder. A failing
// request ends the download with its exception, and files that were already fetched stay.
fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             const ProgressHandler& progress, AsrModelStore* store) {
  AsrModelStore& source = storeOrHub(store);
  const fs::path target = ModelCache::folderPath(to.value_or(defaultCacheDirectory(version)));
  logger().info("Downloading ASR models to: " + target.string());
  if (force) {
    // The status of the link itself is tested, so a link whose target is gone is removed too. For
    // a link, remove_all deletes the link and not the folder behind it.
    if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
  } else if (modelsExist(target, version, encoderPrecision)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }
  const Repo repo = repository(version);
  const fs::path parent = target.parent_path();
  const MLComputeUnits units = defaultConfiguration().computeUnits;
  const bool split = !hasFusedEncoder(version);
  // The same files as in load, again with the preprocessor on the CPU when it is separate.
  std::vector<std::pair<std::string, MLComputeUnits>> requests{
      {preprocessorFile(version), split ? MLComputeUnits::cpuOnly : units}};
  if (split) requests.emplace_back(*encoderFile(version, encoderPrecision), units);
  requests.emplace_back(decoderFile(version), units);
  requests.emplace_back(jointFile(version), units);
  // The opened models are thrown away, since the requests are made for the files they leave on
  // disk.
  for (const auto& [file, fileUnits] : requests)
    recoveringRequest(source, repo, {file}, parent, fileUnits,
                      hubVariant(version, encoderPrecision), parent / repo.folderName(), progress);
  // Comes after the models, because their download may already have brought the file and then
  // nothing is fetched.
  ensureVocabularyDownloaded(source, version, parent / repo.folderName());
  logger().info("Successfully downloaded ASR models");
  return target;
}

// Stores the file under its bare name, while the remote name has the repository's sub-path in
// front, if there is one: sub-path a and vocab.json are requested as a/vocab.json.
void fetchRepositoryFile(AsrModelStore& store, Repo repo, const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string remote = repo.subPath() ? *repo.subPath() + "/" + name : name;
  // Up to four attempts, with a backoff of at least 1.0. A failure is thrown before anything is
  // created on disk.
  const std::string bytes = store.fetchFile(ModelRegistry::resolveModel(repo.remotePath(), remote), name, 4, 1.0);
  foundation::createDirectories(file.parent_path());
  // Written atomically, so an interrupted write does not leave half a file, which the presence
  // test in ensureVocabularyDownloaded would accept.
  foundation::writeFileAtomically(file, bytes);
}

// The common way for models to be requested with repair. names and directory say what to load,
// while purgeTarget says which folder repair may work on, so the two must belong to the same
// repository.
AsrModelStore::Models recoveringModelRequest(AsrModelStore& store, Repo repo,
                                             const std::vector<std::string>& names,
                                             const std::filesystem::path& directory,
                                             coreml::MLComputeUnits units,
                                             const std::optional<std::string>& variant,
                                             const std::filesystem::path& purgeTarget,
                                             const ProgressHandler& progress, const AppLogger& logger,
                                             const ModelFolderRepair::Observer* observer) {
  SystemInfo::logOnce(hubLogger());
  // The offline setting is passed as a function and so is read when repair asks, not fixed now.
  // The function refers to the store, which outlives this local object.
  const ModelFolderRepair repair(purgeTarget, [&store] { return !store.offlineMode(); }, logger, observer);
  // The request is handed over as a function, so repair controls when it is made and can make it
  // again. It must therefore stay repeatable and keep no state between runs.
  return repair.run(
      [&] { return store.loadModelsOnce(repo, names, directory, units, variant, progress); });
}

}  // namespace aurelo
