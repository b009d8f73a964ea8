#pragma once
// The custom vocabulary: words and phrases the live recogniser favours, read
// from a JSON document or a plain one-term-per-line text. Every term is
// cleaned on loading; values are immutable and shared freely.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aurelo/asr/vocabulary/ctc_models.h"
#include "foundation/json.h"

namespace aurelo {


struct CustomVocabularyTerm {
  std::string text;
  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::int64_t>> tokenIds;
  std::optional<std::vector<std::int64_t>> ctcTokenIds;
  std::optional<float> minSimilarity;  // always within [0, 1]
  std::string textLowercased;          // derived from text, never serialised

  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt,
                                std::optional<float> minSimilarity = std::nullopt);

  // A term object; absent values are left out.
  foundation::JSONValue toJSON() const;
  // Throws foundation::JSONError naming a missing or mistyped key.
  static CustomVocabularyTerm fromJSON(const foundation::JSONValue& json);

  friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;
};

// The JSON document as written; absent thresholds take the loaders' defaults.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;

  foundation::JSONValue toJSON() const;
  // Throws foundation::JSONError naming a missing or mistyped key.
  static CustomVocabularyConfig fromJSON(const foundation::JSONValue& json);
};

struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = 0;
  float minCtcScore = 0;
  float minSimilarity = 0;
  float minCombinedConfidence = 0;
  std::int64_t minTermLength = 0;

  CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore,
                          float minSimilarity, float minCombinedConfidence, std::int64_t minTermLength);

  static constexpr float defaultAlpha = 0.5f;
  static constexpr float defaultMinCtcScore = -12.0f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  static constexpr std::int64_t defaultMinTermLength = 3;

  // A JSON document. Throws the read or decode error unchanged.
  static CustomVocabularyContext load(const std::filesystem::path& url);
  // One term a line, "term: alias, alias" for aliases, "#" for comments.
  // Throws the read error, or a PlatformError for text that is not UTF-8.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& url);
  // JSON when the first byte after blanks is "{", else the plain format.
  static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& url);

  struct WithCtcModels;
  // Fetches (when missing) and loads the variant's CTC models, reads the
  // vocabulary file at `path` and gives every term the CTC token ids of its
  // text (word-boundary marker in front), with the tokenizer of the
  // variant's cache folder; terms that encode to nothing are dropped. The
  // terms carry no main-recogniser token ids. Throws the first step's error.
  static WithCtcModels loadWithCtcTokens(const std::filesystem::path& path, CtcModelVariant ctcVariant,
                                         AsrModelStore* store = nullptr);

  // The cleaned text and the warnings it raised, in order.
  static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(const std::string& text);

  friend bool operator==(const CustomVocabularyContext&, const CustomVocabularyContext&) = default;
};

struct CustomVocabularyContext::WithCtcModels {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace aurelo
