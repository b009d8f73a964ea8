/*
 * Picks the highest-scoring recogniser candidate whose text fits a script. Each candidate's text
 * loses its word-boundary marks and is then tested scalar by scalar against fixed code point
 * ranges. The winner's probability is worked out afterwards over all the candidates, including
 * those that were rejected.
 */
#include "aurelo/shared/token_language_filter.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "aurelo/shared/asr_constants.h"

namespace aurelo {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Both ends of a range are included. The gap from 0x80 to 0x9F keeps C1 controls out.
constexpr Range kLatin[] = {{0x20, 0x7F}, {0xA0, 0x24F}, {0x300, 0x36F}, {0x1E00, 0x1EFF}};
// ASCII is split so that A-Z (0x41 to 0x5A) and a-z (0x61 to 0x7A) fall into gaps, while digits
// and punctuation stay allowed.
constexpr Range kCyrillic[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x400, 0x4FF}};
constexpr Range kGreek[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x300, 0x3FF}, {0x1F00, 0x1FFF}};

template <size_t N>
bool inRanges(UChar32 scalar, const Range (&ranges)[N]) {
  for (const Range& range : ranges)
    if (scalar >= static_cast<UChar32>(range.first) && scalar <= static_cast<UChar32>(range.last)) return true;
  return false;
}

bool allowed(UChar32 scalar, Script script) {
  switch (script) {
    case Script::latin: return inRanges(scalar, kLatin);
    case Script::cyrillic: return inRanges(scalar, kCyrillic);
    case Script::greek: return inRanges(scalar, kGreek);
  }
  return false;
}

std::string withoutWordBoundaries(std::string text) {
  const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
  // The search resumes at the point of the erasure, so adjacent marks are removed too.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
  return text;
}

// The softmax weight of `chosen` among the first n logits. A NaN first
// logit makes the maximum NaN and a later one makes the sum NaN: both give 0.
float softmaxWeight(const std::vector<float>& logits, size_t n, float chosen) {
  // Needs n of at least 1; the caller gets here only after finding a candidate.
  float m = logits[0];
  for (size_t j = 1; j < n; ++j)
    if (m < logits[j]) m = logits[j];
  if (!std::isfinite(m)) return 0.0f;
  double sum = 0;
  // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. Logits 2
  // and 0 sum to 1 + 0.1353, giving the first a weight of 0.8808.
  for (size_t j = 0; j < n; ++j) sum += std::exp(static_cast<double>(logits[j]) - m);
  if (!(sum > 0)) return 0.0f;
  const double p = std::exp(static_cast<double>(chosen) - m) / sum;
  if (!(p >= 0)) return 0.0f;
  return static_cast<float>(std::min(p, 1.0));
}

}  // namespace

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);  // negative for an ill-formed sequence
    if (scalar < 0 || !allowed(scalar, script)) return false;
  }
  return true;
}

std::optional<TokenLanguageFilter::Choice> TokenLanguageFilter::filterTopK(
    const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
  const size_t n = std::min(topKIds.size(), topKLogits.size());
  std::optional<size_t> best;
  for (size_t j = 0; j < n; ++j) {
    const auto token = vocabulary.find(topKIds[j]);
    if (token == vocabulary.end()) continue;
    const std::string stripped = withoutWordBoundaries(token->second);
    if (!stripped.empty() && !matches(stripped, preferredScript)) continue;
    // A NaN that is already the best stays, since no comparison with it is true.
    if (!best || topKLogits[j] > topKLogits[*best]) best = j;
  }
  if (!best) return std::nullopt;
  return Choice{topKIds[*best], softmaxWeight(topKLogits, n, topKLogits[*best])};
}

}  // namespace aurelo
