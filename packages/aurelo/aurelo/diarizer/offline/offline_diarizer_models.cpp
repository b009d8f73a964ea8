/*
 * Gathers the four models and the PLDA psi vector into one value. The store is asked for models by
 * file name, take() picks each out of its answer, and loadPLDAPsi() decodes the psi vector from
 * JSON. All of this happens inside a single ModelFolderRepair run, so an exception from any step
 * reaches the repair, which decides whether the whole sequence is tried again. Timing and the
 * ready line come after the run, so they describe a set that loaded completely.
 */
#include "aurelo/diarizer/offline/offline_diarizer_models.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "aurelo/diarizer/offline/offline_diarization_error.h"
#include "aurelo/download/model_folder_repair.h"
#include "aurelo/download/model_own_files.h"
#include "aurelo/download/repo.h"
#include "aurelo/shared/little_endian_floats.h"
#include "aurelo/shared/ml_model_configuration_utils.h"
#include "aurelo/shared/system_info.h"
#include "crypto/base64.h"
#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/numbers.h"

namespace aurelo {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

const AppLogger& logger() {
  static const AppLogger instance("OfflineDiarizerModels");
  return instance;
}

// The repair's messages and the system information go out under this second category, apart from
// the loader's own lines.
const AppLogger& downloadLogger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

// An absent key and a null pointer count alike as not loaded. The short name goes into the error,
// the file name is the map's key.
std::shared_ptr<const coreml::MLModel> take(const AsrModelStore::Models& models, const std::string& file,
                                            const std::string& name) {
  auto it = models.find(file);
  if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
  return it->second;
}

// Being noreturn, it lets loadPLDAPsi use each iterator straight after its check without an else
// branch.
[[noreturn]] void undecodable() { throw OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); }

}  // namespace

std::string computeUnitsLogName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return ".cpuOnly";
    case MLComputeUnits::cpuAndGPU: return ".cpuAndGPU";
    case MLComputeUnits::all: return ".all";
    case MLComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
  }
  return ".unknown";
}

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& from,
                                                  const std::optional<coreml::MLModelConfiguration>& configuration,
                                                  const ProgressHandler& progressHandler, AsrModelStore* store,
                                                  const ModelFolderRepair::Observer* repairObserver) {
  const fs::path root = from.value_or(defaultModelsDirectory());
  logger().info("Loading offline diarization models from " + root.string());
  const auto start = std::chrono::steady_clock::now();
  const MLComputeUnits units = configuration ? configuration->computeUnits : MLComputeUnits::all;
  AsrModelStore& source = store ? *store : HubModelStore::shared();
  const Repo repo(Repo::diarizer);
  const fs::path folder = root / repo.folderName();
  // One repair over the folder covers the models and the PLDA file this
  // loader reads itself: a damaged one would otherwise fail every load and
  // never be fetched again.
  ModelOwnFiles ownFiles;
  // The repair takes its fault rule from ownFiles, and the same object parses the PLDA file inside
  // the run, so it must be created first and outlive the repair.
  const ModelFolderRepair repair(folder, [&source] { return !source.offlineMode(); }, downloadLogger(),
                                 repairObserver, ownFiles.faultRule());
  SystemInfo::logOnce(downloadLogger());
  // This body is the unit of repetition: a second attempt starts from an empty value and requests
  // the main models again, even when only the filter bank or the psi file failed.
  OfflineDiarizerModels models = repair.run([&] {
    auto request = [&](const std::vector<std::string>& names, MLComputeUnits requestUnits) {
      return source.loadModelsOnce(repo, names, root, requestUnits, "offline", progressHandler);
    };
    // One request carries one compute-unit setting, so the filter bank, fixed to the CPU, needs a
    // request of its own below.
    const auto main = request({"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}, units);
    OfflineDiarizerModels loaded;
    loaded.segmentationModel = take(main, "Segmentation.mlmodelc", "Segmentation");
    loaded.embeddingModel = take(main, "Embedding.mlmodelc", "Embedding");
    loaded.pldaRhoModel = take(main, "PldaRho.mlmodelc", "PldaRho");
    loaded.fbankModel = take(request({"FBank.mlmodelc"}, MLComputeUnits::cpuOnly), "FBank.mlmodelc", "FBank");
    // parse() needs a path even when no candidate exists, so the model folder's own is named then.
    // loadPLDAPsi searches again from the root and throws for the missing file.
    const fs::path parameters = pldaParametersFile(root).value_or(folder / "plda-parameters.json");
    loaded.pldaPsi = ownFiles.parse(parameters, [&] { return loadPLDAPsi(root); });
    return loaded;
  });
  // The clock started before the repair, so the figure includes fetching and a repeated attempt as
  // well as opening the models.
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Offline diarization models ready (compile: " + foundation::formatFixed(models.compilationDuration, 3) +
                "s, computeUnits: segmentation/embedding/plda=" + computeUnitsLogName(units) + ", fbank=.cpuOnly)");
  return models;
}

std::optional<fs::path> OfflineDiarizerModels::pldaParametersFile(const fs::path& root) {
  const fs::path candidates[] = {root / "plda-parameters.json", root / "speaker-diarization/plda-parameters.json",
                                 root / "speaker-diarization-coreml/plda-parameters.json",
                                 root / "speaker-diarization-offline/plda-parameters.json"};
  for (const auto& candidate : candidates) {
    // With an error code, a candidate that can't be examined counts as absent and the search goes
    // on, where the other overload would throw.
    std::error_code error;
    if (fs::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& root) {
  const std::optional<fs::path> found = pldaParametersFile(root);
  if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + root.string());
  const std::string text = foundation::readRegularFile(*found);
  // Parsing without exceptions gives a discarded value for malformed text, which becomes a
  // JSONError. Well-formed JSON of the wrong shape ends in undecodable() instead.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) throw foundation::JSONError("The data couldn't be read because it isn't in the correct format.");
  if (!document.is_object()) undecodable();
  const auto tensors = document.find("tensors");
  if (tensors == document.end() || !tensors->is_object()) undecodable();
  const auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) undecodable();
  const auto data = psi->find("data_base64");
  if (data == psi->end() || !data->is_string()) undecodable();
  // Characters outside the alphabet are skipped, so base64 text wrapped over several lines still
  // decodes.
  const auto bytes = crypto::base64Decode(data->get<std::string>(), crypto::Base64Characters::ignoreUnknown);
  if (!bytes) undecodable();
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
  const std::vector<float> values = littleEndianFloats(*bytes);
  // The range constructor widens each float to double, which is exact.
  return {values.begin(), values.end()};
}

}  // namespace aurelo
