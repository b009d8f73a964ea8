#pragma once
// UnifiedAsrManager: whole recordings transcribed with the Parakeet Unified
// 0.6B models in their offline form. Audio is cut into 15 s windows that
// overlap by 2 s (UnifiedBatchLayout); each window is encoded at full
// context and decoded from a fresh decoder state, and the windows' tokens,
// timed in global encoder frames, are joined at their overlaps by the
// engine's chunk merge. The result is plain text.
//
//   UnifiedAsrManager unified(std::nullopt, config, UnifiedEncoderPrecision::int8);
//   unified.loadModels();                    // fetched when missing
//   std::string text = unified.transcribe(samples);
//
// As a streaming recogniser it is a batch one: appended audio is only
// buffered and finish() transcribes all of it.
//
// Model folder ("parakeet-unified-en-0.6b" below the models directory):
// the offline encoder of the precision ("parakeet_unified_encoder_int8" or
// "parakeet_unified_encoder", ".mlmodelc"), the prediction network, the
// single-step joint, "vocab.json" and "metadata.json".
//
// Threads: an actor. Loading, transcription, finish, reset and cleanup hold
// the recogniser for their whole length (model calls included); appending
// and the getters take only a short state lock. The partial callback runs
// synchronously inside finish() on the caller's thread; it may call the
// getters but not the other operations.
//
// Throws ASRError::notInitialized without models, ASRError::processingFailed
// for missing encoder outputs, the model layer's, the front end's and the
// decoder's errors unchanged, AudioConverterError for a buffer that cannot
// be converted and the hub's errors when loading.

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelo/asr/parakeet/chunk_merging.h"
#include "aurelo/asr/streaming/streaming_asr_manager.h"
#include "aurelo/asr/unified/unified_batch_layout.h"
#include "aurelo/asr/unified/unified_model_set.h"
#include "aurelo/audio/audio_converter.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class UnifiedAsrManager final : public StreamingAsrManager {
 public:
  // Loads nothing. Absent configuration: CPU and Neural Engine with
  // low-precision accumulation allowed.
  UnifiedAsrManager(std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                    UnifiedEncoderPrecision encoderPrecision);
  UnifiedAsrManager(const UnifiedAsrManager&) = delete;
  UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

  std::string displayName() const override { return "Parakeet Unified 0.6B (offline 15s batch)"; }
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  coreml::MLModelConfiguration mlConfiguration() const;
  const UnifiedBatchLayout& layout() const { return layout_; }

  void loadModels() override;
  // The folder below `to` (default: the engine's models directory),
  // downloaded first when a required file is missing. A given
  // configuration replaces the recogniser's, even when the load fails.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<coreml::MLModelConfiguration>& configuration,
                  const ProgressHandler& progressHandler);
  // Loads one folder as it is; never downloads.
  void loadModels(const std::filesystem::path& from);

  // Text of 16 kHz mono samples; "" for none.
  std::string transcribe(std::span<const float> samples);
  // Any PCM format, converted first; the streaming buffer is not touched.
  std::string transcribe(const audio::PCMBuffer& buffer);

  void appendAudio(const audio::PCMBuffer& buffer) override;
  // Nothing is decoded before finish().
  void processBufferedAudio() override {}
  // Transcribes the buffered audio, empties the buffer and reports the text.
  // A failure leaves buffer, transcript and callback untouched.
  std::string finish() override;
  void reset() override;
  void cleanup() override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  // The text of the last finish(); "" before one.
  std::string getPartialTranscript() override;

 private:
  std::string transcribeLocked(std::span<const float> samples) REQUIRES(opMutex_);
  TokenList transcribeWindow(std::span<const float> samples, int64_t chunkStart, int64_t chunkEnd)
      REQUIRES(opMutex_);
  void loadFolder(const std::filesystem::path& folder, ModelOwnFiles& ownFiles) REQUIRES(opMutex_);

  const AppLogger logger_{"UnifiedOffline"};
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const UnifiedBatchLayout layout_;
  const AudioConverter audioConverter_;

  mutable std::mutex opMutex_;  // lock order: opMutex_, then stateMutex_
  coreml::MLModelConfiguration mlConfiguration_ GUARDED_BY(opMutex_);
  UnifiedModelSet models_ GUARDED_BY(opMutex_);

  mutable std::mutex stateMutex_;
  std::vector<float> bufferedSamples_ GUARDED_BY(stateMutex_);
  std::string lastTranscript_ GUARDED_BY(stateMutex_);
  PartialTranscriptCallback partialCallback_ GUARDED_BY(stateMutex_);
};

}  // namespace aurelo
