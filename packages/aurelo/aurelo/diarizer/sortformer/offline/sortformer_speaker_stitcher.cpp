/*
 * Finds which global speaker column each window column belongs to. The alignment sums the products
 * of global and window activity over the shared frames into a K by K score table, tries every
 * ordering with PermutationSearch, and inverts the best one. When there are no frames or too few
 * values, the identity comes back instead.
 */
#include "aurelo/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"

#include <limits>
#include <numeric>
#include <utility>

namespace aurelo::sortformer {
namespace {

// Depth-first over the permutations in a fixed order: at depth d first the
// order as it stands, then each later element swapped into place d.
struct PermutationSearch {
  const std::vector<float>& scores;  // scores[a * K + b]: global a with window b
  std::int64_t K;
  std::vector<std::int64_t> current;
  std::vector<std::int64_t> best;
  // The lowest float, so that even an ordering scoring 0 is taken as the first best.
  float bestScore = -std::numeric_limits<float>::max();

  void visit(std::int64_t depth) {
    if (depth == K) {
      float score = 0;
      for (std::int64_t a = 0; a < K; ++a) score += scores[static_cast<size_t>(a * K + current[static_cast<size_t>(a)])];
      // Strictly greater keeps the first of equal orderings, and the identity is visited first.
      if (score > bestScore) {
        bestScore = score;
        best = current;
      }
      return;
    }
    visit(depth + 1);
    for (std::int64_t i = 1; i < K - depth; ++i) {
      std::swap(current[static_cast<size_t>(depth)], current[static_cast<size_t>(depth + i)]);
      visit(depth + 1);
      // Undoes the swap, so the next i starts from the same order.
      std::swap(current[static_cast<size_t>(depth)], current[static_cast<size_t>(depth + i)]);
    }
  }
};

}  // namespace

std::vector<std::int64_t> SortformerSpeakerStitcher::alignment(std::span<const float> global,
                                                               std::span<const float> window, std::int64_t frames,
                                                               std::int64_t K) {
  std::vector<std::int64_t> identity(static_cast<size_t>(std::max<std::int64_t>(K, 0)));
  std::iota(identity.begin(), identity.end(), 0);
  if (frames <= 0 || K <= 0) return identity;
  const auto needed = static_cast<size_t>(frames * K);
  if (global.size() < needed || window.size() < needed) return identity;

  std::vector<float> scores(static_cast<size_t>(K * K), 0.0f);
  for (std::int64_t i = 0; i < frames; ++i) {
    for (std::int64_t a = 0; a < K; ++a) {
      const float x = global[static_cast<size_t>(i * K + a)];
      if (x == 0) continue;
      for (std::int64_t b = 0; b < K; ++b) scores[static_cast<size_t>(a * K + b)] += x * window[static_cast<size_t>(i * K + b)];
    }
  }
  // Visits K! orderings, 24 for four speakers.
  PermutationSearch search{scores, K, identity, identity};
  search.visit(0);
  std::vector<std::int64_t> mapping(static_cast<size_t>(K));
  // best is indexed by global column but the caller looks up by window column, so (1, 2, 0)
  // becomes (2, 0, 1).
  for (std::int64_t a = 0; a < K; ++a) mapping[static_cast<size_t>(search.best[static_cast<size_t>(a)])] = a;
  return mapping;
}

}  // namespace aurelo::sortformer
