#pragma once
// DiarizerManager: the online chunked diarizer. A recording is cut into
// chunks (10 s by default); in each, the segmentation model finds up to
// three local speakers, the embedding model gives one embedding per local
// speaker over its frames without overlapped speech, and the embeddings
// are matched against a speaker database that grows over every call and is
// never reset here. Each chunk's speaker runs on the segmentation frame grid
// (0.016875 s a frame) become TimedSpeakerSegments labelled with the
// database speaker's id.
//
// Audio holding samples that are not finite or beyond kMaxSampleMagnitude is
// refused whole with DiarizerError::processingFailed before any model runs
// (finite_samples.h).
//
// Synchronous and unlocked: one caller at a time (a chunk changes the
// speaker database in place).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelo/diarizer/clustering/speaker_manager.h"
#include "aurelo/diarizer/diarization_result.h"
#include "aurelo/diarizer/online/audio_validation.h"
#include "aurelo/diarizer/online/diarizer_config.h"
#include "aurelo/diarizer/online/diarizer_models.h"
#include "aurelo/diarizer/online/embedding_extractor.h"
#include "aurelo/diarizer/online/segmentation_processor.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

class DiarizerManager {
 public:
  // The frame grid the segmentation output is put on.
  static constexpr double frameStepSeconds = 0.016875;
  static constexpr double frameDurationSeconds = 0.0619375;

  explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::defaultConfig());

  // Takes the models over (replacing earlier ones) and makes the embedding
  // extractor; the speaker database is kept.
  void initialize(DiarizerModels models);
  bool isAvailable() const { return models_.has_value(); }
  // Drops the models; the extractor and the database stay.
  void cleanup();

  // Seeds the database; speakers already in it keep their records.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

  AudioValidationResult validateAudio(std::span<const float> samples) const {
    return audioValidation_.validateAudio(samples);
  }
  bool validateEmbedding(const std::vector<float>& embedding) const {
    return audioValidation_.validateEmbedding(embedding);
  }

  // One embedding of the whole clip (short clips repeated, long ones cut
  // to the model window). Throws DiarizerError::notInitialized,
  // processingFailed (no frame count in the model's "segments" shape),
  // embeddingExtractionFailed, and the stages' errors.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

  // Chunks of round(chunkDuration) s every round(chunkDuration) -
  // round(chunkOverlap) s, their segments concatenated (no merging across
  // chunks). `atTime` is the time of the first sample; `progressHandler`
  // gets the fraction done after each chunk and 1.0 at the end. Throws
  // DiarizerError::notInitialized without models, processingFailed when the
  // chunk step is not positive or the sizes do not fit, and the stages'
  // errors unchanged (no partial result; the database keeps what was
  // already learned).
  DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = 16000,
                                               double atTime = 0,
                                               const std::function<void(double)>& progressHandler = {});

  SpeakerManager& speakerManager() { return speakerManager_; }
  const SpeakerManager& speakerManager() const { return speakerManager_; }
  EmbeddingExtractor* embeddingExtractor() { return embeddingExtractor_.get(); }
  // Replaces the extractor initialize() made; null removes it, and chunk
  // steps then throw DiarizerError::notInitialized until one is set again.
  void setEmbeddingExtractor(std::unique_ptr<EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
  }
  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
  std::shared_ptr<const coreml::MLModel> segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
  }
  const DiarizerConfig& config() const { return config_; }

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embedding = 0;
    double clustering = 0;
  };
  struct SlidingWindow {
    double start;
    double duration;
    double step;
    double time(int64_t frame) const { return start + static_cast<double>(frame) * step; }
  };

  std::vector<TimedSpeakerSegment> processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                   int64_t chunkSize, std::vector<float>& buffer,
                                                                   ChunkTimings& timings);
  static std::vector<float> calculateSpeakerActivities(const std::vector<std::vector<float>>& frames);
  std::vector<TimedSpeakerSegment> createTimedSegments(const std::vector<std::vector<float>>& frames,
                                                       const SlidingWindow& window,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       const std::vector<std::string>& speakerIds,
                                                       const std::vector<float>& activities) const;

  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  std::unique_ptr<EmbeddingExtractor> embeddingExtractor_;
  SegmentationProcessor segmentationProcessor_;
  SpeakerManager speakerManager_;
  AudioValidation audioValidation_;
  AppLogger logger_;
};

}  // namespace aurelo
