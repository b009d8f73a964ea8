#pragma once
// The inside of StreamingNemotronMultilingualAsrManager, shared by the files
// that implement it: the stream operations, the chunk pipeline and its
// decoders, and the loaders.
//
// Locking: opMutex is held for the whole length of every operation (model
// calls included); stateMutex guards what the getters and appendAudio touch
// and is only ever held briefly (order: opMutex, then stateMutex). Fields
// marked "both" are written with both held, so either suffices to read them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "coreml/ml_state.h"

namespace aurelo {

struct StreamingNemotronMultilingualAsrManager::Impl {
  using MultiArray = std::shared_ptr<coreml::MLMultiArray>;
  using Model = std::shared_ptr<coreml::MLModel>;
  using Options = std::optional<coreml::MLPredictionOptions>;

  // A decoding step's answer: the token and the prediction network's
  // candidate state.
  struct StepResult {
    int64_t token = 0;
    MultiArray h, c;
  };
  // The decoding state of one chunk, written back only at its end.
  struct ChunkState {
    MultiArray h, c;
    int32_t token = 0;
    std::vector<int64_t> newTokens;
  };
  // What a failed chunk must put back.
  struct Snapshot {
    MultiArray cacheChannel, cacheTime, cacheLen, melCache, prefetchedEncoded, prefetchedEncoderProj;
    size_t tokenCount = 0, timingCount = 0;
    std::optional<std::string> firstDetectedLanguage;
  };
  // The next chunk's front end and encoder step, computed beside decoding.
  struct Prefetch {
    MultiArray encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
  };

  explicit Impl(coreml::MLModelConfiguration configuration);

  const AppLogger logger{"NemotronMultilingualStreaming"};
  const AudioConverter audioConverter;

  std::mutex opMutex;
  mutable std::mutex stateMutex;

  // ---- opMutex ----
  coreml::MLModelConfiguration mlConfiguration;
  std::optional<NemotronMelExtractor> melExtractor, prefetchMelExtractor;
  Model encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj, jointNoEncProjBatched;
  int64_t jointNoEncProjBatchedK = 8;
  MultiArray cacheChannel, cacheTime, cacheLen, melCache, prefetchedEncoded, prefetchedEncoderProj, hState, cState;
  std::shared_ptr<coreml::MLState> encoderState;
  int32_t lastToken = 0;
  Options encoderOptions, decoderOptions, jointOptions, decoderJointOptions, decoderJointArgmaxOptions,
      decoderJointNoEncProjOptions, jointNoEncProjBatchedOptions;
  MultiArray encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf, encProjBatchReusable;
  int64_t absoluteFrameBase = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;
  std::optional<std::string> currentLanguageCode;
  bool needsReset = false;  // a failed chunk advanced the stateful encoder

  // ---- both ----
  NemotronMultilingualStreamingConfig config;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;

  // ---- stateMutex ----
  std::vector<float> audioBuffer;
  int64_t audioBufferOffset = 0;
  std::vector<int64_t> accumulatedTokenIds;
  std::vector<TokenTiming> accumulatedTokenTimings, lastFinishTokenTimings;
  std::optional<std::string> firstDetectedLanguage, lastFinishDetectedLanguage;
  int64_t lastFinishTokenCount = 0, lastFinishProcessedChunks = 0;
  int32_t currentPromptId = 0;
  bool useForcedPrefix = false, appendTerminalPunctuation = false;
  PartialCallback partialCallback;
  Statistics stats;

  // ---- operations (opMutex held) ----
  bool hasDecodePath() const;
  void requireLoaded() const;  // notInitialized without the front end, encoder or a decoding path
  void requireStreamUsable() const;
  void resetStatesLocked();
  void resetLocked();
  void applyForcedPrefixIfNeeded();
  void applyForcedPrefixLogged();
  void decodeBufferedChunks();
  std::string finishLocked();
  void setConfig(NemotronMultilingualStreamingConfig value);
  void setTokenizer(std::shared_ptr<const NemotronMultilingualTokenizer> value);

  // Chunk pipeline and decoders.
  void processChunk(std::span<const float> chunk, std::optional<std::vector<float>> next);
  Snapshot snapshot() const;
  void restore(const Snapshot& snapshot);
  void greedyDecode(const coreml::MLMultiArray& encoded, const MultiArray& encoderProj, int64_t frames,
                    ChunkState& state);
  void speculativeDecode(const coreml::MLMultiArray& encoded, const coreml::MLMultiArray& encoderProj,
                         int64_t frames, ChunkState& state);
  StepResult decodeStep(bool drain, const ChunkState& state, const MultiArray& encoderStep,
                        const MultiArray& projStep, bool reuseTokens);
  void emit(int64_t token, int64_t frame, StepResult&& step, ChunkState& state);
  MultiArray encoderStepOf(const coreml::MLMultiArray& encoded, int64_t frame);
  MultiArray projStepOf(const coreml::MLMultiArray& encoderProj, int64_t frame);
  std::pair<MultiArray, MultiArray> tokenInputs(int32_t token, bool reuse);

  // Loading.
  void clearModels();
  void makeStreamResources();  // options and step buffers
  void warmupModels();
  void loadFolder(const std::filesystem::path& folder);
  void adopt(const SharedNemotronMultilingualModels& shared);
};

// K from the batched joint's "encoder_proj" input [1, K, 640], when it says.
std::optional<int64_t> speculativeWindowOf(const coreml::MLModel& jointBatched);
// Refuses metadata no model can have (a chunk of no samples, windows that do
// not fit, ids outside 32 bits) with ASRError.processingFailed naming the key.
void validateMultilingualConfig(const NemotronMultilingualStreamingConfig& config);
// Whether the environment variable allows the speculative route: anything
// but 0, false or no (any case).
bool smartSpeculativeAllowed(const char* value);

}  // namespace aurelo
