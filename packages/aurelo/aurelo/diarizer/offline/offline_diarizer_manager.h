#pragma once
// OfflineDiarizerManager: who spoke when in one whole recording. It checks
// the configuration, runs sliding-window segmentation and feeds each window
// as it comes to speaker-embedding extraction running beside it, clusters
// the embeddings into speakers (agglomerative, then VBx within the speaker
// counts), and rebuilds timed speaker turns ("S1", "S2", ...) with a
// speaker database, the optional embeddings export and per-chunk
// embeddings, and the stage timings.
//
// Models are installed with initialize(models) or loaded from the model
// cache by prepareModels (process() prepares them when none are installed).
// Not thread-safe: initialize, prepareModels and process must not run at
// the same time on one manager. process() itself runs segmentation and
// embedding extraction on two threads of its own and joins both before it
// returns or throws.

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/diarizer/diarization_result.h"
#include "aurelo/diarizer/offline/offline_diarizer_config.h"
#include "aurelo/diarizer/offline/offline_diarizer_models.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

class OfflineDiarizerManager {
 public:
  // (chunks processed so far, total chunks expected); called from the
  // segmentation thread, once per chunk, before the chunk is handed on.
  using ProgressCallback = std::function<void(int64_t, int64_t)>;

  // `store` is where prepareModels gets models (null: the model hub) and
  // must outlive the manager. Nothing is validated here.
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config, AsrModelStore* store = nullptr);

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }

  // Installs models (replacing any); does not prewarm.
  void initialize(OfflineDiarizerModels models);

  // Loads the models from `directory` (none: the engine's models root) with
  // the configuration's compute units, then runs both model paths once on
  // silence. Does nothing when models are installed, unless
  // `forceRedownload`, which first removes the cached diarizer folder when
  // it can be fetched again. The fallback after a failed first load is
  // ModelFolderRepair's rule inside OfflineDiarizerModels::load (one fresh
  // fetch of models the executor cannot open); its steps are logged here as
  // "Initial offline diarizer model load failed: ", "Attempting fallback
  // download and compilation", then "Fallback download + compile completed
  // in …" or "Fallback offline diarizer model load failed: ". The error
  // thrown is the last load's; installed models stay as they were.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false);

  // A file, converted piece by piece to mono at the configured rate into a
  // disk-backed source that is deleted when the run ends.
  DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progress = nullptr,
                            std::stop_token stop = {});
  // Samples already mono at the configured rate.
  DiarizationResult process(std::vector<float> audio, const ProgressCallback& progress = nullptr,
                            std::stop_token stop = {});
  // The pipeline over any source; `audioLoadingSeconds` goes into the timings.
  // Throws the configuration's OfflineDiarizationError, processingFailed
  // for a source holding samples that are not finite or beyond
  // kMaxSampleMagnitude (before any model work), noSpeechDetected when no
  // speaker embedding results, the stages' and models' errors, the export's
  // write error, and dispatch::CancellationError once `stop` is requested.
  DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                            const ProgressCallback& progress = nullptr, std::stop_token stop = {});

 private:
  struct FallbackLoad {
    OfflineDiarizerModels models;
    bool fellBack;  // loaded by the fallback's fresh fetch
  };

  FallbackLoad loadReportingFallback(const std::filesystem::path& folder,
                                     const std::optional<coreml::MLModelConfiguration>& configuration,
                                     AsrModelStore& store) const;
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void purgeDiarizerRepo(const std::filesystem::path& directory) const;

  AppLogger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
  AsrModelStore* store_;
};

}  // namespace aurelo
