/*
 * Obtains the segmentation and embedding models that the online diarizer runs on, either through a
 * model store or straight from two local paths. download() does the store work; downloadIfNeeded()
 * and the load() that takes a folder pass their arguments on to it. The load() with two paths uses
 * no store. Both routes record the seconds they took in compilationDuration, which the manager
 * reports in debug mode.
 */
#include "aurelo/diarizer/online/diarizer_models.h"

#include <chrono>

#include "aurelo/diarizer/diarizer_model_configuration.h"
#include "aurelo/shared/diarizer_error.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/ml_model_configuration_utils.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const AppLogger& logger() {
  // Built on the first call and shared by the later ones; C++ makes this first construction happen
  // once even with several threads.
  static const AppLogger instance("DiarizerModels");
  return instance;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

fs::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer).folderName());
}

coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() { return diarizerDefaultConfiguration(); }

const NameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler, AsrModelStore* store) {
  logger().info("Checking for diarizer models...");
  const auto start = Clock::now();
  fs::path target = to.value_or(defaultModelsDirectory());
  // Without this step, parent_path() below would turn "a/b/" into "a/b" instead of "a", and the
  // store would add its folder one level too deep.
  if (!target.has_filename()) target = target.parent_path();  // "a/b/" names the folder b
  // Only the compute units of the configuration are used on this route; the load() with two paths
  // passes the whole configuration to the model loader.
  const auto units = configuration.value_or(defaultConfiguration()).computeUnits;
  const Repo repo(Repo::diarizer);
  // The store adds the repository's folder name to the directory it is given.
  const fs::path directory = target.parent_path();
  const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());
  const auto models = recoveringModelRequest(store ? *store : HubModelStore::shared(), repo, names, directory, units,
                                             std::nullopt, directory / repo.folderName(), progressHandler, logger());
  // A name missing from the answer and a null model are treated alike, so a result returned from
  // here holds two models that are not null.
  auto take = [&](std::string_view name) -> std::shared_ptr<const coreml::MLModel> {
    const auto found = models.find(std::string(name));
    if (found == models.end() || !found->second) throw DiarizerError::modelDownloadFailed();
    return found->second;
  };
  DiarizerModels result;
  result.segmentationModel = take(ModelNames::Diarizer::segmentationFile);
  result.embeddingModel = take(ModelNames::Diarizer::embeddingFile);
  // The clock started before the request, so this covers the store's whole work, including any
  // download, and not just compilation.
  result.compilationDuration = secondsSince(start);
  return result;
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<coreml::MLModelConfiguration>& configuration,
                                                const ProgressHandler& progressHandler, AsrModelStore* store) {
  return download(to, configuration, progressHandler, store);
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                    const ProgressHandler& progressHandler, AsrModelStore* store) {
  // Fills in the default folder and then behaves exactly as download(), store included.
  return download(from.value_or(defaultModelsDirectory()), configuration, progressHandler, store);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<coreml::MLModelConfiguration>& configuration) {
  logger().info("Loading predownloaded models");
  const auto modelConfiguration = configuration.value_or(defaultConfiguration());
  const auto start = Clock::now();
  DiarizerModels result;
  // The models load one after the other, and an error from either leaves this function unchanged,
  // so no half-filled result is returned.
  result.segmentationModel = coreml::MLModel::load(localSegmentationModel, modelConfiguration);
  result.embeddingModel = coreml::MLModel::load(localEmbeddingModel, modelConfiguration);
  result.compilationDuration = secondsSince(start);
  return result;
}

}  // namespace aurelo
