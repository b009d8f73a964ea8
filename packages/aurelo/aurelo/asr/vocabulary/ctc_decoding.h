#pragma once
// Decoders for frame-wise CTC output (a log-probability for every token at
// every frame plus a blank class): greedy decoding, prefix beam search with an
// optional word-level language model, and token ids to text. Pure functions.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aurelo/asr/vocabulary/arpa_language_model.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

using CtcVocabulary = std::unordered_map<int, std::string>;
using CtcFrames = std::vector<std::vector<float>>;

// log(e^a + e^b), exact when either side is -infinity.
float logAddExp(float a, float b);

struct CtcBeam {
  std::vector<int> prefix;  // collapsed token ids so far
  float pBlank = 0;         // paths of this prefix that end in blank
  float pNonBlank = 0;      // paths that end in the prefix's last token
  float lmScore = 0;
  std::vector<std::string> wordPieces;  // pieces of the word being built
  std::optional<std::string> prevWord;  // the last completed word

  float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<int> lastToken() const {
    if (prefix.empty()) return std::nullopt;
    return prefix.back();
  }
};

// Pieces concatenated, "▁" turned into spaces, spaces and tabs trimmed at the
// ends; ids missing from the vocabulary are skipped.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary);

std::string ctcGreedyDecode(const CtcFrames& logProbs, const CtcVocabulary& vocabulary, int blankId);
// `logProbs` is float32 laid out [1, T, V] contiguously; another layout gives "".
std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId);

// `beamWidth` and `tokenCandidates` must not be negative.
std::string ctcBeamSearch(const CtcFrames& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates);
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          int blankId, int tokenCandidates);

}  // namespace aurelo
