/*
 * Binds a native text engine by symbol name when a normaliser is constructed and passes texts
 * through it, falling back to the input where an entry point or an answer is absent. The sentence
 * calls repair the UTF-8, run the ambiguous-word pass and then choose among the entry points the
 * engine offers. Normalised texts come back through take(), which copies and frees them. The
 * pointers are set in the constructor only, so a normaliser does not notice an engine that is
 * loaded after it was made.
 */
#include "aurelo/asr/text_normalizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "foundation/unicode.h"

namespace aurelo {
namespace {

constexpr std::array<std::string_view, 9> kAmbiguousWords = {"period", "dash", "colon", "pipe", "slash",
                                                             "dot",    "plus", "hash",  "percent"};

// The words are plain ASCII and no other letter lower-cases to one of theirs,
// so ASCII lower-casing decides membership exactly.
bool isAmbiguous(std::string_view piece) {
  std::string lower(piece);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return std::find(kAmbiguousWords.begin(), kAmbiguousWords.end(), lower) != kAmbiguousWords.end();
}

// Function must match the engine's C signature, since dlsym returns only an untyped address. A
// name that is not found gives null.
template <typename Function>
Function symbol(void* handle, const char* name) {
  return reinterpret_cast<Function>(::dlsym(handle, name));
}

}  // namespace

std::string filterAmbiguousWords(const std::string& text) {
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    // A space at position 0 is a leading or repeated one and yields no piece, so "a  dash" splits
    // into "a" and "dash".
    if (space != 0) pieces.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // Rejoining is what collapses spaces, so text without a listed word leaves here with its spacing
  // kept: "a  b " stays as it is, while "a  dash  b" becomes "a dash b".
  if (std::none_of(pieces.begin(), pieces.end(), isAmbiguous)) return text;
  std::string joined;
  for (const auto piece : pieces) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return joined;
}

TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer normalizer;
  return normalizer;
}

TextNormalizer::TextNormalizer() {
  // The process's own global symbol space; never closed.
  void* handle = ::dlopen(nullptr, RTLD_NOW);
  if (!handle) return;
  auto normalize = symbol<TextFunction>(handle, "nemo_normalize");
  auto freeString = symbol<FreeFunction>(handle, "nemo_free_string");
  auto version = symbol<VersionFunction>(handle, "nemo_version");
  // Nothing is stored until all three are found, so a partial engine leaves the optional pointers
  // null as well and the rule calls stay without effect.
  if (!normalize || !freeString || !version) return;
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  nemoNormalizeSentence_ = symbol<TextFunction>(handle, "nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ = symbol<SpanFunction>(handle, "nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = symbol<AddRuleFunction>(handle, "nemo_add_rule");
  nemoRemoveRule_ = symbol<RemoveRuleFunction>(handle, "nemo_remove_rule");
  nemoClearRules_ = symbol<ClearRulesFunction>(handle, "nemo_clear_rules");
  nemoRuleCount_ = symbol<RuleCountFunction>(handle, "nemo_rule_count");
  isNativeAvailable_ = true;
}

std::optional<std::string> TextNormalizer::take(char* answer) const {
  if (!answer) return std::nullopt;
  // The copy has to come before the free, which ends the life of the answer's memory.
  std::string copy = foundation::repairUTF8(answer);
  nemoFreeString_(answer);
  return copy;
}

std::string TextNormalizer::normalize(const std::string& text) const {
  if (!isNativeAvailable_ || !nemoNormalize_ || !nemoFreeString_) return text;
  const std::string input = foundation::repairUTF8(text);
  return take(nemoNormalize_(input.c_str())).value_or(text);
}

// Expects text that is already repaired and filtered. A null answer returns the filtered text, so
// "x  dot  y" comes back as "x dot y".
std::string TextNormalizer::sentenceEntry(const std::string& filtered) const {
  if (!nemoNormalizeSentence_) return normalize(filtered);
  return take(nemoNormalizeSentence_(filtered.c_str())).value_or(filtered);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
  if (!isNativeAvailable_) return text;
  return sentenceEntry(filterAmbiguousWords(foundation::repairUTF8(text)));
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const {
  if (!isNativeAvailable_) return text;
  const std::string filtered = filterAmbiguousWords(foundation::repairUTF8(text));
  // Without the span entry point maxSpanTokens has no effect.
  if (!nemoNormalizeSentenceMaxSpan_) return sentenceEntry(filtered);
  return take(nemoNormalizeSentenceMaxSpan_(filtered.c_str(), maxSpanTokens)).value_or(filtered);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  const std::string text = normalizeSentence(result.text);
  // Texts that are canonically equivalent are the same text.
  if (foundation::normalizeNFC(text) == foundation::normalizeNFC(result.text)) return result;
  // The token timings are carried over as they are, so they still describe the recognised tokens
  // and not the rewritten text.
  return ASRResult{.text = text,
                   .confidence = result.confidence,
                   .duration = result.duration,
                   .processingTime = result.processingTime,
                   .tokenTimings = result.tokenTimings,
                   .performanceMetrics = std::nullopt,
                   .ctcDetectedTerms = result.ctcDetectedTerms,
                   .ctcAppliedTerms = result.ctcAppliedTerms};
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
  // The repaired strings are temporaries that live until the end of the full expression, so both
  // pointers stay valid during the call.
  if (nemoAddRule_) nemoAddRule_(foundation::repairUTF8(spoken).c_str(), foundation::repairUTF8(written).c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
  return nemoRemoveRule_ && nemoRemoveRule_(foundation::repairUTF8(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_) nemoClearRules_();
}

std::int64_t TextNormalizer::ruleCount() const { return nemoRuleCount_ ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
  const char* text = nemoVersion_();
  if (!text) return std::nullopt;
  return foundation::repairUTF8(text);  // owned by the engine: copied, never freed
}

}  // namespace aurelo
