#pragma once
// SegmentationProcessor: runs the segmentation model on one chunk and turns
// its seven powerset class scores per frame into three on/off local-speaker
// tracks (class: speakers; 0: none, 1: {0}, 2: {1}, 3: {2}, 4: {0, 1},
// 5: {0, 2}, 6: {1, 2}; the highest score wins, the lowest class on ties).
//
// Keeps no per-call state; one instance serves any number of chunks and may
// be shared between threads (the model is the caller's to serialize).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "aurelo/shared/ane_memory_optimizer.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_feature.h"
#include "coreml/ml_model.h"

namespace aurelo {

// [batch][frame][speaker].
using SpeakerActivity = std::vector<std::vector<std::vector<float>>>;

class SegmentationProcessor {
 public:
  static constexpr int64_t windowSamples = 160000;
  static constexpr int powersetClasses = 7;
  static constexpr int localSpeakers = 3;

  struct Segments {
    SpeakerActivity segments;  // one batch entry; 1.0 or 0.0 per speaker
    std::shared_ptr<coreml::MLFeatureProvider> featureProvider;
  };

  SegmentationProcessor();

  // The chunk's first `chunkSize` samples, zero-padded to that length, as
  // the model's "audio" [1, 1, chunkSize]. Throws
  // DiarizerError::memoryAllocationFailed, the model's error unchanged, and
  // DiarizerError::processingFailed when "segments" is missing or is not
  // [1, F, 7].
  Segments getSegments(std::span<const float> audioChunk, const coreml::MLModel& segmentationModel,
                       int64_t chunkSize = windowSamples) const;

  // Class scores [batch][frame][7] to speakers [batch][frame][3].
  static SpeakerActivity powersetConversion(const SpeakerActivity& scores);

 private:
  AppLogger logger_;
  mutable ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace aurelo
