#pragma once
// VadManager: the speech engine's voice activity detector. Runs the Silero
// voice activity model over 16 kHz mono audio, 4096 samples (256 ms) at a
// time, one speech probability per chunk; builds speech segments and
// streaming speech start and end events on those probabilities.
//
// The model is recurrent, but its state travels in the callers' VadState
// and VadStreamState values, never in the manager, so one manager serves any
// number of independent streams.
//
// An actor: any thread may call. The model is fixed at creation; the pooled
// model input arrays are filled and read under runMutex_, held for one
// chunk's short model run and nothing longer.
//
// Throws VadError (loading and inference), the model store's errors when
// loading, and AudioConverterError or the audio reader's errors unchanged
// when a file or buffer is converted.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/pcm_buffer.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/audio/audio_converter.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/shared/ane_memory_optimizer.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/vad/vad_error.h"
#include "aurelo/vad/vad_segmentation_config.h"
#include "aurelo/vad/vad_stream.h"
#include "aurelo/vad/vad_types.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class VadManager {
 public:
  static constexpr int64_t chunkSize = 4096;
  static constexpr int sampleRate = 16000;

  // A sample range [start, end) of the range detection.
  using SampleRange = std::pair<int64_t, int64_t>;

  // Loads the model from "<modelDirectory>/Models" (default: the user's
  // application-support folder followed by "Aurelo"), downloading it when
  // needed; a failed load is repaired by ModelFolderRepair's rule. `store`
  // is where models come from (null: the model hub) and must outlive the
  // call.
  explicit VadManager(VadConfig config, const ProgressHandler& progressHandler = {},
                      AsrModelStore* store = nullptr);
  VadManager(VadConfig config, const std::optional<std::filesystem::path>& modelDirectory,
             const ProgressHandler& progressHandler = {}, AsrModelStore* store = nullptr);
  // Takes an already loaded model; never downloads.
  VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel);

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }
  bool isAvailable() const { return vadModel_ != nullptr; }

  // One chunk: a longer chunk keeps its first 4096 samples, a shorter one is
  // extended with its last sample (zeros when empty). Absent state: initial.
  // A chunk holding samples that are not finite or beyond
  // kMaxSampleMagnitude, or a state holding values that are not finite, is
  // refused before the model runs, and a model answer outside [0, 1] or with
  // a state that is not finite is refused too (VadError::modelProcessingFailed),
  // so every result can be fed to the next chunk.
  VadResult processChunk(std::span<const float> chunk,
                         const std::optional<VadState>& inputState = std::nullopt);

  // One result per 4096-sample chunk in order, the state carried from chunk
  // to chunk; the first failure ends the batch and is thrown.
  std::vector<VadResult> process(const std::filesystem::path& url);
  std::vector<VadResult> process(const audio::PCMBuffer& buffer);
  std::vector<VadResult> process(std::span<const float> samples);

  // Speech segments of 16 kHz mono samples.
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                        const VadSegmentationConfig& config = {});
  // Speech segments from per-chunk results of audio `totalSamples` long.
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                        const VadSegmentationConfig& config = {}) const;
  // The samples of each segment, in segment order.
  std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                     const VadSegmentationConfig& config = {});

  // The speech ranges of chunk probabilities (chunk i begins at i * 4096),
  // padded and clamped to [0, audioLengthSamples].
  static std::vector<SampleRange> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                           int64_t audioLengthSamples, float threshold,
                                                           const VadSegmentationConfig& config);

  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  // One live chunk: its probability and, when speech starts or ends, the
  // event. Failures are those of processChunk; `state` is not changed.
  // `timeResolution`: decimals of the event time when `returnSeconds`, 0 to
  // 15 (others throw VadError::modelProcessingFailed before any work).
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config = {},
                                        bool returnSeconds = false, int timeResolution = 1);

 private:
  struct ModelOutput {
    float probability = 0;
    std::array<float, VadState::stateSize> hiddenState{};
    std::array<float, VadState::stateSize> cellState{};
  };

  // The speech ranges of per-chunk results, clamped to [0, totalSamples].
  std::vector<SampleRange> speechRanges(const std::vector<VadResult>& results, int64_t totalSamples,
                                        const VadSegmentationConfig& config) const;
  void loadModel(const std::optional<std::filesystem::path>& baseDirectory,
                 const ProgressHandler& progressHandler, AsrModelStore& store);
  ModelOutput runModel(std::span<const float> chunk, const VadState& state);
  ModelOutput predict(std::span<const float> chunk, const VadState& state) REQUIRES(runMutex_);

  AppLogger logger_{"VadManager"};
  const VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<coreml::MLModel> vadModel_;  // set at creation only
  std::mutex runMutex_;                        // one model run at a time over the pooled arrays
};

}  // namespace aurelo
