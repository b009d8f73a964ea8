// Attention, masks, sequences, creation and sorting: scaled_dot_product_attention,
// band_part, cumsum, range_1d, fill, fill_like, gather_along_axis,
// sliding_windows, one_hot, topk and argsort.
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cmath>

#include "coreml/mil/broadcast.h"
#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// softmax(Q·Kᵀ / √E + M) · V over the last two dims; a bool mask keeps the
// positions that are true. A row with every position masked gives zeros
// rather than NaN, so one padded query cannot poison later layers.
void attentionKernel(OpContext& c) {
  const Tensor& q = c.required("query");
  const Tensor& k = c.required("key");
  const Tensor& v = c.required("value");
  // The mask is optional, and the null pointer is tested again for each score below.
  const Tensor* mask = c.input("attn_mask");
  if (!q.f || !k.f || !v.f) c.fail("query, key and value must be float tensors");
  if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank()) c.fail("query, key and value must share a rank of 3 or more");
  int64_t r = q.rank(), L = q.shape[size_t(r - 2)], E = q.shape[size_t(r - 1)], S = k.shape[size_t(r - 2)], EV = v.shape[size_t(r - 1)];
  if (k.shape[size_t(r - 1)] != E || v.shape[size_t(r - 2)] != S) c.fail("key or value does not fit the query");
  Shape batch(q.shape.begin(), q.shape.end() - 2);
  if (!std::equal(batch.begin(), batch.end(), k.shape.begin()) || !std::equal(batch.begin(), batch.end(), v.shape.begin()))
    c.fail("batch dimensions of query, key and value differ");
  int64_t B = elementCount(batch);
  Shape scoresShape = batch;
  scoresShape.push_back(L);
  scoresShape.push_back(S);
  Tensor maskFull;
  if (mask) {
    // Broadcasting may only stretch the mask. If the joint shape differs from [batch..., L, S],
    // the mask would enlarge the scores, so it is rejected.
    if (broadcastShapes(c, mask->shape, scoresShape) != scoresShape)
      c.fail("attn_mask " + shapeText(mask->shape) + " does not broadcast to " + shapeText(scoresShape));
    if (mask->dtype != DType::boolean && !mask->f) c.fail("attn_mask must be bool or float");
    maskFull = broadcastTo(*mask, scoresShape);
  }
  Shape out = batch;
  out.push_back(L);
  out.push_back(EV);
  Tensor r0 = allocate(q.dtype, out);
  // The lower bound of 1 avoids dividing by zero when the embedding size is 0.
  float scale = 1.0f / std::sqrt(float(std::max<int64_t>(E, 1)));
  // Batch items (heads) go to threads, each with its own scores; oneDNN's
  // products inside run on the thread that calls them.
  c.parallel().forRange(B, 1, [&](int64_t first, int64_t last) {
    // One buffer serves every batch item in this range, since each item overwrites all of it. Item
    // b writes only its own L * EV slice of the output, so the threads need no lock.
    std::vector<float> scores(size_t(L * S));
    for (int64_t b = first; b < last; ++b) {
      // With nothing to multiply, the product is skipped and the scores are set to zero. When only
      // E is 0, the softmax then spreads its weight evenly over the unmasked keys.
      if (L * S > 0 && E > 0)
        dnnl_sgemm('N', 'T', L, S, E, scale, q.fdata() + b * L * E, E, k.fdata() + b * S * E, E, 0.0f, scores.data(), S);
      else
        std::fill(scores.begin(), scores.end(), 0.0f);
      for (int64_t i = 0; i < L; ++i) {
        float* row = scores.data() + i * S;
        // The row maximum is gathered after masking and subtracted before exp, so the largest
        // exponent is 0 and big scores cannot overflow. A row of 2, 1 and a masked entry becomes
        // 1, 0.368 and 0, then weights of about 0.731, 0.269 and 0.
        float peak = -INFINITY;
        for (int64_t j = 0; j < S; ++j) {
          if (mask) {
            int64_t at = (b * L + i) * S + j;
            // A bool mask replaces the score with minus infinity, which exp turns into weight 0; a
            // float mask is added to the score instead.
            if (maskFull.dtype == DType::boolean) row[j] = maskFull.idata()[at] ? row[j] : -INFINITY;
            else row[j] += maskFull.fdata()[at];
          }
          peak = std::max(peak, row[j]);
        }
        double sum = 0;
        for (int64_t j = 0; j < S; ++j) {
          // A peak of minus infinity means that no key is left. Subtracting it would give NaN, so
          // the row is zeroed here, and the sum test below then avoids 0 / 0.
          row[j] = std::isinf(peak) && peak < 0 ? 0.0f : std::exp(row[j] - peak);
          sum += row[j];
        }
        for (int64_t j = 0; j < S; ++j) row[j] = sum > 0 ? float(row[j] / sum) : 0.0f;
      }
      // With no keys there is nothing to sum, yet the output still has L * EV elements per item,
      // so they are filled with zeros.
      if (L * EV > 0 && S > 0)
        dnnl_sgemm('N', 'N', L, EV, S, 1.0f, scores.data(), S, v.fdata() + b * S * EV, EV, 0.0f, r0.fmut() + b * L * EV, EV);
      else
        std::fill(r0.fmut() + b * L * EV, r0.fmut() + (b + 1) * L * EV, 0.0f);
    }
  });
  c.setOutput(0, std::move(r0));
}

