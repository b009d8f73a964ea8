#pragma once
// TextNormalizer: turns recognised text from its spoken form into its written
// form ("twenty three" to "23") through an optional native rule engine of the
// NeMo inverse-text-normalisation kind. The engine is never linked: its C
// entry points ("nemo_normalize", "nemo_free_string", "nemo_version" and six
// optional ones) are looked up by name among the symbols already loaded into
// the process, once, when a normaliser is made. Without the three required
// ones the normaliser is inert: texts come back unchanged and rule
// operations do nothing.
//
// Holds no mutable state after construction and takes no lock; whether
// concurrent calls are safe is up to the rule engine. No call fails towards
// its caller. Texts handed to the engine are made well-formed UTF-8 first;
// its answers are copied (and repaired) and then returned to it at once.

#include <cstdint>
#include <optional>
#include <string>

#include "aurelo/asr/asr_types.h"

namespace aurelo {

class TextNormalizer {
 public:
  // The process-wide normaliser, bound on first use.
  static TextNormalizer& shared();

  TextNormalizer();
  TextNormalizer(const TextNormalizer&) = delete;
  TextNormalizer& operator=(const TextNormalizer&) = delete;

  // True when the three required entry points were found.
  bool isNativeAvailable() const { return isNativeAvailable_; }

  // One span of text through "nemo_normalize".
  std::string normalize(const std::string& text) const;
  // A sentence: the ambiguous-word pass, then the sentence entry point (or
  // normalize() when the engine has none).
  std::string normalizeSentence(const std::string& text) const;
  std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
  // `result` with its text normalised as a sentence; unchanged when the text
  // is; otherwise a new result whose performance metrics are absent.
  ASRResult normalize(const ASRResult& result) const;

  void addRule(const std::string& spoken, const std::string& written) const;
  bool removeRule(const std::string& spoken) const;
  void clearRules() const;
  std::int64_t ruleCount() const;
  std::optional<std::string> version() const;

 private:
  using TextFunction = char* (*)(const char*);
  using SpanFunction = char* (*)(const char*, std::uint32_t);
  using FreeFunction = void (*)(char*);
  using VersionFunction = const char* (*)();
  using AddRuleFunction = void (*)(const char*, const char*);
  using RemoveRuleFunction = std::int32_t (*)(const char*);
  using ClearRulesFunction = void (*)();
  using RuleCountFunction = std::uint32_t (*)();

  // The engine's answer copied and freed, or absent for a null answer.
  std::optional<std::string> take(char* answer) const;
  std::string sentenceEntry(const std::string& filtered) const;

  bool isNativeAvailable_ = false;
  TextFunction nemoNormalize_ = nullptr;
  FreeFunction nemoFreeString_ = nullptr;
  VersionFunction nemoVersion_ = nullptr;
  TextFunction nemoNormalizeSentence_ = nullptr;
  SpanFunction nemoNormalizeSentenceMaxSpan_ = nullptr;
  AddRuleFunction nemoAddRule_ = nullptr;
  RemoveRuleFunction nemoRemoveRule_ = nullptr;
  ClearRulesFunction nemoClearRules_ = nullptr;
  RuleCountFunction nemoRuleCount_ = nullptr;
};

// The ambiguous-word pass: when a piece between spaces is, lower-cased, one
// of "period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash",
// "percent", the pieces rejoined by single spaces; otherwise `text` as is.
std::string filterAmbiguousWords(const std::string& text);

}  // namespace aurelo
