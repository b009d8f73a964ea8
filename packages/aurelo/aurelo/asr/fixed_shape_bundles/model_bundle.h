#pragma once
// ModelBundle: the files of one fixed-shape recogniser bundle (Paraformer,
// SenseVoice) in the local model cache: where its folder lives, when it
// counts as present, how it is fetched from the hub, and how each model
// (compiled folder, else a package compiled on load) and the vocabulary are
// loaded.
//
//   const ModelBundle bundle(Repo::senseVoiceSmall, "SenseVoice", "SenseVoiceModels");
//   fs::path folder = bundle.download(required, "int8", false, progress);
//   auto encoder = bundle.loadModel("SenseVoiceSmall_int8", folder, configuration);
//
// Immutable; safe to share. Failures: ASRError processingFailed for a model
// or vocabulary that is missing or malformed; the hub's DownloadError, the
// file system's PlatformError and the model layer's MLModelError unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aurelo/download/download_progress.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"

namespace aurelo {

class ModelBundle {
 public:
  using Vocabulary = std::unordered_map<int64_t, std::string>;

  // `title` names the family in messages ("Paraformer"); `category` is the
  // logger's.
  ModelBundle(Repo repo, std::string title, const std::string& category);

  // Application Support/Aurelo/Models.
  static std::filesystem::path modelsRootDirectory();
  // The repository name without its organisation and without "-coreml".
  std::string localFolderName() const;
  std::filesystem::path folder() const { return modelsRootDirectory() / localFolderName(); }

  // Whether every one of `requiredPaths` (relative) is complete below
  // `folder` (ModelFolderCompleteness), so a cut-off download is fetched again.
  static bool modelsExist(const std::filesystem::path& folder, const std::vector<std::string>& requiredPaths);

  // The bundle's folder, fetched from the hub unless `force` is false and
  // every required path is present. A forced download goes to a staging
  // folder beside the cache and trades places with the cached bundle only
  // once it has succeeded; the old bundle is deleted after that, so a failed
  // download or move leaves it in place.
  std::filesystem::path download(const std::vector<std::string>& requiredPaths,
                                 const std::optional<std::string>& variant, bool force,
                                 const ProgressHandler& progressHandler) const;

  // folder/<name>.mlmodelc, else folder/<name>.mlpackage compiled to a
  // temporary folder (on every load), loaded with `configuration`.
  std::shared_ptr<coreml::MLModel> loadModel(const std::string& name, const std::filesystem::path& folder,
                                             const coreml::MLModelConfiguration& configuration) const;

  // folder/vocab.json: an array of texts (ids 0, 1, ...) or an object of
  // texts under decimal keys (other keys skipped).
  static Vocabulary loadVocabulary(const std::filesystem::path& folder);

  const AppLogger& logger() const { return logger_; }
  const std::string& title() const { return title_; }

 private:
  void replaceFromStaging(const std::optional<std::string>& variant, const ProgressHandler& progressHandler) const;

  Repo repo_;
  std::string title_;
  AppLogger logger_;
};

// Compute units as a configuration.
coreml::MLModelConfiguration configurationFor(coreml::MLComputeUnits units);

}  // namespace aurelo
