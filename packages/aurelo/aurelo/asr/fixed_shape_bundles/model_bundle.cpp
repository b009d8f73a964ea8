/*
 * Finds, fetches and opens the files of one recogniser bundle. A plain download writes below the
 * models root and is skipped when the required files are complete; a forced one fills a staging
 * folder first and then swaps it with the cached bundle. loadModel and loadVocabulary read from a
 * folder the caller passes, normally the one download returned. File system steps that must not
 * hide an earlier error use the error_code forms, while the others throw.
 */
#include "aurelo/asr/fixed_shape_bundles/model_bundle.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <random>

#include "aurelo/asr/asr_error.h"
#include "aurelo/asr/streaming/tokenizer.h"
#include "aurelo/download/model_folder_completeness.h"
#include "aurelo/download/model_hub.h"
#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/json.h"

namespace aurelo {

namespace fs = std::filesystem;

namespace {

std::string removingAll(std::string text, const std::string& part) {
  // The search resumes at the cut, so text before it is not looked at again. `part` must not be
  // empty, since an empty string is found at every position and the loop would not end.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

std::optional<ModelBundle::Vocabulary> vocabularyFromArray(const foundation::JSONValue& document) {
  const foundation::JSONArray* array = document.asArray();
  if (!array) return std::nullopt;
  ModelBundle::Vocabulary vocabulary;
  for (size_t id = 0; id < array->size(); ++id) {
    const std::string* piece = (*array)[id].asString();
    // Ids are positions, so one element that is not text refuses the whole array instead of
    // leaving a gap.
    if (!piece) return std::nullopt;
    vocabulary.emplace(static_cast<int64_t>(id), *piece);
  }
  return vocabulary;
}

std::optional<ModelBundle::Vocabulary> vocabularyFromObject(const foundation::JSONValue& document) {
  const foundation::JSONObject* object = document.asObject();
  if (!object) return std::nullopt;
  ModelBundle::Vocabulary vocabulary;
  for (const auto& [key, value] : *object) {
    const std::string* piece = value.asString();
    // Checked before the key, so a value that is not text refuses the object even under a key that
    // would be skipped.
    if (!piece) return std::nullopt;
    if (const auto id = Tokenizer::decimalId(key)) vocabulary.emplace(*id, *piece);
  }
  return vocabulary;
}

void move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw foundation::PlatformError::fromErrno(ec.value(), "move", to.string());
}

// Puts `fetched` at `target`, leaving the old copy in the staging folder:
// the two trade places in one step, so the old copy can be
// deleted only once the new one is in place, and a failure leaves it where
// it was. A file system without the exchange moves the old copy aside first
// and back on failure.
void swapInto(const fs::path& fetched, const fs::path& target) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is swapped out.
  // The exchange needs both paths to exist, which makes a first install a plain move.
  if (!fs::exists(fs::symlink_status(target, ec))) return move(fetched, target);
  if (::renameat2(AT_FDCWD, fetched.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return;
  // These two codes are taken to mean that the exchange is not supported and lead to the two-step
  // way; other errors are final, with the target untouched.
  if (errno != EINVAL && errno != ENOSYS) throw foundation::PlatformError::fromErrno(errno, "replace", target.string());
  const fs::path aside = fetched.string() + ".replaced";
  move(target, aside);
  try {
    move(fetched, target);
  } catch (...) {
    // The error_code form cannot throw, so the caller sees why the new copy failed to move.
    fs::rename(aside, target, ec);
    throw;
  }
}

std::string stagingName(const std::string& folderName) {
  std::random_device random;
  // The random number keeps two forced downloads of one bundle out of each other's folder, as in
  // ".name.download-123".
  return "." + folderName + ".download-" + std::to_string(random());
}

}  // namespace

ModelBundle::ModelBundle(Repo repo, std::string title, const std::string& category)
    : repo_(repo), title_(std::move(title)), logger_(category) {}

fs::path ModelBundle::modelsRootDirectory() { return ModelHub::defaultModelsDirectory(); }

std::string ModelBundle::localFolderName() const {
  const std::string& name = repo_.rawValue();
  // Without a slash, find gives npos and adding 1 wraps to 0, so the whole name is kept.
  // "org/name-coreml" becomes "name".
  return removingAll(name.substr(name.find('/') + 1), "-coreml");
}

bool ModelBundle::modelsExist(const fs::path& folder, const std::vector<std::string>& requiredPaths) {
  return ModelFolderCompleteness::isComplete(folder, NameSet(requiredPaths.begin(), requiredPaths.end()));
}

fs::path ModelBundle::download(const std::vector<std::string>& requiredPaths,
                               const std::optional<std::string>& variant, bool force,
                               const ProgressHandler& progressHandler) const {
  const fs::path bundleFolder = folder();
  if (!force && modelsExist(bundleFolder, requiredPaths)) {
    logger_.info(title_ + " models already present at: " + bundleFolder.string());
    return bundleFolder;
  }
  logger_.info("Downloading " + title_ + " models from HuggingFace...");
  if (force) replaceFromStaging(variant, progressHandler);
  else ModelHub::download(repo_, modelsRootDirectory(), variant, {}, progressHandler);
  logger_.info("Successfully downloaded " + title_ + " models");
  return bundleFolder;
}

void ModelBundle::replaceFromStaging(const std::optional<std::string>& variant,
                                     const ProgressHandler& progressHandler) const {
  const fs::path root = modelsRootDirectory();
  // Staging lies below the models root so that the closing rename normally stays within one file
  // system; rename cannot cross to another.
  const fs::path staging = root / stagingName(localFolderName());
  std::error_code ignored;
  try {
    ModelHub::download(repo_, staging, variant, {}, progressHandler);
    // The fetched copy is looked up under the repository's own folder name and ends up under the
    // local one.
    swapInto(staging / repo_.folderName(), folder());
  } catch (...) {
    fs::remove_all(staging, ignored);
    throw;
  }
  // After a swap this deletes the old bundle. The new one is already in place, so a failure here
  // is only logged.
  fs::remove_all(staging, ignored);
  if (fs::exists(fs::symlink_status(staging, ignored)))
    logger_.warning("Could not remove the replaced " + title_ + " models at " + staging.string());
}

std::shared_ptr<coreml::MLModel> ModelBundle::loadModel(const std::string& name, const fs::path& folder,
                                                        const coreml::MLModelConfiguration& configuration) const {
  std::error_code ignored;
  fs::path location = folder / (name + ".mlmodelc");
  // The compiled folder wins because it needs no compile step. An error while looking counts as
  // not found.
  if (!fs::exists(location, ignored)) {
    const fs::path package = folder / (name + ".mlpackage");
    if (!fs::exists(package, ignored)) throw ASRError::processingFailed(title_ + " model not found: " + name);
    location = coreml::MLModel::compileModel(package);
  }
  return coreml::MLModel::load(location, configuration);
}

ModelBundle::Vocabulary ModelBundle::loadVocabulary(const fs::path& folder) {
  // Read outside the try, so an unreadable file keeps its own error and only a parse failure
  // becomes processingFailed.
  const std::string text = foundation::readRegularFile(folder / "vocab.json");
  std::optional<foundation::JSONValue> document;
  try {
    document = foundation::parseJSON(text);
  } catch (const std::exception&) {
    // Text that is not JSON fails like JSON of the wrong shape.
  }
  if (document) {
    if (auto vocabulary = vocabularyFromArray(*document)) return *vocabulary;
    if (auto vocabulary = vocabularyFromObject(*document)) return *vocabulary;
  }
  throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

coreml::MLModelConfiguration configurationFor(coreml::MLComputeUnits units) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = units;
  return configuration;
}

}  // namespace aurelo
