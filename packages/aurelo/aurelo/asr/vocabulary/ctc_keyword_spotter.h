#pragma once
// CtcKeywordSpotter: 16 kHz mono audio to per-frame CTC log-probabilities
// with the two models of a CtcModels bundle, and where the terms of a
// custom vocabulary occur in them (score and time span of each occurrence).
// Audio longer than one 15 s model call is run in 15 s chunks 2 s apart and
// the overlaps merged as the log of the mean probability.
//
//   CtcKeywordSpotter spotter(models, models.blankId());
//   auto result = spotter.spotKeywordsWithLogProbs(samples, vocabulary, std::nullopt);
//   for (const auto& hit : result.detections) ... hit.term.text, hit.startTime ...
//
// Immutable after construction and reentrant: any number of threads may
// spot at once (the loaded models allow concurrent predictions). Copies
// share the models. Model failures pass on unchanged; malformed model
// outputs throw ASRError::processingFailed.

#include <optional>
#include <string>
#include <vector>

#include "aurelo/asr/vocabulary/ctc_decoding.h"
#include "aurelo/asr/vocabulary/ctc_dp_algorithm.h"
#include "aurelo/asr/vocabulary/ctc_models.h"
#include "aurelo/asr/vocabulary/custom_vocabulary.h"
#include "aurelo/shared/app_logger.h"
#include "coreml/ml_multi_array.h"

namespace aurelo {

class CtcKeywordSpotter {
 public:
  struct CtcLogProbResult {
    CtcFrames logProbs;        // frames × classes, blank included
    double frameDuration = 0;  // seconds of audio per frame
    int totalFrames = 0;
    int audioSamplesUsed = 0;  // input samples the frames cover
  };

  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score = 0;  // mean log-probability per real token
    int totalFrames = 0;
    int startFrame = 0;
    int endFrame = 0;  // exclusive
    double startTime = 0;
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    CtcFrames logProbs;
    double frameDuration = 0;
    int totalFrames = 0;
  };

  // `blankId`: the blank's class in every frame; a model output of another
  // width than blankId + 1 is refused when spotting audio.
  CtcKeywordSpotter(CtcModels models, int blankId);

  int blankId() const { return blankId_; }
  const CtcModels& models() const { return models_; }

  // Log-probabilities of the audio and the vocabulary's occurrences in them.
  // `minScore` (absent: -15) is lowered by 1 for every token past three.
  // Samples that are not finite or beyond kMaxSampleMagnitude are refused
  // before any model runs (ASRError::processingFailed, finite_samples.h).
  SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;
  // The same search over log-probabilities the caller already has; never throws.
  SpotKeywordsResult spotKeywordsFromLogProbs(CtcFrames logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;

  // The best occurrence of `keywordTokens` within [searchStartFrame, searchEndFrame).
  CtcDPAlgorithm::Span ctcWordSpotConstrained(const CtcFrames& logProbs, const std::vector<int>& keywordTokens,
                                              int searchStartFrame, int searchEndFrame) const;

  // Every frame through a log-softmax (scores divided by `temperature`
  // first), then the blank lowered by `blankBias` when it is a valid index.
  static CtcFrames applyLogSoftmax(const CtcFrames& rawLogits, int blankId, float temperature, float blankBias);

  static constexpr int sampleRate = 16000;
  static constexpr int maxModelSamples = 240000;
  static constexpr int chunkOverlapSamples = 32000;

  bool debugMode = false;    // debug-level figures in the log; changes no result
  float temperature = 1.0f;  // divides every score before normalisation
  float blankBias = 0.0f;    // taken off the blank after normalisation

 private:
  CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples, size_t offset,
                                           size_t count) const;
  CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
  std::shared_ptr<coreml::MLMultiArray> prepareAudioArray(const std::vector<float>& audioSamples, size_t offset,
                                                          size_t count) const;
  CtcFrames makeLogProbs(const coreml::MLMultiArray& output) const;
  std::vector<KeywordDetection> spotTerms(const CtcFrames& logProbs, double frameDuration,
                                          const CustomVocabularyContext& customVocabulary,
                                          std::optional<float> minScore) const;

  AppLogger logger_{"CtcKeywordSpotter"};
  CtcModels models_;
  int blankId_;
};

}  // namespace aurelo
