#pragma once
// SortformerModels: the loaded streaming Sortformer model and the six input
// arrays it is fed through (allocated once, aligned, reused by every
// inference). runMainModel turns one chunk of log-mel features plus the
// current speaker cache and FIFO into speaker predictions and the chunk's
// pre-encoder embeddings.
//
// Copies share the model and the arrays, so one value (and its copies) must
// not run two inferences at once; the streaming diarizer calls it only under
// its own lock. Loading touches no shared state.
//
// Throws DiarizerError::memoryAllocationFailed for the arrays,
// SortformerError::modelLoadFailed / inferenceFailed with the texts below,
// and the executor's, store's and compiler's errors unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/diarizer/sortformer/sortformer_config.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/shared/ane_memory_optimizer.h"
#include "coreml/ml_model.h"

namespace aurelo::sortformer {

class SortformerModels {
 public:
  // The sizes the model was exported with, in output frames.
  struct EmbeddedConfig {
    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    friend bool operator==(const EmbeddedConfig&, const EmbeddedConfig&) = default;
  };

  struct MainModelOutput {
    std::vector<float> predictions;      // cache frames, FIFO frames, chunk frames; x numSpeakers
    std::vector<float> chunkEmbeddings;  // the chunk's frames x preEncoderDims
    std::int64_t chunkLength = 0;        // valid output frames of the chunk
  };

  SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main, double compilationDuration);

  // A model file on disk: a package is compiled first, a compiled folder
  // (".mlmodelc") is opened as it is. Absent units: recommendedComputeUnits.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
  // The configuration's published model from the model cache below
  // `cacheDirectory` (default: the engine's models directory), fetched
  // through `store` (null: the model hub) when missing; a failed load is
  // repaired by ModelFolderRepair's rule over the "sortformer" folder.
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                              std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
                                              const ProgressHandler& progressHandler = {},
                                              AsrModelStore* store = nullptr);

  // cpuOnly (with a warning) for the high-context fp16 models on hosts with
  // less than 8 GiB; else all. Absent memory: this host's.
  static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                        std::optional<std::uint64_t> physicalMemoryBytes = std::nullopt);
  // cpuAndNeuralEngine when the environment has "CI", else all.
  static coreml::MLModelConfiguration defaultConfiguration();

  std::optional<EmbeddedConfig> embeddedConfig() const;

  // One inference. `chunkLength` counts the chunk's mel frames (contexts
  // included), the other lengths output frames. Values beyond an input
  // array's size are dropped; the rest of each array is zeroed.
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                               std::int64_t spkcacheLength, std::span<const float> fifo,
                               std::int64_t fifoLength) const;

  const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }

 private:
  struct Inputs {
    ANEMemoryOptimizer memoryOptimizer;
    std::shared_ptr<coreml::MLMultiArray> chunk, chunkLength, fifo, fifoLength, spkcache, spkcacheLength;
  };

  std::shared_ptr<coreml::MLModel> mainModel_;
  double compilationDuration_;
  std::shared_ptr<Inputs> inputs_;
};

// Host physical memory in bytes; none when the system does not say.
std::optional<std::uint64_t> physicalMemoryBytes();

}  // namespace aurelo::sortformer
