#pragma once
// SequenceMatcher: three stateless matchers between two sequences, generic
// over the element type with the comparison supplied by the caller. Used to
// join overlapping chunk results and to drop tokens repeated at a window seam.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace aurelo {

// A run of `length` matching elements starting at the two positions.
struct SequenceMatch {
  size_t leftStartIndex = 0;
  size_t rightStartIndex = 0;
  size_t length = 0;
  friend bool operator==(const SequenceMatch&, const SequenceMatch&) = default;
};

namespace SequenceMatcher {

// The pairs of a longest common subsequence, each as a match of length 1, in
// increasing position order. Both sequences must be non-empty.
template <typename T, typename Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<T>& left, const std::vector<T>& right,
                                                        Matcher matcher) {
  const size_t n = left.size(), m = right.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j)
      d[i][j] = matcher(left[i - 1], right[j - 1]) ? d[i - 1][j - 1] + 1 : std::max(d[i - 1][j], d[i][j - 1]);
  std::vector<SequenceMatch> pairs;
  size_t i = n, j = m;
  while (i > 0 && j > 0) {
    if (matcher(left[i - 1], right[j - 1])) {
      pairs.push_back({i - 1, j - 1, 1});
      --i;
      --j;
    } else if (d[i - 1][j] > d[i][j - 1]) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// The longest run (at least 2) that ends `previous` and starts `current`,
// looking at no more than `maxOverlap` elements of either.
template <typename T, typename Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                   size_t maxOverlap, Matcher matcher) {
  const size_t a = std::min(previous.size(), maxOverlap);
  const size_t c = std::min(current.size(), maxOverlap);
  if (a < 2 || c < 2) return std::nullopt;
  for (size_t length = std::min(a, c); length >= 2; --length) {
    bool all = true;
    for (size_t k = 0; k < length && all; ++k) all = matcher(previous[previous.size() - length + k], current[k]);
    if (all) return SequenceMatch{previous.size() - length, 0, length};
  }
  return std::nullopt;
}

// The longest run (at least 2) found in the last `maxSearchLength` elements
// of `previous` that also starts within the first `boundarySearchFrames`
// positions of `current`; then the earliest start in previous, then in current.
template <typename T, typename Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<T>& previous, const std::vector<T>& current,
                                                       size_t maxSearchLength, size_t boundarySearchFrames,
                                                       Matcher matcher) {
  const size_t n = previous.size(), m = current.size();
  if (n < 2 || m < 2) return std::nullopt;
  const size_t lo = n > maxSearchLength ? n - maxSearchLength : 0;
  for (size_t length = std::min(m, maxSearchLength); length >= 2; --length) {
    if (length > n || lo > n - length) continue;
    for (size_t j = lo; j <= n - length; ++j) {
      for (size_t k = 0; k + length <= m && k < boundarySearchFrames; ++k) {
        bool all = true;
        for (size_t x = 0; x < length && all; ++x) all = matcher(previous[j + x], current[k + x]);
        if (all) return SequenceMatch{j, k, length};
      }
    }
  }
  return std::nullopt;
}

}  // namespace SequenceMatcher
}  // namespace aurelo
