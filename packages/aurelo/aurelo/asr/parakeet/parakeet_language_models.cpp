/*
 * Turns a family description into a filled cache folder, a loaded model bundle or a vocabulary.
 * Both load and download build a list of model file names and hand it to one request helper, which
 * works from the parent of the family folder. Load then picks its parts out of the returned map by
 * name and reads the vocabulary last, while download leaves the store alone when modelsExist is
 * already satisfied and force is off. Apart from a static logger nothing is kept here between
 * calls; what lasts is on disk or in the store.
 */
#include "aurelo/asr/parakeet/parakeet_language_models.h"

#include <charconv>

#include "aurelo/download/model_cache.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/string_utils.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/system_info.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo::parakeet_family {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLModelConfiguration;

const AppLogger& hubLogger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

// One request for `names` in `folder` (the store works in its parent), with
// the loaders' repair rule.
AsrModelStore::Models recoveringRequest(const ParakeetFamily& family, AsrModelStore* store,
                                        const std::vector<std::string>& names,
                                        const fs::path& folder, MLComputeUnits units,
                                        const ProgressHandler& progressHandler) {
  AsrModelStore& source = store ? *store : HubModelStore::shared();
  // The parent_path() of "models/f/" is "models/f", not "models", so the folder is normalised
  // first; a trailing separator would otherwise shift the whole request one level down.
  const fs::path parent = ModelCache::folderPath(folder).parent_path();
  // The last component of `folder` does not reach the store: the repair folder is rebuilt as
  // parent / repo.folderName(), so callers must pass a folder that bears that name.
  return recoveringModelRequest(source, family.repo, names, parent, units, std::nullopt,
                                parent / family.repo.folderName(), progressHandler, hubLogger());
}

struct EncoderChoice {
  std::string fileName;
  const char* label;
};

// The label serves the log line alone. With useInt8Encoder false, a two-encoder family that has no
// fp32 file name gets encoderFileName back, still labelled fp32, because the label follows the
// request rather than the file.
EncoderChoice encoderFor(const ParakeetFamily& family, bool useInt8Encoder) {
  if (!family.supportsInt8Encoder) return {family.encoderFileName, "default"};
  if (useInt8Encoder) return {family.encoderFileName, "int8"};
  return {family.fp32EncoderFileName.value_or(family.encoderFileName), "fp32"};
}

std::shared_ptr<coreml::MLModel> found(const AsrModelStore::Models& models,
                                       const std::string& name) {
  auto it = models.find(name);
  return it == models.end() ? nullptr : it->second;
}


