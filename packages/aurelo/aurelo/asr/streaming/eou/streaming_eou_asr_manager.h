#pragma once
// StreamingEouAsrManager: live recognition with the Parakeet 120M
// end-of-utterance model, which also tells when the speaker has finished.
// Audio is cut into fixed, overlapping chunks (StreamingChunkSize); each
// goes through the log-mel front end, the cache-aware streaming encoder and
// the greedy RNN-T decoder, whose vocabulary holds an end-of-utterance
// token. The end of an utterance is confirmed once the model has kept
// predicting it, without new words, for the debounce time.
//
//   StreamingEouAsrManager eou(std::nullopt, StreamingChunkSize::ms320);
//   eou.loadModels();                       // fetched when missing
//   eou.setEouCallback([](const std::string& text) { ... });
//   eou.process(buffer);                    // any PCM format
//   std::string text = eou.finish();
//
// Model folder (one per chunk size, "parakeet-eou-streaming/<size>" below
// the base directory): "streaming_encoder.mlmodelc", "decoder.mlmodelc",
// "joint_decision.mlmodelc", "vocab.json", and optionally
// "decoder_joint_decision_fused.mlmodelc", used only when the environment
// has AURELO_EOU_FUSED=1.
//
// Threads: an actor (ChunkedStreamingAsrManager's locks). Loading,
// processing, finish, reset and cleanup are serialised for their whole
// length, model calls included (opMutex_), so a concurrent call can never
// decode a chunk twice, drop the wrong samples or interleave cache updates.
// appendAudio and the getters take only the short state lock and never wait
// for a chunk. Handlers run synchronously on the
// calling thread while the call that produced the text holds the
// recogniser; they may read it (the getters) but must not process, finish,
// reset or clean it up.
//
// Throws ASRError::notInitialized when a chunk is decoded without models,
// the model layer's and the decoder's errors unchanged, AudioConverterError
// for a buffer that cannot be converted, and the hub's errors when loading.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelo/asr/streaming/chunked_streaming_asr_manager.h"
#include "aurelo/asr/streaming/eou/rnnt_decoder.h"
#include "aurelo/asr/streaming/eou/streaming_chunk_size.h"
#include "aurelo/asr/streaming/tokenizer.h"
#include "aurelo/audio/audio_mel_spectrogram.h"
#include "aurelo/download/download_progress.h"
#include "aurelo/download/model_own_files.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_model.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class StreamingEouAsrManager final : public ChunkedStreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
 public:
  using Callback = std::function<void(const std::string&)>;

  // Loads nothing. Absent configuration: the default one.
  explicit StreamingEouAsrManager(std::optional<coreml::MLModelConfiguration> configuration = std::nullopt,
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                  int64_t eouDebounceMs = 1280, bool debugFeatures = false);
  StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
  StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

  // "Parakeet EOU 120M (<chunk length>ms)": 160, 630 or 1280.
  std::string displayName() const override;
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool debugFeatures() const { return debugFeatures_; }
  coreml::MLModelConfiguration configuration() const;
  bool eouDetected() const;
  int64_t eouDebounceMs() const;
  void setEouDebounceMs(int64_t milliseconds);
  // Whether the loaded decoder runs the fused model.
  bool usesFusedDecoder() const;

  // The model folder below `to` (default: the engine's models directory
  // followed by "parakeet-eou-streaming"), downloaded first when a required
  // file is missing; a failed load is repaired by ModelFolderRepair's rule,
  // a damaged vocabulary counting as the model's fault (ModelOwnFiles).
  // A given configuration replaces the recogniser's.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<coreml::MLModelConfiguration>& configuration,
                  const ProgressHandler& progressHandler);
  void loadModels() override;
  // Loads one model folder as it is; never downloads. Models loaded before
  // a failure stay assigned, and no decoder is built.
  void loadModels(const std::filesystem::path& from);

  // Appends, then decodes every complete chunk. Always returns "": text
  // comes through the handlers, getPartialTranscript() and finish().
  std::string process(const audio::PCMBuffer& audioBuffer);
  // Decodes every complete chunk buffered. A failing chunk stays at the
  // front of the buffer and its error is thrown.
  void processBufferedAudio() override;
  // Buffers ⌊seconds × 16000⌋ zeros; ASRError::processingFailed for a
  // negative or non-finite duration or one over an hour.
  void injectSilence(double seconds);
  // Decodes everything buffered (the last, partial stretch padded with
  // zeros) and returns the text since the last finish() or reset(). The
  // stream goes on after it: caches, decoder state and clocks stay.
  std::string finish() override;
  void reset() override;
  void cleanup() override;

  void setPartialCallback(Callback callback);
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  void setEouCallback(Callback callback);
  std::string getPartialTranscript() override;
  std::vector<int64_t> getTokenTimestampsMs() override;
  std::vector<std::string> getRawTokenStrings() override;
  std::vector<int64_t> getEouTimestampsMs() override;

  // Writes {"count", "mel_features"} of every chunk's features (kept only
  // with debugFeatures) as pretty JSON.
  void saveDebugFeatures(const std::filesystem::path& to);

 private:
  struct Handlers {
    Callback partial;
    Callback eou;
  };

  void loadFolder(const std::filesystem::path& folder, ModelOwnFiles& ownFiles) REQUIRES(opMutex_);
  void resetCaches() REQUIRES(opMutex_);
  void resetLocked() REQUIRES(opMutex_);
  void decodeTail() REQUIRES(opMutex_);
  // The per-chunk pipeline: features, encoder, decoding, bookkeeping,
  // handlers and the end-of-utterance debounce.
  void decodeChunk(std::span<const float> chunk) override REQUIRES(opMutex_);
  DecodeResult runModels(std::span<const float> chunk) REQUIRES(opMutex_);
  // Records one decoded chunk; returns the handlers to call and their text.
  std::pair<Handlers, std::string> recordChunk(const DecodeResult& result) REQUIRES(opMutex_);
  std::string textLocked() const REQUIRES(stateMutex_);

  const AppLogger logger_{"StreamingEOU"};
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;

  // Everything below is touched only with opMutex_ held, except where a
  // field says it is guarded by stateMutex_.
  coreml::MLModelConfiguration configuration_ GUARDED_BY(opMutex_);
  AudioMelSpectrogram melProcessor_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLModel> streamingEncoder_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLModel> decoder_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLModel> joint_ GUARDED_BY(opMutex_);
  std::unique_ptr<RnntDecoder> rnntDecoder_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> preCache_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> cacheLastChannel_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> cacheLastTime_ GUARDED_BY(opMutex_);
  std::shared_ptr<coreml::MLMultiArray> cacheLastChannelLen_ GUARDED_BY(opMutex_);
  std::optional<int64_t> eouFirstDetectedAt_ GUARDED_BY(opMutex_);
  int64_t totalSamplesProcessed_ GUARDED_BY(opMutex_) = 0;
  int64_t processedChunks_ GUARDED_BY(opMutex_) = 0;

  std::shared_ptr<const Tokenizer> tokenizer_ GUARDED_BY(stateMutex_);
  std::vector<int> accumulatedTokenIds_ GUARDED_BY(stateMutex_);
  std::vector<int64_t> accumulatedTokenTimestampsMs_ GUARDED_BY(stateMutex_);
  std::vector<std::string> accumulatedRawTokenStrings_ GUARDED_BY(stateMutex_);
  std::vector<int64_t> accumulatedEouTimestampsMs_ GUARDED_BY(stateMutex_);
  std::vector<float> debugFeatureBuffer_ GUARDED_BY(stateMutex_);
  bool eouDetected_ GUARDED_BY(stateMutex_) = false;
  bool fusedDecoder_ GUARDED_BY(stateMutex_) = false;
  int64_t eouDebounceMs_ GUARDED_BY(stateMutex_);
  Handlers handlers_ GUARDED_BY(stateMutex_);
};

}  // namespace aurelo
