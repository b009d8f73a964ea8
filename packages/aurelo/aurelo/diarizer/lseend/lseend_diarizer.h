#pragma once
// LSEENDDiarizer: the streaming diarizer built on the LS-EEND model. Audio
// arrives in pieces or as a whole recording; every whole model chunk is run
// with the recurrent state carried from the previous one, and each call's
// per-frame speaker probabilities go to the DiarizerTimeline at once, all
// finalized. A named speaker can be enrolled from a sample of their voice:
// the model state keeps the voice in the slot it chose.
//
// Every public call holds the diarizer's lock for its whole length (order:
// diarizer, then timeline); one caller drives it, others may read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelo/diarizer/diarizer.h"
#include "aurelo/diarizer/diarizer_timeline_config.h"
#include "aurelo/diarizer/lseend/lseend_feature_provider.h"
#include "aurelo/diarizer/lseend/lseend_model.h"
#include "aurelo/shared/app_logger.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class LSEENDDiarizer : public Diarizer {
 public:
  // 1 speaker of 0.1 s frames, thresholds 0.5, no padding or minimums;
  // a model sets the speakers and the frame length.
  static DiarizerTimelineConfig defaultTimelineConfig();

  explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // Throws what the feature provider's construction throws.
  explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                          std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  LSEENDDiarizer(const LSEENDDiarizer&) = delete;
  LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

  // Installs a model with a fresh stream and a new, empty timeline.
  void initialize(std::shared_ptr<LSEENDModel> model);
  void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                  const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                  coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                  const ProgressHandler& progressHandler = {});

  bool isAvailable() const override;
  int64_t numFramesProcessed() const override;
  std::optional<int64_t> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<int64_t> numSpeakers() const override;
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);
  DiarizerTimelineConfig timelineConfig() const;

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;
  void reset() override;
  void cleanup() override;
  // Names the free slot the sample's voice is most active in. On refusal,
  // and on any error after the call began its work, the provider, the
  // timeline and the frame count are put back as they were.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;

  // Output frames requested from the model since the last reset.
  int64_t framesFedToModel() const;

 private:
  void installLocked(std::shared_ptr<LSEENDModel> model) REQUIRES(lock_);
  void addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate) REQUIRES(lock_);
  std::optional<DiarizerTimelineUpdate> flushLocked(bool recordFrames, const ProgressCallback& progressCallback)
      REQUIRES(lock_);
  std::shared_ptr<DiarizerTimeline> completeLocked(const std::function<void()>& enqueue,
                                                   std::optional<bool> keepingEnrolledSpeakers,
                                                   bool finalizeOnCompletion, const ProgressCallback& progressCallback)
      REQUIRES(lock_);
  std::shared_ptr<DiarizerSpeaker> enrollLocked(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                const std::optional<std::string>& named, bool overwriting)
      REQUIRES(lock_);

  mutable std::mutex lock_;
  std::shared_ptr<LSEENDModel> model_ GUARDED_BY(lock_);
  std::unique_ptr<LSEENDFeatureProvider> session_ GUARDED_BY(lock_);
  std::shared_ptr<DiarizerTimeline> timeline_ GUARDED_BY(lock_);
  DiarizerTimelineConfig timelineConfig_ GUARDED_BY(lock_);
  int64_t framesFedToModel_ GUARDED_BY(lock_) = 0;
  bool finalized_ GUARDED_BY(lock_) = false;
  AppLogger logger_;
};

}  // namespace aurelo
