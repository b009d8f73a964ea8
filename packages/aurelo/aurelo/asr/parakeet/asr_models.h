#pragma once
// AsrModels: one loaded set of Parakeet TDT models (preprocessor, encoder,
// prediction network, joint network, an optional CTC head), the
// configuration they were loaded with, the token vocabulary and the model
// generation. Also what is fixed per generation (folder, file names, blank
// id, decoder depth, encoder width) and the operations that find, validate
// and load a generation's files.
//
// The bundle is an immutable value; the models are shared, immutable and may
// serve many recognisers at once. The static operations keep no shared
// state and may run concurrently.
//
// Every operation given a generation folder works on that folder's parent
// joined with the generation's cache-folder name.
//
// Models are obtained one request at a time through an AsrModelStore: by
// default the model hub (HubModelStore), which fetches what the cache lacks.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/asr/parakeet/tdt_decoder.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/download/model_names.h"
#include "aurelo/download/model_own_files.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "foundation/error.h"
#include "net/url.h"

namespace aurelo {

enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

// The case name ("v2", "v3", "tdtCtc110m", "tdtJa").
std::string_view caseName(AsrModelVersion version);
Repo repository(AsrModelVersion version);
int decoderLayers(AsrModelVersion version);
int blankId(AsrModelVersion version);
int encoderHiddenSize(AsrModelVersion version);
bool hasFusedEncoder(AsrModelVersion version);
std::string preprocessorFile(AsrModelVersion version);
// Absent for a generation whose encoder is fused into its preprocessor.
std::optional<std::string> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision);
std::string decoderFile(AsrModelVersion version);
std::string jointFile(AsrModelVersion version);
std::string vocabularyFile(AsrModelVersion version);
NameSet requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision);
// The hub variant passed with every request: the precision for v3 only.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision);

class AsrModelsError : public foundation::Error {
 public:
  enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(std::string name, std::filesystem::path url) {
    return AsrModelsError(Case::modelNotFound, std::move(name), std::move(url));
  }
  static AsrModelsError downloadFailed(std::string message) {
    return AsrModelsError(Case::downloadFailed, std::move(message));
  }
  static AsrModelsError loadingFailed(std::string message) {
    return AsrModelsError(Case::loadingFailed, std::move(message));
  }
  static AsrModelsError modelCompilationFailed(std::string message) {
    return AsrModelsError(Case::modelCompilationFailed, std::move(message));
  }

  Case errorCase() const { return case_; }
  // The message, or the file name for modelNotFound.
  const std::string& message() const { return text_; }
  const std::filesystem::path& url() const { return url_; }
  std::string description() const override;
  std::string domain() const override { return "Aurelo.AsrModelsError"; }
  int code() const override { return static_cast<int>(case_); }

 private:
  AsrModelsError(Case c, std::string text, std::filesystem::path url = {})
      : case_(c), text_(std::move(text)), url_(std::move(url)) {}
  Case case_;
  std::string text_;
  std::filesystem::path url_;
};

// Where the bundle's models come from: one request makes sure a
// repository's files are in `directory`/<folder name> and opens the named
// ones. Implementations must be safe to call from several threads.
class AsrModelStore {
 public:
  using Models = std::map<std::string, std::shared_ptr<coreml::MLModel>>;
  virtual ~AsrModelStore() = default;
  virtual Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                const std::filesystem::path& directory,
                                coreml::MLComputeUnits computeUnits,
                                const std::optional<std::string>& variant,
                                const ProgressHandler& progressHandler) = 0;
  // When on, nothing can be fetched again: a failed request is passed on
  // and the cache left as it is.
  virtual bool offlineMode() const = 0;
  // The bytes of one file, retried up to `maxAttempts` times.
  virtual std::string fetchFile(const net::URL& url, const std::string& description,
                                int maxAttempts, double minBackoff) = 0;
};

// One request through `store`, repaired by ModelFolderRepair's rule over the
// repository folder `purgeTarget` (a re-fetch is possible unless the store
// is offline); its messages go to `logger`, and the repair's steps to
// `observer` when given. The host line goes out once per process on the
// download logger first.
AsrModelStore::Models recoveringModelRequest(AsrModelStore& store, Repo repo,
                                             const std::vector<std::string>& names,
                                             const std::filesystem::path& directory,
                                             coreml::MLComputeUnits units,
                                             const std::optional<std::string>& variant,
                                             const std::filesystem::path& purgeTarget,
                                             const ProgressHandler& progress, const AppLogger& logger,
                                             const ModelFolderRepair::Observer* observer = nullptr);

