#pragma once
// OfflineEmbeddingExtractor: the embedding stage of the offline diarizer.
// It consumes segmentation windows as they come and turns every local
// speaker with enough clean speech in a window into one TimedEmbedding: the
// embedding model's 256 values from the window's filter-bank features and
// the speaker's frame mask, and their PLDA projection.
//
// The filter-bank model ("audio" → "fbank_features") runs on up to 32
// windows per call, the embedding model ("fbank_features" and "weights" →
// "embedding") once per accepted speaker, the PLDA projection on up to 32
// embeddings per call. A mask is resampled from the segmentation's frame
// count to the embedding model's (WeightInterpolation).
//
// Construction checks the models' inputs and outputs and throws
// OfflineDiarizationError::processingFailed naming what is missing. Every
// call owns its own state; the extractor may serve several calls at once.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/diarizer/offline/offline_diarizer_config.h"
#include "aurelo/diarizer/offline/offline_stage_records.h"
#include "aurelo/diarizer/offline/plda_transform.h"
#include "aurelo/shared/ane_memory_optimizer.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "dispatch/channel.h"

namespace aurelo {

namespace WeightInterpolation {

// Linear resampling of `inputLength` frames to `outputLength` with frame
// centres aligned; both lengths at least 1.
class InterpolationCoefficients {
 public:
  InterpolationCoefficients(int64_t inputLength, int64_t outputLength);
  // `outputLength` values from exactly `inputLength` inputs; none for none.
  std::vector<float> interpolate(const std::vector<float>& input) const;

 private:
  std::vector<int64_t> lower_, upper_;
  std::vector<float> lowerWeight_, upperWeight_;
};

}  // namespace WeightInterpolation

class OfflineEmbeddingExtractor {
 public:
  OfflineEmbeddingExtractor(std::shared_ptr<const coreml::MLModel> fbankModel,
                            std::shared_ptr<const coreml::MLModel> embeddingModel, PLDATransform pldaTransform,
                            OfflineDiarizerConfig config);

  // Every embedding of the windows the stream delivers, in window order and
  // local-speaker order, until the stream closes. Throws the stream's error,
  // dispatch::CancellationError once `stop` is requested,
  // OfflineDiarizationError and the models' and source's errors; nothing
  // is returned then.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                dispatch::Channel<SegmentationChunk>& segmentationStream,
                                                std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation, std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;

  // The raw embedding (no PLDA) of [startSeconds, endSeconds), at most one
  // window long, placed at the start of a window. Throws processingFailed
  // for an empty span, the source's and models' errors.
  std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

  const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
  const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
  int64_t audioSampleCount() const { return audioSampleCount_; }
  int64_t weightFrameCount() const { return weightFrameCount_; }

  // How the input shapes are read from a model's multi-array constraint.
  static int64_t resolveElementCount(const coreml::MLMultiArrayConstraint* constraint, int64_t fallback);
  static int64_t dimensionHint(const coreml::MLMultiArrayConstraint* constraint);
  static std::vector<int64_t> sanitizedShape(const coreml::MLMultiArrayConstraint* constraint,
                                             const std::vector<int64_t>& fallback);
  static std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback);

 private:
  struct Run;
  struct ChunkInfo;

  std::shared_ptr<coreml::MLMultiArray> prepareFbankInput(const float* samples, int64_t length) const;
  std::shared_ptr<coreml::MLMultiArray> prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays) const;
  std::shared_ptr<coreml::MLMultiArray> runFbankModel(const std::shared_ptr<coreml::MLMultiArray>& audioArray) const;
  std::vector<float> runEmbeddingModel(const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
                                       const std::shared_ptr<coreml::MLMultiArray>& weightsArray) const;
  void performEmbeddingWarmup() const;
  void takeChunk(Run& run, const SegmentationChunk& chunk) const;
  void runPendingFbank(Run& run) const;
  void processChunk(Run& run, const ChunkInfo& info, const std::shared_ptr<coreml::MLMultiArray>& fbank) const;
  void processSpeaker(Run& run, const ChunkInfo& info, const std::shared_ptr<coreml::MLMultiArray>& fbank,
                      int64_t speaker, const std::vector<bool>& overlapped, float minimumFrames) const;
  void flushPLDA(Run& run) const;
  void report(const Run& run) const;

  std::shared_ptr<const coreml::MLModel> fbankModel_;
  std::shared_ptr<const coreml::MLModel> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineEmbedding"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::vector<int64_t> fbankInputShape_;
  std::vector<int64_t> weightInputShape_;
  int64_t audioSampleCount_ = 1;
  int64_t weightFrameCount_ = 589;
  int64_t modelBatchLimit_ = 32;
  int64_t windowSamples_ = 0;
};

}  // namespace aurelo
