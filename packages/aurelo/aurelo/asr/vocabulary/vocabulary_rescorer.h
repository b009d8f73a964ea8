#pragma once
// VocabularyRescorer: corrects recognised words towards the terms of a custom
// vocabulary. Given a window's transcript, its token timings and the CTC
// log-probabilities of the same audio, a span that looks like a term is
// replaced only when the CTC model, after a context-biasing bonus, scores
// the term at least as well as what was recognised.
//
//   auto rescorer = VocabularyRescorer::create(spotter, vocabulary, Config::defaults(), folder);
//   auto out = rescorer.ctcTokenRescore(text, timings, logProbs, frameDuration, 4.5f, 0.5, 0.5f);
//
// A value: immutable once built, so any thread may rescore with it (copies
// share the spotter and the tokenizer). This file holds its types,
// construction, settings, the text utilities every comparison uses
// (normalisation, similarity, capitalisation), word timings and the fuzzy
// candidate search; constrained_ctc_rescoring.cpp holds the passes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aurelo/asr/asr_types.h"
#include "aurelo/asr/vocabulary/bk_tree.h"
#include "aurelo/asr/vocabulary/ctc_keyword_spotter.h"
#include "aurelo/asr/vocabulary/ctc_tokenizer.h"
#include "aurelo/asr/vocabulary/custom_vocabulary.h"
#include "aurelo/shared/app_logger.h"

namespace aurelo {

// True when a token starts a word: it begins with U+2581 or a space.
bool isWordBoundary(std::string_view token);
// `token` without one leading U+2581 or space.
std::string stripWordBoundaryPrefix(std::string_view token);

struct VocabularyRescorer {
  struct Config {
    bool useAdaptiveThresholds = true;
    std::int64_t referenceTokenCount = 3;
    std::int64_t shortTermCbwTaperPivot = 1;
    float shortTermCbwTaperExponent = 2.0f;
    float spotterRescueMinSimilarity = 0.0f;
    float spotterRescueMultiWordMinSimilarity = 0.0f;
    bool spotterRescueEnabled = true;

    // Read from the environment once per process, on first use.
    static const Config& defaults();

    // The context-biasing bonus of a term of `tokenCount` CTC tokens: tapered
    // for short terms (pivot of 2 or more), raised for long ones.
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
  };

  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
  };

  struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
    friend bool operator==(const WordTiming&, const WordTiming&) = default;
  };

  struct NormalizedForm {
    std::string normalized;
    int wordCount = 0;
    friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
  };

  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    int spanLength = 0;
  };

  // A transcript span that may stand for a term, before the acoustic test.
  struct CTCMatchCandidate {
    std::string originalPhrase;  // the span's words as recognised, single spaces between
    std::string vocabTerm;
    std::vector<int> vocabTokens;
    float similarity = 0;
    int spanLength = 0;
    std::vector<int> spanIndices;
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0;
    float boostedVocabScore = 0;
    std::string replacement;
    std::string reason;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
  };

  AppLogger logger{"VocabularyRescorer"};
  // Scores candidates and anchors spotter rescue; required for rescoring.
  std::shared_ptr<const CtcKeywordSpotter> spotter;
  CustomVocabularyContext vocabulary;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer;  // without it nothing is ever replaced
  bool debugMode = false;
  bool useBKTree = false;
  std::optional<BKTree> bkTree;
  int bkTreeMaxDistance = 3;
  Config config;

  // Loads the CTC tokenizer from `ctcModelDirectory`, or from the default CTC
  // model folder. Throws the tokenizer's error. The result scans terms
  // linearly (no BK-tree), so it rescores term by term.
  static VocabularyRescorer create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                   CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory);

  // `transcript` corrected towards the vocabulary. `logProbs` are CTC frames
  // (frames × classes) of `frameDuration` seconds whose first frame is time 0
  // of `tokenTimings`. Spans within `marginSeconds` of the evidence count;
  // `cbw` is the bonus a term gets. Never throws: without a tokenizer or
  // spotter nothing is replaced.
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcFrames& logProbs, double frameDuration, float cbw,
                                double marginSeconds, float minSimilarity) const;

  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

  // Lower-cased words of letters, digits, "'" and "-", single spaces between.
  static std::string normalizeForSimilarity(std::string_view text);
  // 1 - edit distance / longer length, case-insensitive; 1 for two empty texts.
  static float stringSimilarity(std::string_view a, std::string_view b);
  // `replacement` with its first character upper-cased when `original` starts
  // with a capital and the replacement with a lower-case letter.
  static std::string preserveCapitalization(std::string_view original, std::string_view replacement);

  std::set<std::string> buildVocabularyNormalizedSet() const;
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

  // Vocabulary terms that `normalizedWord`, alone or joined with up to three
  // following words, resembles; best first.
  std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                        const std::vector<std::string>& adjacentNormalized,
                                                        float minSimilarity, std::optional<float> searchFloor) const;

 private:
  struct Scan;  // the working state of one rescoring call

  RescoreOutput rescoreWithConstrainedCTCTermCentric(Scan& scan) const;
  RescoreOutput rescoreWithConstrainedCTCWordCentric(Scan& scan) const;
  void collectSpotterAnchoredCandidates(Scan& scan) const;
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const Scan& scan) const;
  RescoreOutput finalizeReplacements(Scan& scan) const;
  // The similarity a one-word span must reach: `minSimilarity`, raised for
  // a word much shorter than the term (lengths in characters).
  static float checkLengthRatioRules(int wordLength, int termLength, float minSimilarity);
  // The words a detection from `start` to `end` seconds covers.
  static std::vector<int> wordIndices(const std::vector<WordTiming>& words, double start, double end);
};

}  // namespace aurelo
