#pragma once
// SortformerSpeakerStitcher: which speaker column of a new window is which
// column of the result so far. Every permutation of the columns is scored by
// how much the window's activities agree with the stitched ones over the
// frames they share; the best one wins, ties going to the permutation found
// first (the identity comes first). The search costs K! x K additions for K
// speakers (24 permutations for the model's four). Stateless.

#include <cstdint>
#include <span>
#include <vector>

namespace aurelo::sortformer {

class SortformerSpeakerStitcher {
 public:
  SortformerSpeakerStitcher() = delete;

  // For each window column, the global column it belongs to. Both inputs
  // are frames x numSpeakers; the identity when there is nothing to compare
  // (no frames, no speakers, or an input shorter than frames x numSpeakers).
  static std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                             std::int64_t frames, std::int64_t numSpeakers);
};

}  // namespace aurelo::sortformer
