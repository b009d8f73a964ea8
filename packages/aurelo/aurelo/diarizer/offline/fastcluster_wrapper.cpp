#include "aurelo/diarizer/offline/fastcluster_wrapper.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace {

// 64-bit ids: 2n-1 nodes of up to 2^31 - 1 points do not fit 32 bits.
using Index = int64_t;

struct NanError {};

// Sums of (a - b[i])² over d terms for `count` (up to 4) vectors b[i],
// each term added in order with one fused multiply-add. The sums are
// independent chains, so running them side by side changes no bit of any;
// a processor with FMA instructions takes the clone that uses them.
// Sanitizers instrument the clones' resolver, which the loader runs before
// the sanitizer's runtime is set up; those builds take the one plain copy.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VANTLE_FMA_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VANTLE_FMA_CLONES
#endif
#endif
#ifndef VANTLE_FMA_CLONES
#define VANTLE_FMA_CLONES __attribute__((target_clones("fma", "default")))
#endif

VANTLE_FMA_CLONES void fusedSquaredDistances(const double* a, const double* const* b, int count,
                                             Index d, double* out) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  if (count == 4) {
    for (Index l = 0; l < d; ++l) {
      const double x = a[l], d0 = x - b[0][l], d1 = x - b[1][l], d2 = x - b[2][l], d3 = x - b[3][l];
      s0 = std::fma(d0, d0, s0);
      s1 = std::fma(d1, d1, s1);
      s2 = std::fma(d2, d2, s2);
      s3 = std::fma(d3, d3, s3);
    }
    out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
    return;
  }
  for (int i = 0; i < count; ++i) {
    double sum = 0;
    for (Index l = 0; l < d; ++l) {
      const double diff = a[l] - b[i][l];
      sum = std::fma(diff, diff, sum);
    }
    out[i] = sum;
  }
}

// The points and the centroids of the clusters made so far.
class CentroidDissimilarity {
 public:
  CentroidDissimilarity(const double* data, Index n, Index d)
      : data_(data),
        d_(d),
        n_(n),
        centroids_(static_cast<size_t>(n - 1) * d, 0.0),
        sizes_(2 * size_t(n) - 1, 0) {
    for (Index i = 0; i < n; ++i) sizes_[size_t(i)] = 1;
  }

  const double* vector(Index node) const {
    return node < n_ ? data_ + size_t(node) * d_ : centroids_.data() + size_t(node - n_) * d_;
  }
  Index size(Index node) const { return sizes_[size_t(node)]; }

  void squaredDistances(const double* a, const double* const* b, int count, double* out) const {
    fusedSquaredDistances(a, b, count, d_, out);
    for (int i = 0; i < count; ++i)
      if (std::isnan(out[i])) throw NanError{};
  }

  // Node k's centroid: the size-weighted mean of a's and b's.
  void merge(Index a, Index b, Index k) {
    const double sa = sizes_[size_t(a)], sb = sizes_[size_t(b)];
    const double* ca = vector(a);
    const double* cb = vector(b);
    double* ck = centroids_.data() + size_t(k - n_) * d_;
    for (Index l = 0; l < d_; ++l) ck[l] = std::fma(ca[l], sa, cb[l] * sb) / (sa + sb);
    sizes_[size_t(k)] = sizes_[size_t(a)] + sizes_[size_t(b)];
  }

 private:
  const double* data_;
  Index d_;
  Index n_;
  std::vector<double> centroids_;
  std::vector<Index> sizes_;
};

// Every node id from the start, in id order; a node is inactive exactly
// when its next is 0.
struct DoublyLinkedList {
  explicit DoublyLinkedList(Index size) : next(size_t(size) + 1), prev(size_t(size) + 1) {
    for (Index i = 0; i < size; ++i) {
      next[size_t(i)] = i + 1;
      prev[size_t(i) + 1] = i;
    }
  }
  void remove(Index i) {
    if (i == first) {
      first = next[size_t(i)];
    } else {
      next[size_t(prev[size_t(i)])] = next[size_t(i)];
      prev[size_t(next[size_t(i)])] = prev[size_t(i)];
    }
    next[size_t(i)] = 0;
  }
  bool isInactive(Index i) const { return next[size_t(i)] == 0; }

  Index first = 0;
  std::vector<Index> next;
  std::vector<Index> prev;
};

// A min-heap of node ids keyed by their candidate distance (not owned).
class BinaryMinHeap {
 public:
  BinaryMinHeap(std::vector<double>& keys, Index nodes)
      : keys_(keys), size_(nodes - 1), nodeAt_(size_t(nodes - 1)), slotOf_(2 * size_t(nodes) - 2) {
    for (Index s = 0; s < size_; ++s) {
      nodeAt_[size_t(s)] = s + 1;
      slotOf_[size_t(s) + 1] = s;
    }
    for (Index s = size_ / 2 - 1; s >= 0; --s) updateGeq(s);
  }

  Index top() const { return nodeAt_[0]; }
  Index slotOf(Index node) const { return slotOf_[size_t(node)]; }

  void remove(Index x) {
    --size_;
    slotOf_[size_t(nodeAt_[size_t(size_)])] = slotOf_[size_t(x)];
    nodeAt_[size_t(slotOf_[size_t(x)])] = nodeAt_[size_t(size_)];
    if (key(size_) <= keys_[size_t(x)])
      updateLeq(slotOf_[size_t(x)]);
    else
      updateGeq(slotOf_[size_t(x)]);
  }

