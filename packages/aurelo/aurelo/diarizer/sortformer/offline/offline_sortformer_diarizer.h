#pragma once
// OfflineSortformerDiarizer: who spoke when in a complete recording, with
// the offline Sortformer model. The whole signal's log-mel features are cut
// into 30.72 s windows sharing `overlapOutputFrames` frames; each window's
// speaker columns are matched to the result so far over the shared frames
// (SortformerSpeakerStitcher), shared frames are averaged, and a finalized
// DiarizerTimeline is built from the stitched probabilities. Nothing of a
// recording is kept between calls.
//
//   OfflineSortformerDiarizer diarizer(OfflineSortformerConfig::offlineV2_1());
//   diarizer.initialize(OfflineSortformerModels::load(diarizer.config(), path));
//   auto timeline = diarizer.processComplete(samples, 44100.0);
//
// Thread-safe: the lock guards the models and is held for a whole
// processComplete, so calls run one at a time; loading happens outside it.
// Throws SortformerError::notInitialized without a model, preprocessorFailed
// for audio holding samples that are not finite or beyond
// kMaxSampleMagnitude (before any model runs), inferenceFailed for a window
// whose "speaker_preds" is missing or short, and resampling, file,
// prediction and DiarizerTimelineError failures unchanged.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "aurelo/audio/audio_mel_spectrogram.h"
#include "aurelo/diarizer/diarizer_timeline.h"
#include "aurelo/diarizer/sortformer/offline/offline_sortformer_models.h"
#include "aurelo/shared/app_logger.h"
#include "dispatch/thread_annotations.h"

namespace aurelo::sortformer {

class OfflineSortformerDiarizer {
 public:
  // Absent timeline configuration: the default for 4 speakers of 80 ms frames.
  explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                     std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
  OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

  const OfflineSortformerConfig& config() const { return config_; }
  bool isAvailable() const;

  void initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
  void initializeFromHuggingFace(coreml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler = {},
                                 AsrModelStore* store = nullptr);
  void initialize(OfflineSortformerModels models);

  // Absent rate: the samples are at 16 kHz already.
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate = std::nullopt);
  // File errors come before the model check.
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

 private:
  std::vector<float> stitchedPredictions(const OfflineSortformerModels& models, const std::vector<float>& features,
                                         std::int64_t melFrames) const;

  const OfflineSortformerConfig config_;
  const DiarizerTimelineConfig timelineConfig_;
  const AppLogger logger_;
  mutable std::mutex lock_;
  AudioMelSpectrogram melSpectrogram_ GUARDED_BY(lock_);
  std::optional<OfflineSortformerModels> models_ GUARDED_BY(lock_);
};

}  // namespace aurelo::sortformer
