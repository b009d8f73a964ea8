#pragma once
// VocabularyRescorer: corrects recognised words towards the terms of a custom
// vocabulary. This file holds its value types, construction, settings, the
// text utilities every comparison uses (normalisation, similarity,
// capitalisation), word timings and the fuzzy candidate search.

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

  AppLogger logger{"VocabularyRescorer"};
  CustomVocabularyContext vocabulary;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer;  // without it nothing is ever replaced
  bool debugMode = false;
  bool useBKTree = false;
  std::optional<BKTree> bkTree;
  int bkTreeMaxDistance = 3;
  Config config;

  // Loads the CTC tokenizer from `ctcModelDirectory`, or from the default CTC
  // model folder. Throws the tokenizer's error.
  static VocabularyRescorer create(CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory);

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
};

}  // namespace aurelo