// Keeps element (m, n) when it lies at most `lower` below and `upper` above the diagonal; a
// negative bound keeps that whole side. With lower 0 and upper 1, a 3x3 matrix keeps its diagonal
// and the one just above it.
void bandPartKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (x.rank() < 2) c.fail("x must have rank 2 or more");
  int64_t lower = c.intParam("lower", -1), upper = c.intParam("upper", -1);
  int64_t M = x.shape[size_t(x.rank() - 2)], N = x.shape[size_t(x.rank() - 1)];
  Tensor r = allocate(x.dtype, x.shape);
  for (int64_t k = 0; k < x.count(); ++k) {
    // Splits the flat index into column and row; the remainder by M drops the leading batch
    // dimensions, so each matrix gets the same band.
    int64_t n = k % N, m = (k / N) % std::max<int64_t>(M, 1);
    bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
    if (r.f) r.fmut()[k] = keep ? x.fdata()[k] : 0.0f;
    else r.imut()[k] = keep ? x.idata()[k] : 0;
  }
  c.setOutput(0, std::move(r));
}

// For 1, 2, 3 the result is 1, 3, 6; exclusive gives 0, 1, 3; reverse gives 6, 5, 3; both together
// give 5, 3, 0.
void cumsumKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  bool exclusive = c.boolParam("exclusive", false), reverse = c.boolParam("reverse", false);
  auto [outer, n, inner] = support::aroundAxis(x.shape, axis);
  Tensor r = allocate(x.dtype, x.shape);
  for (int64_t p = 0; p < outer; ++p)
    for (int64_t q = 0; q < inner; ++q) {
      double acc = 0;
      for (int64_t s = 0; s < n; ++s) {
        // Reverse changes only the visiting order. Each sum is still stored at the position it was
        // read from, so the output is not flipped.
        int64_t j = reverse ? n - 1 - s : s;
        int64_t at = (p * n + j) * inner + q;
        double v = x.at(at);
        if (!exclusive) acc += v;
        if (r.f) r.fmut()[at] = float(acc);
        else r.imut()[at] = int32_t(int64_t(acc));
        if (exclusive) acc += v;
      }
    }
  c.setOutput(0, std::move(r));
}

void range1dKernel(OpContext& c) {
  const Tensor& start = c.required("start");
  double s = start.at(0), e = c.required("end").at(0), step = c.required("step").at(0);
  if (step == 0) c.fail("step must not be 0");
  // Rounding up leaves the end out: 0 to 5 by 2 gives ceil(2.5) = 3 values, 0, 2 and 4. A step
  // pointing away from the end gives a negative span and so an empty result.
  double span = std::ceil((e - s) / step);
  // The cap is applied while the span is still a double, which keeps the conversion to int64_t in
  // range.
  int64_t n = span > 0 ? int64_t(std::min(span, 1e12)) : 0;
  Tensor r = allocate(start.dtype, {n});
  for (int64_t k = 0; k < n; ++k) {
    // Each value is computed from its index rather than from the one before, so rounding errors do
    // not build up along the range.
    if (r.f) r.fmut()[k] = float(s + double(k) * step);
    else r.imut()[k] = int32_t(int64_t(s) + k * int64_t(step));
  }
  c.setOutput(0, std::move(r));
}