// Accepts ["a","b"] as ids 0 and 1, or {"0":"a","2":"c"} with the ids as keys. Malformed JSON,
// another top-level type or a non-string piece gives nullopt, while an empty array is a valid,
// empty vocabulary.
std::optional<Vocabulary> parseVocabulary(const std::string& text) {
  foundation::JSONValue json;
  try {
    json = foundation::parseJSON(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Vocabulary vocabulary;
  if (const foundation::JSONArray* array = json.asArray()) {
    for (size_t k = 0; k < array->size(); ++k) {
      const std::string* piece = (*array)[k].asString();
      if (!piece) return std::nullopt;
      vocabulary[static_cast<int>(k)] = *piece;
    }
    return vocabulary;
  }
  if (const foundation::JSONObject* object = json.asObject()) {
    for (const auto& [key, value] : *object) {
      const std::string* piece = value.asString();
      if (!piece) return std::nullopt;
      // A key that is not a decimal number is skipped, but its value has been checked by then:
      // {"x":"b"} gives an empty vocabulary and {"x":5} fails the whole parse.
      if (auto id = StringUtils::decimalInt(key)) vocabulary[*id] = *piece;
    }
    return vocabulary;
  }
  return std::nullopt;
}

}  // namespace

MLModelConfiguration defaultConfiguration() {
  return MLModelConfiguration{.computeUnits = MLComputeUnits::cpuAndNeuralEngine,
                              .allowLowPrecisionAccumulationOnGPU = true};
}

fs::path defaultCacheDirectory(const ParakeetFamily& family) {
  return MLModelConfigurationUtils::defaultModelsDirectory(family.repo.folderName());
}

bool modelsExist(const ParakeetFamily& family, const fs::path& at) {
  auto exists = [&](const std::string& name) { return ModelFolderCompleteness::isEntryComplete(at / name); };
  std::vector<std::string> required{family.preprocessorFileName, family.decoderFileName};
  // With two encoder files either one is enough, so neither joins the required list; otherwise
  // encoderFileName itself must be there.
  if (family.supportsInt8Encoder && family.fp32EncoderFileName) {
    if (!exists(family.encoderFileName) && !exists(*family.fp32EncoderFileName)) return false;
  } else {
    required.push_back(family.encoderFileName);
  }
  if (family.jointFileName) required.push_back(*family.jointFileName);
  for (const auto& name : required)
    if (!exists(name)) return false;
  return exists(family.vocabularyFileName);
}

Vocabulary loadVocabulary(const ParakeetFamily& family, const fs::path& from) {
  const fs::path path = from / family.vocabularyFileName;
  if (!fs::exists(path)) throw AsrModelsError::modelNotFound("vocab.json", path);
  auto vocabulary = parseVocabulary(foundation::readRegularFile(path));
  if (!vocabulary)
    throw AsrModelsError::loadingFailed(
        "Failed to parse vocab.json - expected array or dictionary format");
  AppLogger(family.loggerCategory)
      .info("Loaded " + family.displayName + " vocabulary with " +
            std::to_string(vocabulary->size()) + " tokens from " + path.string());
  return std::move(*vocabulary);
}

ParakeetFamilyModels load(const ParakeetFamily& family, const fs::path& from, bool useInt8Encoder,
                          const std::optional<MLModelConfiguration>& configuration,
                          const ProgressHandler& progressHandler, AsrModelStore* store) {
  const AppLogger log(family.loggerCategory);
  log.info("Loading " + family.displayName + " models from: " + from.string());
  const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
  const EncoderChoice encoder = encoderFor(family, useInt8Encoder);
  std::vector<std::string> names{family.preprocessorFileName, encoder.fileName,
                                 family.decoderFileName};
  if (family.jointFileName) names.push_back(*family.jointFileName);
  const auto models =
      recoveringRequest(family, store, names, from, config.computeUnits, progressHandler);

  // Positional initialisation: the values must stay in the field order of ParakeetFamilyModels.
  // The joint starts null and is filled below only for a family that names one.
  ParakeetFamilyModels bundle{found(models, family.preprocessorFileName),
                              found(models, encoder.fileName),
                              found(models, family.decoderFileName),
                              nullptr,
                              config,
                              {},
                              family.blankId};
  if (!bundle.preprocessor || !bundle.encoder || !bundle.decoder)
    throw AsrModelsError::loadingFailed("Failed to load " + family.displayName +
                                        " models (preprocessor, encoder, or decoder missing)");
  if (family.jointFileName) {
    bundle.joint = found(models, *family.jointFileName);
    if (!bundle.joint)
      throw AsrModelsError::loadingFailed("Failed to load " + family.displayName + " joint model");
  }
  log.info(std::string("Loaded preprocessor, encoder (") + encoder.label + "), decoder" +
           (bundle.joint ? ", and joint" : ""));
  AsrModelStore& source = store ? *store : HubModelStore::shared();
  // Read after the model request, because a repair there can replace the folder and the vocabulary
  // file with it.
  bundle.vocabulary = recoveringVocabulary(source, family.repo, from / family.vocabularyFileName,
                                           [&] { return loadVocabulary(family, from); }, hubLogger());
  log.info("Successfully loaded " + family.displayName + " models with " +
           std::to_string(bundle.vocabulary.size()) + " tokens");
  return bundle;
}

fs::path download(const ParakeetFamily& family, const std::optional<fs::path>& to,
                  bool useInt8Encoder, bool downloadBothEncoders, bool force,
                  const ProgressHandler& progressHandler, AsrModelStore* store) {
  const AppLogger log(family.loggerCategory);
  const fs::path target = ModelCache::folderPath(to.value_or(defaultCacheDirectory(family)));
  log.info("Preparing " + family.displayName + " models at: " + target.string());
  if (force) {
    fs::remove_all(target);  // its error fails the download
  } else if (modelsExist(family, target)) {
    log.info(family.displayName + " models already present at: " + target.string());
    return target;
  }
  std::vector<std::string> names{family.preprocessorFileName, family.decoderFileName};
  if (!family.supportsInt8Encoder) {
    names.push_back(family.encoderFileName);
  } else {
    const EncoderChoice chosen = encoderFor(family, useInt8Encoder);
    names.push_back(chosen.fileName);
    // The other encoder of the pair is added: a request for int8 yields encoderFileName then
    // fp32EncoderFileName, one for fp32 the reverse. Without an fp32 name there is no second file,
    // and the chosen one is not listed twice.
    if (downloadBothEncoders && family.fp32EncoderFileName)
      names.push_back(useInt8Encoder ? *family.fp32EncoderFileName : family.encoderFileName);
  }
  if (family.jointFileName) names.push_back(*family.jointFileName);
  // The returned models are dropped; the call is made for the files it leaves in `target`, and its
  // exceptions reach the caller.
  recoveringRequest(family, store, names, target, MLComputeUnits::cpuAndNeuralEngine,
                    progressHandler);
  log.info("Successfully downloaded " + family.displayName + " models");
  return target;
}

}  // namespace aurelo::parakeet_family
