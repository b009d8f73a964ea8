#pragma once
// StreamingUnifiedAsrManager: live transcription with the Parakeet Unified
// 0.6B models and a streaming encoder built for one geometry of left
// context, chunk and right context (UnifiedConfig). UnifiedStreamingWindower
// plans each window; the window is encoded whole, but only the frames no
// earlier window decoded and whose right context lies inside it are decoded
// (the final window decodes all that remain), by a decoder whose state runs
// on from window to window. Each encoder frame is decoded exactly once, so
// the transcript only grows: text once emitted is never revised.
//
//   StreamingUnifiedAsrManager live(std::nullopt, config, UnifiedEncoderPrecision::int8);
//   live.loadModels();
//   live.appendAudio(buffer);  live.processBufferedAudio();
//   std::string text = live.finish();
//
// Model folder ("parakeet-unified-en-0.6b"): the streaming encoder of the
// geometry, "parakeet_unified_encoder_streaming_<left>_<chunk>_<right>"
// plus "_int8" for 8-bit weights, ".mlmodelc"; the prediction network, the
// single-step joint, "vocab.json".
//
// Threads: an actor. Loading, processing, finish, reset and cleanup hold
// the recogniser for their whole length; appending, the getters and the
// consume operations take only a short state lock. The partial callback
// runs synchronously on the processing thread, with the trimmed whole
// transcript; it may call the getters but not the other operations.
//
// Throws ASRError::notInitialized without models, ASRError::processingFailed
// for missing encoder outputs or a window no longer buffered, the model
// layer's, front end's and decoder's errors unchanged, AudioConverterError
// for a buffer that cannot be converted and the hub's errors when loading.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/streaming/streaming_asr_manager.h"
#include "aurelo/asr/unified/unified_model_set.h"
#include "aurelo/asr/unified/unified_streaming_windower.h"
#include "aurelo/audio/audio_converter.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class StreamingUnifiedAsrManager final : public StreamingAsrManager {
 public:
  // Loads nothing. Absent configuration: CPU and Neural Engine with
  // low-precision accumulation allowed.
  StreamingUnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                             UnifiedEncoderPrecision encoderPrecision);
  StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
  StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

  // "Parakeet Unified 0.6B (<latency>ms)".
  std::string displayName() const override;
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  coreml::MLModelConfiguration mlConfiguration() const;

  void loadModels() override;
  // The folder below `to` (default: the engine's models directory),
  // downloaded first when a required file is missing. A given
  // configuration replaces the recogniser's.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<coreml::MLModelConfiguration>& configuration,
                  const ProgressHandler& progressHandler);
  void loadModels(const std::filesystem::path& from);

  void appendAudio(const audio::PCMBuffer& buffer) override;
  // Decodes every window the buffered audio allows.
  void processBufferedAudio() override;
  // Decodes what is left, the held-back right context included, and returns
  // the transcript. The stream then stays finished: a second finish() gives
  // the same text, and audio appended later waits for reset().
  std::string finish() override;
  void reset() override;
  void cleanup() override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  std::string getPartialTranscript() override;

  // The timings of the tokens emitted since the last call (or reset).
  std::vector<TokenTiming> consumeTokenTimings();
  std::vector<WordTiming> consumeWordTimings();

 private:
  void loadFolder(const std::filesystem::path& folder, ModelOwnFiles& ownFiles) REQUIRES(opMutex_);
  void processWindows(bool isFinal) REQUIRES(opMutex_);
  void processWindow(const UnifiedStreamingWindower::Plan& plan) REQUIRES(opMutex_);
  void recordEmissions(const std::vector<UnifiedRnntDecoder::Emission>& emissions) REQUIRES(opMutex_);
  void trimSamples() REQUIRES(opMutex_);
  void resetLocked() REQUIRES(opMutex_);

  const AppLogger logger_{"UnifiedStreaming"};
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const AudioConverter audioConverter_;

  mutable std::mutex opMutex_;  // lock order: opMutex_, then stateMutex_
  coreml::MLModelConfiguration mlConfiguration_ GUARDED_BY(opMutex_);
  UnifiedModelSet models_ GUARDED_BY(opMutex_);
  UnifiedStreamingWindower windower_ GUARDED_BY(opMutex_);
  std::vector<int64_t> accumulatedTokenIds_ GUARDED_BY(opMutex_);
  int64_t processedChunks_ GUARDED_BY(opMutex_) = 0;

  mutable std::mutex stateMutex_;
  std::vector<float> samples_ GUARDED_BY(stateMutex_);
  int64_t samplesGlobalStart_ GUARDED_BY(stateMutex_) = 0;
  std::string transcriptCache_ GUARDED_BY(stateMutex_);  // untrimmed
  std::vector<TokenTiming> pendingTokenTimings_ GUARDED_BY(stateMutex_);
  PartialTranscriptCallback partialCallback_ GUARDED_BY(stateMutex_);
};

}  // namespace aurelo