// Shared by fill and fill_like. The element type comes from `value`, or is fp32 zero when that
// input is absent.
Tensor filled(const OpContext& c, Shape shape) {
  const Tensor* value = c.input("value");
  DType dtype = value ? value->dtype : DType::fp32;
  double v = value ? value->at(0) : 0.0;
  Tensor r = allocate(dtype, std::move(shape));
  for (int64_t k = 0; k < r.count(); ++k) support::setElement(r, k, v);
  return r;
}

void fillKernel(OpContext& c) {
  auto dims = c.intsParam("shape");
  for (int64_t d : dims)
    if (d < 0) c.fail("shape has a negative size");
  c.setOutput(0, filled(c, Shape(dims.begin(), dims.end())));
}

// Only the shape of ref_tensor is used; its element type has no effect on the result.
void fillLikeKernel(OpContext& c) { c.setOutput(0, filled(c, c.required("ref_tensor").shape)); }

// The output takes the shape of `indices`, and each index picks a position along the axis while
// the other coordinates stay put. For x = [[1, 2], [3, 4]], axis 1 and indices [[1], [0]], the
// result is [[2], [3]].
void gatherAlongAxisKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  const Tensor& indices = c.required("indices");
  if (!indices.i || indices.rank() != x.rank()) c.fail("indices must be integers of x's rank");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  for (int64_t d = 0; d < x.rank(); ++d)
    if (d != axis && indices.shape[size_t(d)] != x.shape[size_t(d)]) c.fail("indices and x differ outside the axis");
  int64_t n = x.shape[size_t(axis)], inner = support::aroundAxis(x.shape, axis).inner;
  int64_t m = indices.shape[size_t(axis)];
  Tensor r = allocate(x.dtype, indices.shape);
  for (int64_t k = 0; k < indices.count(); ++k) {
    int64_t idx = indices.idata()[k];
    // Negative indices count from the end, so -1 in a dimension of 4 becomes 3. The range check
    // must come after this, and its message shows the index as given.
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) c.fail("index " + std::to_string(indices.idata()[k]) + " is outside [0, " + std::to_string(n) + ")");
    // k is split using m, the axis length of `indices`, but the source offset is rebuilt with n,
    // the axis length of x, because the two may differ.
    int64_t q = k % inner, p = k / inner / m;
    int64_t src = (p * n + idx) * inner + q;
    support::copyElement(x, src, r, k);
  }
  c.setOutput(0, std::move(r));
}

void slidingWindowsKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", 0), x.rank());
  int64_t size = c.intParam("size", 1), stride = c.intParam("stride", 1);
  auto [outer, n, inner] = support::aroundAxis(x.shape, axis);
  if (size < 1 || stride < 1 || size > n) c.fail("window size " + std::to_string(size) + " does not fit dimension " + std::to_string(n));
  // Only whole windows count: length 5 with size 3 and stride 2 gives two, starting at 0 and 2.
  // Elements after the last whole window are dropped. The check above keeps n - size from going
  // negative.
  int64_t windows = (n - size) / stride + 1;
  Shape out = x.shape;
  out[size_t(axis)] = windows;
  // The axis now counts windows, and the positions inside a window become a new dimension right
  // after it.
  out.insert(out.begin() + axis + 1, size);
  Tensor r = allocate(x.dtype, out);
  // The loops run in the output's own memory order, so the write offset simply advances by one run
  // of `inner` elements each time.
  int64_t o = 0;
  for (int64_t p = 0; p < outer; ++p)
    for (int64_t w = 0; w < windows; ++w)
      for (int64_t k = 0; k < size; ++k, o += inner) {
        int64_t src = (p * n + w * stride + k) * inner;
        support::copyRun(x, src, r, o, inner);
      }
  c.setOutput(0, std::move(r));
}