  void replace(Index oldNode, Index newNode, double value) {
    slotOf_[size_t(newNode)] = slotOf_[size_t(oldNode)];
    nodeAt_[size_t(slotOf_[size_t(newNode)])] = newNode;
    keys_[size_t(newNode)] = value;
    if (value <= keys_[size_t(oldNode)])
      updateLeq(slotOf_[size_t(newNode)]);
    else
      updateGeq(slotOf_[size_t(newNode)]);
  }

  // Sift down from slot s.
  void updateGeq(Index s) {
    Index j;
    while ((j = 2 * s + 1) < size_) {
      if (key(j) >= key(s)) {
        ++j;
        if (j >= size_ || key(j) >= key(s)) break;
      } else if (j + 1 < size_ && key(j + 1) < key(j)) {
        ++j;
      }
      swap(s, j);
      s = j;
    }
  }

  // Sift up from slot s.
  void updateLeq(Index s) {
    while (s > 0 && key(s) < key((s - 1) / 2)) {
      swap(s, (s - 1) / 2);
      s = (s - 1) / 2;
    }
  }

 private:
  double key(Index slot) const { return keys_[size_t(nodeAt_[size_t(slot)])]; }
  void swap(Index i, Index j) {
    std::swap(nodeAt_[size_t(i)], nodeAt_[size_t(j)]);
    slotOf_[size_t(nodeAt_[size_t(i)])] = i;
    slotOf_[size_t(nodeAt_[size_t(j)])] = j;
  }

  std::vector<double>& keys_;
  Index size_;
  std::vector<Index> nodeAt_;
  std::vector<Index> slotOf_;
};

struct Merge {
  Index a;
  Index b;
  double squaredDistance;
};

void centroidLinkage(const double* data, Index n, Index d, double* out) {
  CentroidDissimilarity dissimilarity(data, n, d);
  std::vector<Merge> merges(size_t(n) - 1);
  std::vector<Index> nearest(2 * size_t(n) - 2, 0);
  std::vector<double> nearestDistance(2 * size_t(n) - 2, 0.0);
  DoublyLinkedList active(2 * n - 1);

  for (Index i = 1; i < n; ++i) {
    double best = std::numeric_limits<double>::infinity();
    Index bestJ = 0;
    for (Index j = 0; j < i; j += 4) {
      const int count = int(std::min<Index>(4, i - j));
      const double* rows[4];
      double distances[4];
      for (int k = 0; k < count; ++k) rows[k] = data + size_t(j + k) * d;
      dissimilarity.squaredDistances(data + size_t(i) * d, rows, count, distances);
      for (int k = 0; k < count; ++k)
        if (distances[k] < best) {
          best = distances[k];
          bestJ = j + k;
        }
    }
    nearest[size_t(i)] = bestJ;
    nearestDistance[size_t(i)] = best;
  }
  BinaryMinHeap heap(nearestDistance, n);

  // The closest active node below `node`, scanning from the first; the
  // first of equal distances wins.
  auto candidate = [&](Index node, double& best) {
    Index found = active.first;
    best = std::numeric_limits<double>::infinity();
    Index c = active.first;
    while (c < node) {
      Index ids[4];
      const double* rows[4];
      double distances[4];
      int count = 0;
      for (; count < 4 && c < node; c = active.next[size_t(c)]) {
        ids[count] = c;
        rows[count++] = dissimilarity.vector(c);
      }
      dissimilarity.squaredDistances(dissimilarity.vector(node), rows, count, distances);
      for (int k = 0; k < count; ++k)
        if (distances[k] < best || (ids[k] == active.first)) {
          best = distances[k];
          found = ids[k];
        }
    }
    return found;
  };

  for (Index k = n; k <= 2 * n - 2; ++k) {
    Index a = heap.top();
    while (active.isInactive(nearest[size_t(a)])) {
      double best;
      nearest[size_t(a)] = candidate(a, best);
      nearestDistance[size_t(a)] = best;
      heap.updateGeq(heap.slotOf(a));  // the key can only have grown
      a = heap.top();
    }
    const Index b = nearest[size_t(a)];
    active.remove(a);
    active.remove(b);
    merges[size_t(k - n)] = {a, b, nearestDistance[size_t(a)]};
    if (k < 2 * n - 2) {
      dissimilarity.merge(a, b, k);
      double best;
      nearest[size_t(k)] = candidate(k, best);
      // Whichever of b and the first node now has no smaller neighbour leaves.
      heap.remove(b < active.first ? active.first : b);
      heap.replace(a, k, best);
    }
  }

  std::vector<double> clusterSizes(size_t(n) - 1);
  for (size_t i = 0; i < merges.size(); ++i) {
    const Merge& m = merges[i];
    auto sizeOf = [&](Index x) { return x < n ? 1.0 : clusterSizes[size_t(x - n)]; };
    clusterSizes[i] = sizeOf(m.a) + sizeOf(m.b);
    double* row = out + 4 * i;
    row[0] = static_cast<double>(std::min(m.a, m.b));
    row[1] = static_cast<double>(std::max(m.a, m.b));
    row[2] = std::sqrt(m.squaredDistance);
    row[3] = clusterSizes[i];
  }
}

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t d,
                                                         double* out, uint64_t outCount) {
  if (data == nullptr || out == nullptr) return 1;
  if (n == 0) return 0;
  if (d == 0) return 1;
  constexpr uint64_t kLimit = uint64_t{1} << 31;
  if (n >= kLimit || d >= kLimit) return 2;
  if (outCount < 4 * (n - 1)) return 3;
  if (n == 1) return 0;
  try {
    // The whole matrix is written at the end, after every merge succeeded.
    std::vector<double> linkage(4 * (n - 1));
    centroidLinkage(data, static_cast<Index>(n), static_cast<Index>(d), linkage.data());
    std::copy(linkage.begin(), linkage.end(), out);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NanError&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}
