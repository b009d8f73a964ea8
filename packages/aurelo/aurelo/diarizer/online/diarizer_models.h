#pragma once
// DiarizerModels: the online diarizer's two loaded models (segmentation and
// speaker embedding) and how long acquiring them took. ModelPaths: a plain
// pair of model locations for callers that keep their own.
//
// download() has the model store bring the "speaker-diarization" folder up
// to date and opens both models; the store is given the PARENT of the
// target folder and appends the repository's folder name itself. A failed
// load is repaired by ModelFolderRepair's rule over that folder. The local
// load opens two compiled folders and never touches the store.
//
// A plain value; copies share the models, which are immutable and used
// only for predictions.

#include <filesystem>
#include <memory>
#include <optional>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_names.h"
#include "coreml/ml_model.h"

namespace aurelo {

struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

struct DiarizerModels {
  std::shared_ptr<const coreml::MLModel> segmentationModel;  // "pyannote_segmentation.mlmodelc"
  std::shared_ptr<const coreml::MLModel> embeddingModel;     // "wespeaker_v2.mlmodelc"
  double compilationDuration = 0;                            // seconds

  // `to`: the "speaker-diarization" folder (none: defaultModelsDirectory());
  // only the configuration's compute units reach the store (none:
  // defaultConfiguration()). `store` is where models come from (null: the
  // model hub). Throws DiarizerError::modelDownloadFailed when a model is
  // missing from what the store opened, the store's errors unchanged.
  static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                 const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                 const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  // The same as download().
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                         const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                         const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                             const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                             const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  // Two compiled model folders; the first model error is thrown unchanged.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);

  // The engine's models directory plus "speaker-diarization".
  static std::filesystem::path defaultModelsDirectory();
  // cpuAndNeuralEngine when the environment has "CI" (any value), else
  // all; low-precision GPU accumulation allowed.
  static coreml::MLModelConfiguration defaultConfiguration();
  static const NameSet& requiredModelNames();
};

}  // namespace aurelo