void oneHotKernel(OpContext& c) {
  const Tensor& indices = c.required("indices");
  if (!indices.i) c.fail("indices must be integers");
  int64_t depth = c.intParam("one_hot_vector_size", 0);
  if (depth < 0) c.fail("one_hot_vector_size must not be negative");
  // The result has one more dimension than `indices`, so the axis is normalised against that
  // larger rank; -1 puts the new dimension last.
  int64_t axis = normaliseAxis(c, c.intParam("axis", -1), indices.rank() + 1);
  const Tensor* on = c.input("on_value");
  const Tensor* off = c.input("off_value");
  DType dtype = on ? on->dtype : DType::fp32;
  double onV = on ? on->at(0) : 1.0, offV = off ? off->at(0) : 0.0;
  Shape out = indices.shape;
  out.insert(out.begin() + axis, depth);
  int64_t inner = 1;
  // The new dimension goes in front of index dimension `axis`, so the dimensions from there on
  // form the inner run. Indices of [2, 3] with axis 1 and depth 4 give [2, 4, 3] and an inner of
  // 3.
  for (int64_t d = axis; d < indices.rank(); ++d) inner *= indices.shape[size_t(d)];
  Tensor r = allocate(dtype, out);
  for (int64_t k = 0; k < r.count(); ++k) {
    // In that example k = 17 splits into q = 2, j = 1 and p = 1, so it compares indices element 5
    // with 1.
    int64_t q = k % inner, j = (k / inner) % std::max<int64_t>(depth, 1), p = k / inner / std::max<int64_t>(depth, 1);
    // Out-of-range indices give an all-off vector.
    support::setElement(r, k, indices.idata()[p * inner + q] == j ? onV : offV);
  }
  c.setOutput(0, std::move(r));
}

// Indices along `axis` ordered by value; ties keep the lower index first.
std::vector<int64_t> orderAlong(const Tensor& x, int64_t p, int64_t q, int64_t n, int64_t inner, bool ascending) {
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) order[size_t(k)] = k;
  auto value = [&](int64_t k) { return x.at((p * n + k) * inner + q); };
  // Both directions use a strict comparison with a stable sort. Reversing an ascending order
  // instead would also reverse the ties; here 5, 7, 5 in descending order gives 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    double va = value(a), vb = value(b);
    return ascending ? va < vb : va > vb;
  });
  return order;
}

void topkKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", -1), x.rank());
  auto [outer, n, inner] = support::aroundAxis(x.shape, axis);
  int64_t k = c.intParam("k", 1);
  // From opset 17 on, -1 asks for the whole axis; below that it stays negative and fails the next
  // check.
  if (k == -1 && c.opset() >= 17) k = n;
  if (k < 0 || k > n) c.fail("k " + std::to_string(k) + " is outside [0, " + std::to_string(n) + "]");
  bool ascending = c.boolParam("ascending", false);
  Shape out = x.shape;
  // A scalar has no axis to resize, so its empty shape is left alone.
  if (x.rank()) out[size_t(axis)] = k;
  Tensor values = allocate(x.dtype, out), indices = allocate(DType::int32, out);
  for (int64_t p = 0; p < outer; ++p)
    for (int64_t q = 0; q < inner; ++q) {
      auto order = orderAlong(x, p, q, n, inner, ascending);
      for (int64_t j = 0; j < k; ++j) {
        // Source and target strides differ because the output holds k entries along the axis where
        // x holds n.
        int64_t from = (p * n + order[size_t(j)]) * inner + q, to = (p * k + j) * inner + q;
        support::copyElement(x, from, values, to);
        indices.imut()[to] = int32_t(order[size_t(j)]);
      }
    }
  c.setOutput(0, std::move(values));
  // The positions are a second output, set only when the operation declares more than one.
  if (c.outputCount() > 1) c.setOutput(1, std::move(indices));
}

// Returns source positions, not ranks: 30, 10, 20 gives 0, 2, 1 in the default descending order
// and 1, 2, 0 when ascending.
void argsortKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", -1), x.rank());
  bool ascending = c.boolParam("ascending", false);
  auto [outer, n, inner] = support::aroundAxis(x.shape, axis);
  Tensor r = allocate(DType::int32, x.shape);
  for (int64_t p = 0; p < outer; ++p)
    for (int64_t q = 0; q < inner; ++q) {
      auto order = orderAlong(x, p, q, n, inner, ascending);
      for (int64_t j = 0; j < n; ++j) r.imut()[(p * n + j) * inner + q] = int32_t(order[size_t(j)]);
    }
  c.setOutput(0, std::move(r));
}

}  // namespace

// Pairs each operation name with its kernel. The kernels are local to this file, so a new one also
// needs an entry here to be reachable.
std::vector<KernelEntry> miscKernels() {
  return {
      {"scaled_dot_product_attention", attentionKernel},
      {"band_part", bandPartKernel},
      {"cumsum", cumsumKernel},
      {"range_1d", range1dKernel},
      {"fill", fillKernel},
      {"fill_like", fillLikeKernel},
      {"gather_along_axis", gatherAlongAxisKernel},
      {"sliding_windows", slidingWindowsKernel},
      {"one_hot", oneHotKernel},
      {"topk", topkKernel},
      {"argsort", argsortKernel},
  };
}

}  // namespace coreml::mil
