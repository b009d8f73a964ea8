#pragma once
// Dropping the token ids that a window repeats from the one before it, at
// the seam of two overlapping windows of live recognition. The recogniser
// front door answers AsrManager::removeDuplicateTokenSequence with this,
// passing its TDT configuration's boundarySearchFrames and its logger.
// Pure apart from one debug line; safe from any thread.

#include <cstddef>
#include <vector>

#include "aurelo/shared/app_logger.h"

namespace aurelo {

struct DeduplicatedTokens {
  std::vector<int> deduped;  // `current` without its repeated beginning
  int removedCount = 0;
  friend bool operator==(const DeduplicatedTokens&, const DeduplicatedTokens&) = default;
};

// A punctuation id ending `previous` and starting `current` is dropped
// first; then the longest run ending `previous` and starting `current`
// (at most `maxOverlap` ids, at least 2), or else the longest run of the
// last 15 ids of `previous` found within the first `boundarySearchFrames`
// positions of `current`, is removed with everything before it.
DeduplicatedTokens removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                const std::vector<int>& current, size_t maxOverlap,
                                                size_t boundarySearchFrames,
                                                const AppLogger& logger);

}  // namespace aurelo
