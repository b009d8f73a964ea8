#pragma once
// AsrManager: the batch front door of the Parakeet TDT recogniser. It holds
// one installed model bundle, the token vocabulary, an audio converter and a
// progress emitter, and turns an audio file, a PCM buffer or samples at
// `config.sampleRate` into an ASRResult.
//
// Audio of up to 240000 samples (15 s at 16 kHz) is recognised in one window
// (transcribeWithState, executeMLInferenceWithTimings). Longer audio goes to
// ChunkProcessor (chunk_recogniser.cpp), which decodes overlapping chunks on
// `config.parallelChunkConcurrency` workers sharing the models; files above
// `config.streamingThreshold` are read through a disk-backed sample source
// first and always go through the chunking. A path is opened once, for its
// length and its samples both, so that a FIFO or a pipe (which AudioFile
// holds in memory, up to its bound) can be transcribed too.
//
// An actor: every public operation may be called from any thread. Its lock
// guards only the installed models and vocabulary and is never held across
// a model call; a transcription works on the models installed when it
// started. The caller's decoder state belongs to one transcription at a time.
// Cancellation is the stop token: it is checked before each model stage and
// each decoding step and throws dispatch::CancellationError.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "audio/pcm_buffer.h"
#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/parakeet/tdt_decoder_state.h"
#include "aurelo/asr/parakeet/token_deduplication.h"
#include "aurelo/audio/audio_converter.h"
#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/shared/language.h"
#include "aurelo/shared/progress_emitter.h"
#include "coreml/ml_feature.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class AsrManager {
 public:
  static constexpr int kWindowSamples = 240000;
  static constexpr int kSamplesPerFrame = 1280;

  // A bundle given here is installed at once, as loadModels does (unlogged).
  explicit AsrManager(ASRConfig config = ASRConfig::defaults(),
                      std::optional<AsrModels> models = std::nullopt);
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  // 1 for a tdtCtc110m bundle, else 2: the layers of the callers' decoder states.
  int decoderLayerCount() const;
  const coreml::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
  // The current progress stream, or a new session's stream (which starts with 0.0).
  std::shared_ptr<ProgressEmitter::Stream> transcriptionProgressStream();
  bool isAvailable() const;
  const ASRConfig& config() const { return config_; }

  void loadModels(AsrModels models);
  // The preprocessor's input: "audio_signal" [1, n] (from the shared array
  // cache; the caller hands it back) and "audio_length" [1].
  std::shared_ptr<coreml::MLDictionaryFeatureProvider> preparePreprocessorInput(
      const std::vector<float>& samples, std::optional<int> actualLength) const;
  // Empties the shared array cache; models, vocabulary and states stay.
  void reset();
  // Removes the bundle and its models and empties the array cache; the vocabulary stays.
  void cleanup();

  ASRResult transcribe(const audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  // Never reads or changes the caller's decoder state.
  ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt,
                                 std::stop_token stop = {});
  ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});

  // Vocabulary texts of the ids joined, "▁" as spaces, trimmed of horizontal white space.
  std::string convertTokensToText(const std::vector<int>& tokenIds) const;
  // `current` without the ids it repeats from `previous` at a window seam
  // (token_deduplication.cpp), bounded by the TDT configuration's
  // boundarySearchFrames.
  DeduplicatedTokens removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                  const std::vector<int>& current,
                                                  size_t maxOverlap) const;

  // --- The single-window pipeline (asr_pipeline.cpp).

  ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                std::optional<Language> language, std::stop_token stop = {});

  struct InferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
  };
  InferenceResult executeMLInferenceWithTimings(
      const std::vector<float>& paddedAudio, std::optional<int> originalLength,
      std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
      int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
      std::optional<Language> language, std::optional<int> emitTokensAfterGlobalFrame,
      std::optional<int> initialTimeIndexOverride, std::stop_token stop = {});

  struct AlignedAudio {
    std::vector<float> samples;
    int frameAlignedLength = 0;
  };
  static AlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const;
  // Reads TDT_EMISSION_DELAY_FRAMES (frames, default 1) at every call.
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                              const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;

 private:
  // What one transcription works on, taken under the lock when it starts.
  struct Installed {
    std::shared_ptr<coreml::MLModel> preprocessor, encoder, decoder, joint;
    std::shared_ptr<const AsrModels> bundle;
    std::shared_ptr<const Vocabulary> vocabulary = std::make_shared<const Vocabulary>();
  };
  Installed installed() const;
  void install(AsrModels models);

  // Audio past one window, and every disk-backed file: chunks with decoder
  // states of their own (chunk_recogniser.cpp).
  ASRResult transcribeChunked(const AudioSampleSource& source,
                              std::chrono::steady_clock::time_point startTime,
                              std::optional<Language> language, std::stop_token stop);
  std::shared_ptr<coreml::MLFeatureProvider> prepareEncoderInput(
      const coreml::MLModel& encoder, const coreml::MLFeatureProvider& preprocessorOutput,
      const coreml::MLFeatureProvider& originalInput) const;
  TdtHypothesis decode(const Installed& models, std::shared_ptr<coreml::MLMultiArray> encoderOutput,
                       int encoderSequenceLength, int frames, TdtDecoderState& decoderState,
                       int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                       std::optional<Language> language,
                       std::optional<int> emitTokensAfterGlobalFrame,
                       std::optional<int> initialTimeIndexOverride, std::stop_token stop) const;
  // Runs `work` inside a progress session when the audio is longer than one window.
  template <typename Work>
  ASRResult withProgressSession(std::ptrdiff_t sampleCount, Work&& work);
  // transcribeDiskBacked of a file transcribe(url) has open already.
  ASRResult transcribeDiskBacked(audio::AudioFile file, std::optional<Language> language, std::stop_token stop);
  template <typename MakeSource>
  ASRResult transcribeDiskBacked(const MakeSource& makeSource, std::optional<Language> language,
                                 std::stop_token stop);
  int minimumSamples() const;

  const AppLogger logger_{"ASR"};
  const ASRConfig config_;
  const AudioConverter audioConverter_;
  const coreml::MLPredictionOptions predictionOptions_;
  ProgressEmitter progressEmitter_;

  mutable std::mutex mu_;
  Installed installed_ GUARDED_BY(mu_);
};

}  // namespace aurelo
