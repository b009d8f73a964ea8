#pragma once
// StreamingNemotronAsrManager: live recognition with the English Nemotron
// 0.6B cache-aware streaming model. Audio is cut into chunks of
// config().chunkSamples(); each is turned into log-mel frames, put behind
// the previous chunk's last mel frames, run through the encoder with its
// caches, and searched greedily (at most 10 symbols per 80 ms encoder
// frame). Token times are seconds since the last reset.
//
//   StreamingNemotronAsrManager nemotron(std::nullopt, NemotronChunkSize::ms560);
//   nemotron.loadModels();        // fetched when missing
//   nemotron.process(buffer);     // any PCM format
//   auto [text, timings] = nemotron.finishWithTokenTimings();
//
// Model folder ("nemotron-streaming/<size>" below the models directory):
// "metadata.json" (optional geometry), "encoder/encoder_int8.mlmodelc",
// "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json", and optionally
// "decoder_joint.mlmodelc", which replaces the two networks when present.
// Loading probes the encoder once and refuses one that answers only zeros.
//
// Threads: an actor (ChunkedStreamingAsrManager's locks). Loading,
// processing, finish, reset and cleanup are serialised for their whole
// length, model calls included (opMutex_), so a concurrent call can never
// decode a chunk twice or interleave cache and state updates. appendAudio
// and the getters take only the short state lock.
// The partial handler runs on the calling thread while the producing call
// holds the recogniser; it may read it but must not process, finish, reset
// or clean it up.
//
// Throws ASRError::notInitialized before any work when models are missing,
// ASRError::processingFailed for a missing model output or a malformed
// "metadata.json", ASRError::encoderInstantiationFailed for an all-zero
// encoder, and the model layer's, converter's and hub's errors unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/streaming/chunked_streaming_asr_manager.h"
#include "aurelo/asr/streaming/nemotron/nemotron_chunk_size.h"
#include "aurelo/asr/streaming/nemotron/nemotron_mel_extractor.h"
#include "aurelo/asr/streaming/nemotron/nemotron_streaming_config.h"
#include "aurelo/asr/streaming/tokenizer.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_own_files.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class StreamingNemotronAsrManager final : public ChunkedStreamingAsrManager {
 public:
  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };

  // Loads nothing. Absent configuration: CPU and Neural Engine with
  // low-precision GPU accumulation allowed. Absent size: the 2240 ms model.
  explicit StreamingNemotronAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                       std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
  StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
  StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

  // "Nemotron 0.6B (<chunk_ms>ms)"; 2240 until a folder's metadata says otherwise.
  std::string displayName() const override;
  NemotronStreamingConfig config() const;
  coreml::MLModelConfiguration mlConfiguration() const;
  void setMlConfiguration(coreml::MLModelConfiguration configuration);
  // Whether the fused decoder-joint model is loaded.
  bool usesFusedDecoderJoint() const;

  // Loads everything from one model folder; never downloads. Models stored
  // before a failing step stay.
  void loadModels(const std::filesystem::path& from);
  // The requested size's folder below `to` (default: the engine's models
  // directory), downloaded first when its encoder is missing; a failed load
  // is repaired by ModelFolderRepair's rule, a damaged metadata or
  // tokenizer file counting as the model's fault (ModelOwnFiles).
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<coreml::MLModelConfiguration>& configuration,
                  const ProgressHandler& progressHandler);
  void loadModels() override;

  // Checks the models, appends, decodes every complete chunk; returns "".
  std::string process(const audio::PCMBuffer& audioBuffer);
  void processBufferedAudio() override;
  // Decodes every buffered sample (the last partial chunk padded with
  // zeros) and returns the utterance's text. The stream goes on: caches,
  // decoder state and the clock stay.
  std::string finish() override;
  FinishResult finishWithTokenTimings();
  // Never throws; a failure to make fresh states is logged.
  void reset() override;
  void cleanup() override;

  void setPartialCallback(PartialTranscriptCallback callback);
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  std::string getPartialTranscript() override;
  std::vector<TokenTiming> getTokenTimings();
  std::vector<TokenTiming> lastFinishTokenTimings();

  // Runs the encoder once on a fixed ramp; true when any output is not
  // zero. Changes nothing.
  bool encoderProducesNonZeroOutput();

 private:
  // What one chunk produced, committed only once the whole chunk decoded.
  struct ChunkTokens {
    std::vector<int> ids;
    std::vector<TokenTiming> timings;
  };
  struct Step {
    std::shared_ptr<coreml::MLMultiArray> logits, hOut, cOut;
  };

  void loadFolder(const std::filesystem::path& folder, ModelOwnFiles& ownFiles) REQUIRES(opMutex_);
  void resetStates() REQUIRES(opMutex_);
  void resetLocked() REQUIRES(opMutex_);
  void requireModels() const REQUIRES(opMutex_);
  void decodeWholeChunks() REQUIRES(opMutex_);
  std::string finishLocked() REQUIRES(opMutex_);
  void decodeChunk(std::span<const float> samples) override REQUIRES(opMutex_);
  // Greedy search of one encoder frame from the current token and states.
  void searchFrame(const std::shared_ptr<coreml::MLMultiArray>& encoderStep, int64_t frame, int32_t& token,
                   std::shared_ptr<coreml::MLMultiArray>& h, std::shared_ptr<coreml::MLMultiArray>& c,
                   ChunkTokens& emitted) const REQUIRES(opMutex_);
  Step step(const std::shared_ptr<coreml::MLMultiArray>& encoderStep, int32_t token,
            const std::shared_ptr<coreml::MLMultiArray>& h, const std::shared_ptr<coreml::MLMultiArray>& c) const
      REQUIRES(opMutex_);
  bool probeLocked() REQUIRES(opMutex_);
  std::string textLocked() const REQUIRES(stateMutex_);

  const AppLogger logger_{"NemotronStreaming"};
  const std::optional<NemotronChunkSize> requestedChunkSize_;

  // Touched only with opMutex_ held, unless marked as guarded by
  // stateMutex_. config_ is written with both held, so either lock
  // suffices to read it.
  NemotronStreamingConfig config_;
  coreml::MLModelConfiguration mlConfiguration_ GUARDED_BY(opMutex_);
  std::optional<NemotronMelExtractor> melExtractor_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLModel> encoder_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLModel> decoder_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLModel> joint_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLModel> decoderJoint_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> cacheChannel_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> cacheTime_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> cacheLen_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> melCache_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> hState_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> cState_ GUARDED_BY(opMutex_);
  int32_t lastToken_ GUARDED_BY(opMutex_) = 1024;
  int64_t absoluteFrameBase_ GUARDED_BY(opMutex_) = 0;
  int64_t processedChunks_ GUARDED_BY(opMutex_) = 0;

  std::shared_ptr<const Tokenizer> tokenizer_ GUARDED_BY(stateMutex_);
  std::vector<int> accumulatedTokenIds_ GUARDED_BY(stateMutex_);
  std::vector<TokenTiming> accumulatedTokenTimings_ GUARDED_BY(stateMutex_);
  std::vector<TokenTiming> lastFinishTokenTimings_ GUARDED_BY(stateMutex_);
  PartialTranscriptCallback partialCallback_ GUARDED_BY(stateMutex_);
  bool fusedDecoderJoint_ GUARDED_BY(stateMutex_) = false;
};

}  // namespace aurelo
