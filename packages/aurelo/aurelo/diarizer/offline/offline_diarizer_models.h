#pragma once
// OfflineDiarizerModels: the loaded model set of the offline diarizer (the
// segmentation, filter-bank, embedding and PLDA projection models and the
// PLDA psi vector) and how long loading took.
//
// load() finds the models in the engine's model cache
// (<root>/speaker-diarization), has the model store fetch what is missing,
// and opens them with the caller's compute units (the filter bank always on
// the CPU alone). A failed load is repaired by ModelFolderRepair's rule, a
// damaged PLDA parameter file counting as a model that does not open;
// nothing else here deletes anything. The agent's meetings build the value
// from their own verified folder instead and never call load().
//
// A plain value; copies share the models, which are immutable.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/download/download_progress.h"
#include "coreml/ml_model.h"

namespace aurelo {

struct OfflineDiarizerModels {
  std::shared_ptr<const coreml::MLModel> segmentationModel;
  std::shared_ptr<const coreml::MLModel> fbankModel;
  std::shared_ptr<const coreml::MLModel> embeddingModel;
  std::shared_ptr<const coreml::MLModel> pldaRhoModel;
  std::vector<double> pldaPsi;
  double compilationDuration = 0;  // seconds, from the start of loading to the PLDA file read

  // The engine's models root, Application Support's "Aurelo/Models".
  static std::filesystem::path defaultModelsDirectory();

  // `from` is the models root (none: the default); only the configuration's
  // compute units are used (none: all units). `store` is where models come
  // from (null: the model hub) and must outlive the call; `repairObserver`
  // (optional) hears each request's repair. Throws OfflineDiarizationError
  // (a model missing from the loaded set, the PLDA file), the store's and
  // the model layer's errors.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                    const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                    const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr,
                                    const ModelFolderRepair::Observer* repairObserver = nullptr);

  // The psi vector of the first "plda-parameters.json" found at the root or
  // in its "speaker-diarization", "speaker-diarization-coreml" or
  // "speaker-diarization-offline" folder: tensors.psi.data_base64, read as
  // little-endian 32-bit floats (1 to 3 trailing bytes ignored). Throws
  // OfflineDiarizationError::processingFailed for a missing file or a wrong
  // structure, the file system's or JSON parser's error otherwise.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& root);
  // The file loadPLDAPsi reads below `root`, when there is one.
  static std::optional<std::filesystem::path> pldaParametersFile(const std::filesystem::path& root);
};

// The name the ready line gives compute units (".all", ".cpuOnly", ...).
std::string computeUnitsLogName(coreml::MLComputeUnits units);

}  // namespace aurelo
