#pragma once
// PocketTtsSynthesizer: the stateless text preparation of PocketTTS. Cuts
// long text into chunks that fit a token budget (sentence ends first, then
// clause marks, then word gaps), cleans each chunk up before generation,
// turns tokens into embedding rows and builds the small tensors that start
// a generation step.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "aurelo/tts/pocket/pocket_tts_constants.h"
#include "aurelo/tts/pocket/pocket_tts_constants_bundle.h"
#include "aurelo/tts/pocket/sentence_piece_tokenizer.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

struct PocketTtsSynthesizer {
  struct TextChunk {
    std::string text;
    bool isMidSentence = false;  // continues a sentence an earlier chunk began

    bool operator==(const TextChunk&) const = default;
  };

  struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;
  };

  // Never empty.
  static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                      int maxTokens, PocketTtsLanguage language);
  static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
  // Never empty.
  static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                         const SentencePieceTokenizer& tokenizer, int maxTokens);
  static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
  static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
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
};

}  // namespace aurelo