// Fetches `file`, a file at the top of `repo`, straight from the registry
// through `store` and writes it in place atomically.
void fetchRepositoryFile(AsrModelStore& store, Repo repo, const std::filesystem::path& file);

// The vocabulary `file` of `repo`, as `read` (which parses it) returns it,
// repaired by ModelFolderRepair's rule over that file alone: one that `read`
// finds damaged (ModelOwnFiles) is moved aside, fetched afresh straight from
// the repository once unless the store is offline, and read again. The
// models beside it stay, since they loaded.
template <typename Read>
std::invoke_result_t<Read&> recoveringVocabulary(AsrModelStore& store, Repo repo, const std::filesystem::path& file,
                                                 Read&& read, const AppLogger& logger) {
  ModelOwnFiles ownFiles;
  bool fetch = false;
  const ModelFolderRepair::Observer observer{.refetching = [&fetch](const std::exception_ptr&) { fetch = true; },
                                             .keptAfterFailedMove = {}};
  const ModelFolderRepair repair(file, [&store] { return !store.offlineMode(); }, logger, &observer,
                                 ownFiles.faultRule());
  return repair.run([&] {
    if (fetch) fetchRepositoryFile(store, repo, file);
    return ownFiles.parse(file, read);
  });
}

// The model hub: downloads what the cache lacks, then opens the models.
class HubModelStore : public AsrModelStore {
 public:
  Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler) override;
  bool offlineMode() const override;
  std::string fetchFile(const net::URL& url, const std::string& description, int maxAttempts,
                        double minBackoff) override;
  // Process-wide; stateless.
  static HubModelStore& shared();
};

// Opens only what is on disk (a missing file is modelNotFound) and never
// downloads or deletes: it counts as offline.
class LocalModelStore : public AsrModelStore {
 public:
  Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler) override;
  bool offlineMode() const override { return true; }
  std::string fetchFile(const net::URL& url, const std::string& description, int maxAttempts,
                        double minBackoff) override;
};

struct AsrModels {
  std::shared_ptr<coreml::MLModel> encoder;  // null exactly for tdtCtc110m
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> joint;
  std::shared_ptr<coreml::MLModel> ctcHead;  // only ever for tdtCtc110m
  coreml::MLModelConfiguration configuration;
  Vocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  // Preprocessor and encoder are separate models.
  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  static const NameSet& requiredModelNames();
  static coreml::MLModelConfiguration defaultConfiguration();
  // cpuOnly when the environment has "CI", else cpuAndNeuralEngine.
  static coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16);
  static coreml::MLPredictionOptions optimizedPredictionOptions();
  // The generation's folder in the engine's models directory.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

  // Whether the generation's required models and vocabulary are complete
  // (ModelFolderCompleteness), so a cut-off download is fetched again.
  static bool modelsExist(
      const std::filesystem::path& at, AsrModelVersion version,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
  // Guesses the generation from the path (v3 when nothing matches).
  static bool modelsExist(const std::filesystem::path& at);
  // Whether the generation's models in the default cache folder open; never throws.
  static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision =
                                                        ParakeetEncoderPrecision::int8);

  // Loads a generation from its folder. Throws AsrModelsError, or the
  // store's error after its recovery rules.
  static AsrModels load(
      const std::filesystem::path& from,
      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  // Fetches a generation's models and vocabulary into `to` (default: the
  // cache folder) and returns the folder; `force` deletes it first.
  static std::filesystem::path download(
      const std::optional<std::filesystem::path>& to = std::nullopt, bool force = false,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
      const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  static AsrModels downloadAndLoad(
      const std::optional<std::filesystem::path>& to = std::nullopt,
      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  static AsrModels loadFromCache(
      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
      AsrModelVersion version = AsrModelVersion::v3,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  static AsrModels loadWithAutoRecovery(
      const std::optional<std::filesystem::path>& from = std::nullopt,
      const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
      std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
      const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);

  // The generation's vocabulary file: an array of strings (id = position)
  // or an object of decimal ids to strings.
  static Vocabulary loadVocabulary(const std::filesystem::path& from, AsrModelVersion version);
};

}  // namespace aurelo
