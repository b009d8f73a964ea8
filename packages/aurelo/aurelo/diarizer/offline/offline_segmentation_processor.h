#pragma once
// OfflineSegmentationProcessor: the first stage of the offline diarizer.
// The recording is cut into overlapping windows (10 s every 2 s by
// default, the last ones padded with zeros), the segmentation model runs on
// up to 32 windows per call, and each frame's winning powerset class
// becomes 0/1 activity of up to three local speakers. Each window leaves
// at once through the chunk handler, so embedding extraction can work while
// segmentation goes on; the whole segmentation is returned at the end.
//
// The model takes "audio" [n, 1, window samples] and gives, as "segments",
// "log_probs" or another multi-array output, [n, F, C] (or [F, C] for one
// window) scores of the powerset classes.
//
// One processor must not run two process() calls at once: both would fill
// the same pooled input buffers.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/diarizer/offline/offline_diarizer_config.h"
#include "aurelo/diarizer/offline/offline_stage_records.h"
#include "aurelo/shared/ane_memory_optimizer.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"

namespace aurelo {

enum class SegmentationChunkContinuation { proceed, stop };

// Called once per window in window order, on the thread running process(),
// before the next window is read. After it answers stop it is not called
// again, but segmentation runs to the end.
using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

class OfflineSegmentationProcessor {
 public:
  // The local speakers of each powerset class, classes 0 to 7.
  static const std::vector<std::vector<int>>& powerset();

  OfflineSegmentationProcessor();

  // Throws OfflineDiarizationError (noSpeechDetected for an empty source,
  // processingFailed for a model output it cannot read),
  // dispatch::CancellationError once `stop` is requested, and the source's,
  // buffer pool's and model's errors. Without `keepLogProbs` the returned
  // output leaves logProbs empty (the chunks still carry them): nothing
  // after segmentation reads them, and an hour's worth is tens of megabytes.
  SegmentationOutput process(const AudioSampleSource& audioSource, const coreml::MLModel& segmentationModel,
                             const OfflineDiarizerConfig& config, const SegmentationChunkHandler& chunkHandler = nullptr,
                             std::stop_token stop = {}, bool keepLogProbs = true);

  // "[Profiling] " + text + a line feed, straight to standard error.
  static void emitProfileLog(const std::string& text);

 private:
  struct Run;

  void performWarmup(const coreml::MLModel& model, int64_t windowSamples);
  void readWindowBatch(Run& run, const std::vector<int64_t>& starts, float* batch) const;
  void readOutputs(Run& run, const coreml::MLFeatureProvider& output, const std::vector<int64_t>& starts) const;

  AppLogger logger_{"OfflineSegmentation"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace aurelo
