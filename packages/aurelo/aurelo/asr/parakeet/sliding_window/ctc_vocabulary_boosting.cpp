// The live recogniser's vocabulary boosting with the CTC models: the keyword
// spotter and the vocabulary rescorer behind the window hooks.
#include <utility>

#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_manager.h"
#include "aurelo/asr/vocabulary/context_biasing_constants.h"
#include "aurelo/asr/vocabulary/ctc_keyword_spotter.h"
#include "aurelo/asr/vocabulary/vocabulary_rescorer.h"

namespace aurelo {

namespace {

// Both wrap immutable values, so the recognition thread may call them freely.
class CtcWindowSpotter : public WindowKeywordSpotter {
 public:
  explicit CtcWindowSpotter(std::shared_ptr<const CtcKeywordSpotter> spotter) : spotter_(std::move(spotter)) {}

  WindowCtcLogProbs spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                             const CustomVocabularyContext& customVocabulary,
                                             std::optional<float> minScore) override {
    CtcKeywordSpotter::SpotKeywordsResult spot =
        spotter_->spotKeywordsWithLogProbs(audioSamples, customVocabulary, minScore);
    return {std::move(spot.logProbs), spot.frameDuration};
  }

 private:
  std::shared_ptr<const CtcKeywordSpotter> spotter_;
};

class CtcWindowRescorer : public WindowVocabularyRescorer {
 public:
  explicit CtcWindowRescorer(VocabularyRescorer rescorer) : rescorer_(std::move(rescorer)) {}

  VocabularyRescorer::RescoreOutput ctcTokenRescore(const std::string& transcript,
                                                    const std::vector<TokenTiming>& tokenTimings,
                                                    const std::vector<std::vector<float>>& logProbs,
                                                    double frameDuration, float cbw, double marginSeconds,
                                                    float minSimilarity) override {
    return rescorer_.ctcTokenRescore(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                     minSimilarity);
  }

 private:
  const VocabularyRescorer rescorer_;
};

}  // namespace

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
  const std::filesystem::path tokenizerFolder = CtcModels::defaultCacheDirectory(ctcModels.variant);
  const int blankId = ctcModels.blankId();
  auto spotter = std::make_shared<CtcKeywordSpotter>(std::move(ctcModels), blankId);
  spotter->temperature = ContextBiasingConstants::ctcTemperature;
  std::shared_ptr<const CtcKeywordSpotter> shared = std::move(spotter);
  configureVocabularyBoosting(vocabulary, std::make_shared<CtcWindowSpotter>(shared), [&] {
    return std::make_shared<CtcWindowRescorer>(VocabularyRescorer::create(
        shared, vocabulary, config.value_or(VocabularyRescorer::Config::defaults()), tokenizerFolder));
  });
}

}  // namespace aurelo
