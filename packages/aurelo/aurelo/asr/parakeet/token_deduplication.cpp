/*
 * Removes from the start of one window's token ids what the previous window already ended with.
 * The free function works in up to three stages on a copy of `current`: a repeated punctuation id,
 * then an exact suffix-prefix match, then a bounded search for a shared run. The first match found
 * ends the work, and the count returned includes the punctuation id. The AsrManager method is a
 * thin wrapper that supplies the search bound and the logger.
 */
#include "aurelo/asr/parakeet/token_deduplication.h"

#include <algorithm>
#include <string>

#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/asr/parakeet/sequence_matcher.h"
#include "aurelo/shared/asr_constants.h"

namespace aurelo {
namespace {

constexpr size_t kMaxBoundedSearch = 15;

bool isPunctuationToken(int id) {
  const auto& ids = ASRConstants::punctuationTokens;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The count is capped at the size, so a cut past the end gives an empty list.
std::vector<int> dropFirst(const std::vector<int>& ids, size_t count) {
  return {ids.begin() + static_cast<long>(std::min(count, ids.size())), ids.end()};
}

}  // namespace

DeduplicatedTokens removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                const std::vector<int>& current, size_t maxOverlap,
                                                size_t boundarySearchFrames,
                                                const AppLogger& logger) {
  std::vector<int> rest = current;
  int removed = 0;
  // {1, 2, 7883} followed by {7883, 1, 2, 7} first loses its leading 7883. The run 1, 2 no longer
  // ends `previous`, so the bounded search finds it at position 0, and 3 ids are removed in total.
  if (!previous.empty() && !rest.empty() && previous.back() == rest.front() &&
      isPunctuationToken(rest.front())) {
    rest.erase(rest.begin());
    removed = 1;
  }
  auto equal = [](int a, int b) { return a == b; };
  if (const auto match =
          SequenceMatcher::findSuffixPrefixMatch(previous, rest, maxOverlap, equal)) {
    logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
    return {dropFirst(rest, match->length), static_cast<int>(match->length) + removed};
  }
  const size_t searchLength = std::min(previous.size(), kMaxBoundedSearch);
  if (const auto match = SequenceMatcher::findBoundedSubstringMatch(previous, rest, searchLength,
                                                                    boundarySearchFrames, equal)) {
    logger.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                 " at currStart=" + std::to_string(match->rightStartIndex) +
                 " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
    // Ids before the match go too: for {5, 6, 7, 8} and {9, 6, 7, 10} the run 6, 7 starts at 1, so
    // the cut is 3 and only 10 stays.
    const size_t cut = match->rightStartIndex + match->length;
    return {dropFirst(rest, cut), static_cast<int>(cut) + removed};
  }
  return {rest, removed};
}

DeduplicatedTokens AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                            const std::vector<int>& current,
                                                            size_t maxOverlap) const {
  // The namespace is needed because the member hides the free function of the same name. A
  // negative setting is raised to 0 before the cast, which would otherwise turn it into a huge
  // bound.
  return aurelo::removeDuplicateTokenSequence(
      previous, current, maxOverlap,
      static_cast<size_t>(std::max(config_.tdtConfig.boundarySearchFrames, 0)), logger_);
}

}  // namespace aurelo
