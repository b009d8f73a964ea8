#pragma once
// PocketTtsSynthesizer: the stateless pieces of PocketTTS generation.
//
// Text preparation: cuts long text into chunks that fit a token budget
// (sentence ends first, then clause marks, then word gaps), cleans each
// chunk up before generation, turns tokens into embedding rows and builds
// the small tensors that start a generation step.
//
// The flow language model's key/value cache (KVCacheState): the per-layer
// cache and position tensors travel into every conditioning and flow-LM call
// and come back as its outputs, which replace them. The cache holds 512
// positions; a prefill that would not fit and a step on a full cache are
// refused (processingFailed) instead of writing past it.
//
// The flow decoder (PocketTtsFlowDecoder) turns one transformer output into
// a 32-value latent from seeded noise; the Mimi decoder
// (PocketTtsMimiDecoder) turns a latent into 1920 samples and carries its
// streaming state (MimiState) from frame to frame. The synthesiser takes
// both in, so their operations are the synthesiser's as well.
//
// No operation keeps anything between calls; a KVCacheState, MimiState or
// SeededRNG belongs to one owner, who must not run two calls on it at once.
// Model calls block the caller until the model answers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/shared/app_logger.h"
#include "aurelo/tts/pocket/pocket_tts_constants_bundle.h"
#include "aurelo/tts/pocket/pocket_tts_flow_decoder.h"
#include "aurelo/tts/pocket/pocket_tts_layer_keys.h"
#include "aurelo/tts/pocket/pocket_tts_mimi_decoder.h"
#include "aurelo/tts/pocket/pocket_tts_mimi_keys.h"
#include "aurelo/tts/pocket/pocket_tts_voice_data.h"
#include "aurelo/tts/pocket/seeded_rng.h"
#include "aurelo/tts/pocket/sentence_piece_tokenizer.h"
#include "coreml/ml_model.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

class PocketTtsFrameStream;
class PocketTtsSession;

struct PocketTtsSynthesizer : PocketTtsFlowDecoder, PocketTtsMimiDecoder {
  // The ambient model store, the streamed audio frame and a whole utterance.
  struct Context;
  struct AudioFrame;
  struct SynthesisResult;

  // Synthesis through the model store bound in Context (processingFailed
  // without one); pocket_tts_entry_points.cpp.
  static SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                    PocketTtsLanguage language);
  static SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                    std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                    PocketTtsLanguage language);
  // Returns before any frame is made.
  static PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::string& voice, float temperature,
                                                  std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                                  PocketTtsLanguage language);
  static PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                  float temperature, std::optional<std::uint64_t> seed,
                                                  int maxTokensPerChunk, PocketTtsLanguage language);
  static std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                       std::optional<std::uint64_t> seed, PocketTtsLanguage language);


  struct TextChunk {
    std::string text;
    bool isMidSentence = false;  // continues a sentence an earlier chunk began

    bool operator==(const TextChunk&) const = default;
  };

  struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;
  };

  // The text tokens a chunk can take beside the voice in the key/value
  // cache, and the language its text is spoken in. A word over the budget
  // is a piece of its own, kept whole; only a word whose spoken chunk would
  // take more than this is cut (splitOversizedWord), since kept whole it
  // could not be spoken at all and the whole text would be lost.
  struct VoiceRoom {
    int tokens = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;
  };
  // The room beside a voice whose prefill leaves the cache at `position`:
  // the first step needs a position of its own after the text.
  static VoiceRoom voiceRoom(int64_t position, PocketTtsLanguage language);

  // Never empty. Without a room, a word over the budget is never cut.
  static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                      int maxTokens, PocketTtsLanguage language,
                                                      std::optional<VoiceRoom> room = std::nullopt);
  static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
  // Never empty.
  static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                         const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                         std::optional<VoiceRoom> room = std::nullopt);
  static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
  static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, std::optional<VoiceRoom> room = std::nullopt);
  // `word` cut between user-perceived characters into parts that each fit
  // the budget, in order; a character that alone is over it is a part of
  // its own. Never empty for a word that is not.
  static std::vector<std::string> splitOversizedWord(std::string_view word, const SentencePieceTokenizer& tokenizer,
                                                     int maxTokens);
  static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

  // One copied 1024-value row per id; out-of-range ids are clamped with a warning.
  static std::vector<std::vector<float>> embedTokens(const std::vector<int>& ids,
                                                     const PocketTtsConstantsBundle& constants);
  static int estimateMaxFrames(std::string_view text);

  // Shape [1, 1, 32] Float32 holding the latent.
  static coreml::MLMultiArray createSequenceFromLatent(const std::vector<float>& latent);
  // Shape [1, 1, 32] Float32 of quiet NaN: the missing previous latent of a chunk's first step.
  static coreml::MLMultiArray createNaNSequence();
  // Shape [32] Float32.
  static coreml::MLMultiArray createBosEmbedding(const std::vector<float>& bos);

  // 0 for an empty text, else the number of ids the tokenizer gives.
  static int tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer);

  // Category "PocketTtsSynthesizer".
  static const AppLogger& logger();

  // ---- Key/value cache and conditioning ----

  using Tensor = std::shared_ptr<coreml::MLMultiArray>;
  using Inputs = std::map<std::string, coreml::MLFeatureValue>;

  // Joint layout: caches [2, 1, 512, 16, 64] (keys, then values), no
  // vCaches. Split layout: caches = K, vCaches = V, each [1, 512, 16, 64].
  // positions: [1] each, the filled-slot count. Copying the value shares the
  // tensors; cloneKVCacheState copies them.
  struct KVCacheState {
    std::vector<Tensor> caches;
    std::optional<std::vector<Tensor>> vCaches;
    std::vector<Tensor> positions;
  };

  static KVCacheState emptyKVCacheState(int layers, bool splitKV);
  static KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
  static KVCacheState cloneKVCacheState(const KVCacheState& state);
  // The filled-slot count of layer 0 (0 for a state without layers).
  static int64_t cachePosition(const KVCacheState& state);
  // [1, 1, dim] float32 holding values[offset ..< offset + dim].
  static Tensor createConditioningToken(const std::vector<float>& values, size_t offset, int dim);
  static void addCacheInputs(Inputs& inputs, const KVCacheState& state, int layers);
  static void extractCacheOutputs(const coreml::MLFeatureProvider& output, KVCacheState& state,
                                  const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel);
  // Feeds tokenCount rows of 1024 values in calls of at most 256 rows.
  static void runCondPrefill(const std::vector<float>& flatConditioning, int tokenCount, KVCacheState& state,
                             const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);

  struct FlowLMStepResult {
    Tensor transformerOut;  // as the model returned it
    float eosLogit = 0;
  };
  static FlowLMStepResult runFlowLMStep(const coreml::MLMultiArray& sequence, const coreml::MLMultiArray& bosEmb,
                                        KVCacheState& state, const coreml::MLModel& model,
                                        const PocketTtsLayerKeys& layerKeys);
  // The voice (its snapshot, or the BOS-before-voice row and its prompt
  // rows), then the text rows, into a fresh cache.
  static KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData,
                                     const std::vector<std::vector<float>>& textEmbeddings,
                                     const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                                     const coreml::MLModel& prefillModel,
                                     const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);
  // The cache position that prefillKVCache leaves after the voice of
  // `voiceData`, before any text, found without running a model.
  static int64_t voicePosition(const PocketTtsVoiceData& voiceData);
};

}  // namespace aurelo
