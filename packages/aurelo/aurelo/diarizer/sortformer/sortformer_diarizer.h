#pragma once
// SortformerDiarizer: the live speaker diarizer on the streaming Sortformer
// model. Audio becomes 128-band log-mel frames as it arrives; the frames are
// cut into overlapping chunks (core plus left and right context), each chunk
// runs through the model with the speaker cache and FIFO, the cache and FIFO
// are updated, and the per-frame speaker probabilities go to the timeline:
// core frames as finalized, right-context frames as tentative.
//
//   SortformerDiarizer diarizer;                  // default configuration
//   diarizer.initialize(SortformerModels::loadFromHuggingFace(diarizer.config()));
//   diarizer.process(samples, 48000.0);           // any time audio arrives
//   diarizer.finalizeSession();
//
// Every public operation takes the diarizer's lock for its whole work (the
// timeline's lock is taken inside it, never the other way round), so calls
// from several threads are serialised; config(), targetSampleRate(),
// modelFrameHz() and numSpeakers() never change and need no lock. Loading a
// model file happens outside the lock.
//
// Throws SortformerError::notInitialized for work that needs a model before
// one is installed, SortformerError::preprocessorFailed for audio holding
// samples that are not finite or beyond kMaxSampleMagnitude (refused before
// anything is queued, finite_samples.h), dispatch::CancellationError when
// the stop token is requested (checked before each chunk), and resampling,
// file, prediction, state-update and timeline errors unchanged. A failed chunk leaves the
// chunks before it applied to the streaming state; their predictions reach
// neither the timeline nor the frame count, which always agree.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelo/audio/audio_mel_spectrogram.h"
#include "aurelo/diarizer/diarizer.h"
#include "aurelo/diarizer/diarizer_timeline_config.h"
#include "aurelo/diarizer/sortformer/sortformer_config.h"
#include "aurelo/diarizer/sortformer/sortformer_models.h"
#include "aurelo/diarizer/sortformer/sortformer_state_updater.h"
#include "aurelo/diarizer/sortformer/sortformer_streaming_state.h"
#include "aurelo/shared/app_logger.h"
#include "dispatch/thread_annotations.h"

namespace aurelo::sortformer {

class SortformerDiarizer : public Diarizer {
 public:
  // The timeline always has config.numSpeakers slots, whatever
  // `timelineConfig` says.
  explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                              DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault);
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  // Loads a model file (see SortformerModels::load) and installs it; a
  // model whose exported sizes differ from the configuration is installed
  // with an error in the log. A load error leaves the diarizer unchanged.
  void initialize(const std::filesystem::path& mainModelPath,
                  std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
  void initialize(SortformerModels models);
  // Requesting it cancels the processing calls that follow, before their next chunk.
  void setStopToken(std::stop_token token);

  const SortformerConfig& config() const { return config_; }
  SortformerStreamingState state() const;

  bool isAvailable() const override;
  int64_t numFramesProcessed() const override;
  std::optional<int64_t> targetSampleRate() const override { return SortformerConfig::sampleRate; }
  std::optional<double> modelFrameHz() const override;
  std::optional<int64_t> numSpeakers() const override { return SortformerConfig::numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override;

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  // Only complete chunks (core plus right context) are ever run; a shorter
  // tail of the stream is not diarized.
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
  // Plays the sample through the model so the speaker cache and FIFO keep
  // the voice, and names the slot it filled most. Success or refusal ends
  // with the stream's buffers empty and the timeline holding only its
  // speakers; an error puts the diarizer back exactly as it was.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;

 protected:
  // On a timeline made elsewhere, used as it is: one whose slot count is
  // not config.numSpeakers refuses every chunk with DiarizerTimelineError.
  SortformerDiarizer(SortformerConfig config, std::shared_ptr<DiarizerTimeline> timeline);

 private:
  struct Chunk {
    std::vector<float> features;
    int64_t melFrames;
  };
  // Everything enrollment may change, to put back on an error.
  struct StreamSnapshot {
    SortformerStreamingState state;
    DiarizerTimeline::Snapshot timeline;
    std::vector<float> audioBuffer, featureBuffer;
    float lastAudioSample;
    int64_t leadingZeros, startFeat, chunkIndex, framesProcessed;
    bool finalized;
  };
  struct EnrollmentOutcome {
    std::shared_ptr<DiarizerSpeaker> speaker;
    bool ranTheModel;  // the closing "Enrolled speaker" line is written
  };

  std::vector<float> normalized(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  void checkAgainstModel(const SortformerModels& models) const;
  void install(SortformerModels models, const char* message);
  void requireModelsLocked() const REQUIRES(lock_);
  void resetBuffersLocked(bool keepingSpeakers) REQUIRES(lock_);
  void clearIntakeLocked() REQUIRES(lock_);
  void appendAudioLocked(std::span<const float> samples) REQUIRES(lock_);
  int64_t intakeTargetLocked() const REQUIRES(lock_);
  void prepareFeaturesLocked(int64_t targetFrames) REQUIRES(lock_);
  std::optional<Chunk> cutNextChunkLocked() REQUIRES(lock_);
  StreamingUpdateResult runChunkLocked(const std::vector<float>& features, int64_t melFrames, int64_t leftContext,
                                       int64_t rightContext) REQUIRES(lock_);
  std::optional<DiarizerChunkResult> runReadyChunksLocked() REQUIRES(lock_);
  std::optional<DiarizerTimelineUpdate> processLocked() REQUIRES(lock_);
  StreamSnapshot snapshotLocked() const REQUIRES(lock_);
  void restoreLocked(const StreamSnapshot& snapshot) REQUIRES(lock_);
  EnrollmentOutcome enrollLocked(const std::vector<float>& audio, const std::optional<std::string>& named,
                                 bool overwriting, std::set<int64_t>& keptSlots) REQUIRES(lock_);
  std::shared_ptr<DiarizerTimeline> processCompleteLocked(const std::vector<float>& audio,
                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                          bool finalizeOnCompletion,
                                                          const ProgressCallback& progressCallback) REQUIRES(lock_);

  const SortformerConfig config_;
  const AppLogger logger_;
  const SortformerStateUpdater stateUpdater_;
  const std::shared_ptr<DiarizerTimeline> timeline_;

  mutable std::mutex lock_;
  std::optional<SortformerModels> models_ GUARDED_BY(lock_);
  SortformerStreamingState state_ GUARDED_BY(lock_);
  int64_t numFramesProcessed_ GUARDED_BY(lock_) = 0;
  bool finalized_ GUARDED_BY(lock_) = false;
  AudioMelSpectrogram melSpectrogram_ GUARDED_BY(lock_);
  std::vector<float> audioBuffer_ GUARDED_BY(lock_);
  float lastAudioSample_ GUARDED_BY(lock_) = 0;
  int64_t leadingZeros_ GUARDED_BY(lock_) = 0;  // still owed before audioBuffer_
  std::vector<float> featureBuffer_ GUARDED_BY(lock_);
  int64_t startFeat_ GUARDED_BY(lock_) = 0;
  int64_t diarizerChunkIndex_ GUARDED_BY(lock_) = 0;
  std::stop_token stop_ GUARDED_BY(lock_);
};

}  // namespace aurelo::sortformer
