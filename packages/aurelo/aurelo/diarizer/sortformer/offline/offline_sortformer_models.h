#pragma once
// OfflineSortformerModels: the loaded offline Sortformer model and its two
// reusable inputs, "mel" [1, 128, 3072] (band-major) and "mel_length" [1].
//
// Copies share the model and the inputs, so one value must not run two
// windows at once (the offline diarizer runs it under its lock).
// Throws SortformerError (modelLoadFailed, inferenceFailed), the aligned
// allocator's DiarizerError, and the executor's, compiler's and model
// store's errors unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/diarizer/sortformer/offline/offline_sortformer_config.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/shared/ane_memory_optimizer.h"
#include "coreml/ml_model.h"

namespace aurelo::sortformer {

class OfflineSortformerModels {
 public:
  OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                          double compilationDuration);

  // A model file: a package is compiled first, a compiled folder
  // (".mlmodelc") is opened as it is.
  static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
  // The published model of the configuration's precision from the model
  // cache below `cacheDirectory` (default: the engine's models directory),
  // fetched through `store` (null: the model hub) when missing; a failed
  // load is repaired by ModelFolderRepair's rule over the "sortformer" folder.
  static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                     const std::optional<std::filesystem::path>& cacheDirectory,
                                                     coreml::MLComputeUnits computeUnits,
                                                     const ProgressHandler& progressHandler = {},
                                                     AsrModelStore* store = nullptr);

  // One window: the first min(3072, validMelFrames) frames of the
  // frame-major features, zeros after; the model's "speaker_preds" in
  // stored order (frames x 4).
  std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

  const OfflineSortformerConfig& config() const { return config_; }
  double compilationDuration() const { return compilationDuration_; }

 private:
  struct Inputs {
    ANEMemoryOptimizer memoryOptimizer;
    std::shared_ptr<coreml::MLMultiArray> mel, melLength;
    std::vector<float> bandMajor;  // scratch for the transposition
  };

  std::shared_ptr<coreml::MLModel> mainModel_;
  double compilationDuration_;
  OfflineSortformerConfig config_;
  std::shared_ptr<Inputs> inputs_;
};

}  // namespace aurelo::sortformer
