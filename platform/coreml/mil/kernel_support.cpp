/*
 * Resolves slice parameters into strided regions, copies such regions into dense tensors, and
 * applies fused elementwise steps in place. A region holds a count and a source step per output
 * dimension plus a starting offset, all in elements; indexSlice builds one and copyStrided reads
 * it, handing transposes to copyTransposed. The copies are cut into ranges that work out their own
 * starting position, so chunks share no state and write separate parts of the output.
 */
#include "coreml/mil/kernel_support.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "coreml/mil/vector_math.h"

namespace coreml::mil::support {

namespace {

int64_t clampIndex(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Squeezed dimensions stay in the region with a count of 1 but are left out of the result's shape,
// so the region's rank always equals that of `x`.
IndexSlice indexSlice(const OpContext& c, const Tensor& x) {
  size_t rank = size_t(x.rank());
  auto begin = c.intsParam("begin"), end = c.intsParam("end");
  bool present;
  auto stride = c.intsParam("stride", &present);
  if (!present) stride.assign(rank, 1);
  // An absent mask counts as all false.
  auto mask = [&](const char* name) {
    const Tensor* t = c.input(name);
    std::vector<bool> m(rank, false);
    if (t == nullptr) return m;
    if (!t->i) c.fail(std::string(name) + " must hold bools");
    if (size_t(t->count()) != rank) c.fail(std::string(name) + " must have one entry per dimension");
    for (size_t k = 0; k < rank; ++k) m[k] = t->idata()[k] != 0;
    return m;
  };
  auto beginMask = mask("begin_mask"), endMask = mask("end_mask"), squeezeMask = mask("squeeze_mask");
  if (begin.size() != rank || end.size() != rank || stride.size() != rank)
    c.fail("begin, end and stride must have " + std::to_string(rank) + " entries");
  auto strides = rowStrides(x.shape);
  IndexSlice slice;
  slice.region.walk.resize(rank);
  slice.region.steps.resize(rank);
  for (size_t d = 0; d < rank; ++d) {
    int64_t n = x.shape[d], s = stride[d];
    if (s == 0) c.fail("stride must not be 0");
    int64_t b = begin[d], e = end[d], count;
    // A squeezed dimension uses `begin` alone and ignores its end and begin mask. An index out of
    // range fails here, whereas ordinary bounds are clamped.
    if (squeezeMask[d]) {
      b = b < 0 ? b + n : b;
      if (b < 0 || b >= n) c.fail("squeezed index " + std::to_string(begin[d]) + " is outside dimension " + std::to_string(d));
      count = 1;
    } else if (s > 0) {
      b = beginMask[d] ? 0 : clampIndex(b < 0 ? b + n : b, 0, n);
      e = endMask[d] ? n : clampIndex(e < 0 ? e + n : e, 0, n);
      // Rounds up so that a partial last stride counts. For n = 10, begin -7, end 100 and stride
      // 3, the bounds become 3 and 10 and the count is 9 / 3 = 3: indices 3, 6 and 9.
      count = e > b ? (e - b + s - 1) / s : 0;
    } else {
      b = beginMask[d] ? n - 1 : clampIndex(b < 0 ? b + n : b, -1, n - 1);
      // Going backwards, -1 stands for the place just before index 0. A given end of -1 still
      // means n - 1, so reaching index 0 takes the end mask or an end below -n.
      e = endMask[d] ? -1 : clampIndex(e < 0 ? e + n : e, -1, n - 1);
      // For n = 5, begin -1, a masked end and stride -2, this is (4 + 1 + 2 - 1) / 2 = 3: indices
      // 4, 2 and 0.
      count = b > e ? (b - e - s - 1) / (-s) : 0;
    }
    slice.region.walk[d] = count;
    slice.region.steps[d] = s * strides[d];
    // An empty range can leave `b` at n or -1, outside the dimension, so it adds nothing to the
    // offset.
    if (count > 0) slice.region.offset += b * strides[d];
    if (!squeezeMask[d]) slice.shape.push_back(count);
  }
  return slice;
}

namespace {

// Copies a region whose axis `j`, not the last, has a source step of 1. Tiles over `j` and the
// last axis keep both the reads and the writes local; the other axes form the batch. It expects a
// non-empty region.
void copyTransposed(const Parallel& parallel, const uint32_t* src, const StridedRegion& region, size_t j, uint32_t* dst) {
  constexpr int64_t kTile = 32;
  size_t rank = region.walk.size(), last = rank - 1;
  auto outStrides = rowStrides(region.walk);
  int64_t rowsJ = region.walk[j], cols = region.walk[last], step = region.steps[last];
  int64_t batch = 1;
  for (size_t d = 0; d < rank; ++d)
    if (d != j && d != last) batch *= region.walk[d];
  int64_t tilesJ = (rowsJ + kTile - 1) / kTile;
  // A unit is up to 32 rows of `j`, at full width, for one batch index. With 64 columns a unit
  // holds 2048 elements, so the grain is 8 units.
  parallel.forRange(batch * tilesJ, std::max<int64_t>(1, 16384 / (kTile * cols)), [&](int64_t first, int64_t end) {
    for (int64_t unit = first; unit < end; ++unit) {
      // With 70 rows there are 3 tiles per batch index, so unit 5 is batch index 1, rows 64 to 69.
      int64_t b = unit / tilesJ, a0 = (unit % tilesJ) * kTile, a1 = std::min(rowsJ, a0 + kTile);
      int64_t from = region.offset, to = 0, rest = b;
      // Splits the batch index into coordinates, last axis fastest, and moves the source and
      // destination offsets together.
      for (size_t d = rank; d-- > 0;) {
        if (d == j || d == last) continue;
        int64_t index = rest % region.walk[d];
        rest /= region.walk[d];
        from += index * region.steps[d];
        to += index * outStrides[d];
      }
      for (int64_t c0 = 0; c0 < cols; c0 += kTile) {
        int64_t c1 = std::min(cols, c0 + kTile);
        for (int64_t a = a0; a < a1; ++a) {
          const uint32_t* in = src + from + a;
          uint32_t* out = dst + to + a * outStrides[j];
          for (int64_t c = c0; c < c1; ++c) out[c] = in[c * step];
        }
      }
    }
  });
}

}  // namespace

// Moves elements as raw 32-bit words without conversion, so `in` and `out` should hold the same
// kind of element. `out` is filled densely in row-major order and needs room for the product of
// the region's counts.
void copyStrided(const Parallel& parallel, const Tensor& in, const StridedRegion& region, Tensor& out) {
  static_assert(sizeof(float) == sizeof(int32_t));
  const auto* src = in.f ? reinterpret_cast<const uint32_t*>(in.fdata()) : reinterpret_cast<const uint32_t*>(in.idata());
  auto* dst = out.f ? reinterpret_cast<uint32_t*>(out.fmut()) : reinterpret_cast<uint32_t*>(out.imut());
  int64_t total = elementCount(region.walk);
  // Must come before the division by `inner`, which is zero when the last dimension is empty.
  if (total == 0) return;
  size_t rank = region.walk.size();
  if (rank == 0) {
    dst[0] = src[region.offset];
    return;
  }
  int64_t inner = region.walk[rank - 1], step = region.steps[rank - 1], rows = total / inner;
  // Transposing a [3, 4] source gives counts [4, 3] and steps [1, 4], so axis 0 is the contiguous
  // one. Without such an axis the row copy below handles the region.
  if (step != 1 && inner > 1) {
    // A transpose: some other axis walks the source contiguously. Copy in
    // tiles of both, so that reads and writes each stay within a few lines.
    for (size_t j = rank - 1; j-- > 0;)
      if (region.steps[j] == 1 && region.walk[j] > 1) return copyTransposed(parallel, src, region, j, dst);
  }
  // The grain aims at about 16384 elements per chunk, and at least one row.
  parallel.forRange(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(inner, 1)), [&](int64_t first, int64_t last) {
    // The source offset of the first row, then row by row.
    std::vector<int64_t> index(rank, 0);
    int64_t at = region.offset, rest = first;
    for (size_t d = rank - 1; d-- > 0;) {
      index[d] = rest % region.walk[d];
      rest /= region.walk[d];
      at += index[d] * region.steps[d];
    }
    for (int64_t row = first; row < last; ++row) {
      uint32_t* o = dst + row * inner;
      if (step == 1) std::copy_n(src + at, inner, o);
      else
        for (int64_t k = 0; k < inner; ++k) o[k] = src[at + k * step];
      // Moves to the next row without recomputing the offset. When an axis wraps, its whole span
      // is taken back: with count 3 and step 4, the third addition reaches 12, 12 is subtracted,
      // and the next outer axis advances.
      for (size_t d = rank - 1; d-- > 0;) {
        at += region.steps[d];
        if (++index[d] < region.walk[d]) break;
        at -= region.steps[d] * region.walk[d];
        index[d] = 0;
      }
    }
  });
}

// Overwrites `out` in place. `addend` is read only by an add step and may be null for the others;
// it must already point at the element matching out[0], as the caller may pass just a piece of the
// result.
void applyFusedStep(const FusedStep& step, const float* addend, float* out, int64_t count) {
  switch (step.kind) {
    // The curves built on exp run over the whole piece in vector lanes.
    case FusedStep::Kind::silu: vmath::silu(out, out, count); break;
    case FusedStep::Kind::sigmoid: vmath::sigmoid(out, out, count); break;
    case FusedStep::Kind::relu:
      // NaN fails the comparison and becomes 0.
      for (int64_t k = 0; k < count; ++k) out[k] = out[k] > 0 ? out[k] : 0;
      break;
    case FusedStep::Kind::tanh:
      for (int64_t k = 0; k < count; ++k) out[k] = std::tanh(out[k]);
      break;
    case FusedStep::Kind::geluErf:
      // The exact form, x times the normal distribution function; 0.70710678 is 1 / sqrt(2).
      for (int64_t k = 0; k < count; ++k) out[k] = 0.5f * out[k] * (1.0f + std::erf(out[k] * 0.70710678f));
      break;
    case FusedStep::Kind::geluTanh:
      for (int64_t k = 0; k < count; ++k) {
        const float v = out[k];
        // The tanh approximation of the same curve; 0.7978845608 is sqrt(2 / pi).
        out[k] = 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v)));
      }
      break;
    case FusedStep::Kind::scale:
      for (int64_t k = 0; k < count; ++k) out[k] *= step.alpha;
      break;
    case FusedStep::Kind::add:
      for (int64_t k = 0; k < count; ++k) out[k] += addend[k];
      break;
  }
}

}  // namespace coreml::mil::support
