#pragma once
// ModelHub: how the engine gets its models. loadModels opens the compiled
// models of one repository from the cache, downloading the repository's
// required files first when entries are missing. A failed first pass is
// repaired by ModelFolderRepair's rule: only a corrupt or unopenable model
// with a re-fetch possible moves the repository folder aside for one more
// pass; every other failure is passed on with the cache untouched.
//
// Cache layout: <directory>/<Repo::folderName()>/<path in the repository>,
// with a repository's subPath and its "/" dropped from the front.
//
// Models are opened through a ModelOpener the caller passes (the inference
// layer's loader); the models returned belong to the caller. Every operation
// runs in the caller's thread, one listing page, transfer and model open at
// a time; two loads of one repository folder must not run at once.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/repo.h"
#include "aurelo/download/retry_policy.h"
#include "net/http_types.h"
#include "net/session.h"

namespace aurelo {

namespace fs = std::filesystem;

// The inference layer's compute-unit choice and model configuration, as far
// as the hub passes them on.
enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
};

// One opened model; owned by whoever loaded it.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;
};

using ModelOpener =
    std::function<std::shared_ptr<LoadedModel>(const fs::path& url, const ModelConfiguration&)>;

class ModelHub {
 public:
  using Models = std::map<std::string, std::shared_ptr<LoadedModel>>;
  using ShouldSkip = std::function<bool(const std::string& path)>;

  static bool offlineMode();
  static void setOfflineMode(bool offline);
  static const net::Session& session();

  static Models loadModels(Repo repo, const std::vector<std::string>& modelNames,
                           const fs::path& directory, ComputeUnits computeUnits,
                           const std::optional<std::string>& variant,
                           const ProgressHandler& progressHandler, const ModelOpener& opener,
                           const DownloadContext& context = {});

  // One pass without repair; loadModels is the entry.
  static Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                               const fs::path& directory, ComputeUnits computeUnits,
                               const std::optional<std::string>& variant,
                               const ProgressHandler& progressHandler, const ModelOpener& opener,
                               const DownloadContext& context = {});

  // Whether `names` (paths below `folder`) are complete by the cache's one
  // rule (ModelFolderCompleteness). When they are not: offline, logs and
  // throws DownloadError::modelMissing(`repoName`, what each lacks, as
  // ModelCache::missingModels names it); online, runs `fetch` and returns
  // false. FileDownloader never fetches a whole file again, so a fetch
  // through the hub completes a cut-off download with only what it lacks.
  static bool ensureComplete(const std::string& repoName, const fs::path& folder, const NameSet& names,
                             const std::function<void()>& fetch);

  // Downloads the required files (and `additionalModelNames`) of `repo` into
  // its folder below `to`; throws modelNotFound when one is still absent.
  static void download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                       const NameSet& additionalModelNames, const ProgressHandler& progressHandler,
                       const std::optional<net::SessionConfiguration>& configuration = std::nullopt,
                       const DownloadContext& context = {});

  // Downloads `repo` into its folder below `to` as download() does, naming
  // the names of `optional` a download has begun (ModelFolderCompleteness::
  // begun). `optional` holds only files the caller's loader will read when
  // they are there. Rule A takes of a compiled model folder it is not asked
  // for only some files (in a repository's sub-folder, the ".bin" and
  // ".json" ones), which never make it whole; so an optional folder this
  // pass has begun without making it whole is completed by one more pass
  // that names it, and the loader never meets half a model.
  static void downloadWithOptional(Repo repo, const fs::path& to, const NameSet& optional,
                                   const ProgressHandler& progressHandler);

  // Downloads everything below `subdirectory` of `repo` into `to`, each file
  // keeping its whole repository path; `shouldSkip` drops paths (and a
  // directory's whole subtree).
  static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                   const ProgressHandler& progressHandler,
                                   const ShouldSkip& shouldSkip,
                                   const DownloadContext& context = {});

  static std::string fetchFile(const net::URL& from, const std::string& description,
                               int maxAttempts, double minBackoff,
                               const DownloadContext& context = {});

  // One authorised GET; the body and response as they come, any status.
  static std::pair<std::string, net::Response> fetchWithAuth(const net::URL& from,
                                                             const DownloadContext& context = {});

  static void clearCache(Repo repo, const fs::path& directory);
  static void clearAllCaches();

  // The engine's default models directory: Application Support/Aurelo/Models.
  static fs::path defaultModelsDirectory();
};

}  // namespace aurelo
