#pragma once
// What the live recogniser needs to rescore a confirmed window against a
// custom vocabulary: CTC log-probabilities of the window's audio from a
// keyword spotter, and a rescorer that weighs the window's text against
// them. The CTC keyword spotter and the vocabulary rescorer stand behind
// these two interfaces.
//
// Both are called from the recogniser's recognition thread only, one
// window at a time; an implementation shared with other users must
// serialise itself.

#include <optional>
#include <string>
#include <vector>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/vocabulary/custom_vocabulary.h"
#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"

namespace aurelo {

// The CTC evidence of one window's audio.
struct WindowCtcLogProbs {
  std::vector<std::vector<float>> logProbs;  // frames × CTC vocabulary (blank included)
  double frameDuration = 0;                  // seconds of audio per frame
};

class WindowKeywordSpotter {
 public:
  virtual ~WindowKeywordSpotter() = default;
  // Log-probabilities of 16 kHz mono `audioSamples`, whose first frame is
  // the first sample; throws when the models fail.
  virtual WindowCtcLogProbs spotKeywordsWithLogProbs(
      const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
      std::optional<float> minScore) = 0;
};

class WindowVocabularyRescorer {
 public:
  virtual ~WindowVocabularyRescorer() = default;
  // `transcript` corrected towards the vocabulary; `tokenTimings` count from
  // the same first sample as the log-probabilities.
  virtual VocabularyRescorer::RescoreOutput ctcTokenRescore(
      const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
      const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
      double marginSeconds, float minSimilarity) = 0;
};

}  // namespace aurelo
