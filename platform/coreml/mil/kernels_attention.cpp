// scaled_dot_product_attention: softmax(Q·Kᵀ/√E + M)·V per batch, with two
// sgemm calls around a masked softmax. A bool mask means "true = attend"; a
// float mask is added. A row whose every key is masked out yields zeros
// rather than the NaNs a plain softmax of −∞ would give.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

void attentionKernel(OpContext& c) {
  const Tensor& q = c.required("query");
  const Tensor& k = c.required("key");
  const Tensor& v = c.required("value");
  const Tensor* mask = c.input("attn_mask");
  if (!q.f || !k.f || !v.f) c.fail("query, key and value must be float tensors");
  if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank()) c.fail("query, key and value must share one rank of 3 or more");
  size_t r = size_t(q.rank());
  Shape lead(q.shape.begin(), q.shape.end() - 2);
  // Batch dimensions must match exactly. They are not broadcast, because the loop below finds each
  // operand's matrix from the flat batch number alone.
  if (Shape(k.shape.begin(), k.shape.end() - 2) != lead || Shape(v.shape.begin(), v.shape.end() - 2) != lead)
    c.fail("query " + shapeText(q.shape) + ", key " + shapeText(k.shape) + " and value " + shapeText(v.shape) + " differ in their batch dimensions");
  int64_t L = q.shape[r - 2], E = q.shape[r - 1], S = k.shape[r - 2], EV = v.shape[r - 1];
  if (k.shape[r - 1] != E || v.shape[r - 2] != S) c.fail("key must be [.., S, E] and value [.., S, EV]");
  int64_t batches = elementCount(lead);
  Shape scoreShape = lead;
  scoreShape.push_back(L);
  scoreShape.push_back(S);
  // The mask broadcast to [batch, L, S], as offsets into the mask.
  std::vector<int64_t> maskStrides;
  if (mask) {
    Shape full = broadcastShapes(c, mask->shape, scoreShape);
    // The mask may be stretched to the scores' shape but may not enlarge it, since out and scores
    // are sized without regard to the mask.
    if (full != scoreShape) c.fail("attn_mask " + shapeText(mask->shape) + " does not broadcast to " + shapeText(scoreShape));
    auto ms = support::rowStrides(mask->shape);
    maskStrides.assign(r, 0);
    size_t shift = r - mask->shape.size();
    // Mask dimensions align from the right, and a dimension of size 1 gets stride 0 so that its
    // one element is reread. A [4, 5] mask against [2, 4, 5] scores gives strides [0, 5, 1], so
    // both batches share it.
    for (size_t d = 0; d < mask->shape.size(); ++d) maskStrides[d + shift] = mask->shape[d] == 1 ? 0 : ms[d];
  }
  Shape outShape = lead;
  outShape.push_back(L);
  outShape.push_back(EV);
  Tensor out = allocate(q.dtype, outShape);
  // One L by S buffer serves every batch; each pass overwrites it completely before reading it.
  std::vector<float> scores(size_t(L * S));
  float scale = 1.0f / std::sqrt(float(std::max<int64_t>(E, 1)));
  std::vector<int64_t> batchIndex(lead.size(), 0);
  for (int64_t b = 0; b < batches; ++b) {
    const float* qb = q.fdata() + b * L * E;
    const float* kb = k.fdata() + b * S * E;
    const float* vb = v.fdata() + b * S * EV;
    float* ob = out.fmut() + b * L * EV;
    // BLAS is skipped for empty matrices. With E = 0 the scores are all zero, so the softmax
    // weighs the unmasked keys evenly unless a float mask shifts them.
    if (L * S > 0 && E > 0)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(L), int(S), int(E), scale, qb, int(E), kb, int(E), 0.0f,
                  scores.data(), int(S));
    else std::fill(scores.begin(), scores.end(), 0.0f);
    // Offset of this batch's first mask element; the strides of the last two dimensions are added
    // per row and key below.
    int64_t maskBase = 0;
    for (size_t d = 0; d < lead.size(); ++d) maskBase += mask ? batchIndex[d] * maskStrides[d] : 0;
    for (int64_t i = 0; i < L; ++i) {
      float* row = scores.data() + i * S;
      if (mask) {
        for (int64_t j = 0; j < S; ++j) {
          int64_t at = maskBase + i * maskStrides[r - 2] + j * maskStrides[r - 1];
          if (mask->dtype == DType::boolean) {
            // Minus infinity becomes a weight of exactly 0 after exp, as long as another key in
            // the row stays finite.
            if (mask->idata()[at] == 0) row[j] = -std::numeric_limits<float>::infinity();
          } else {
            row[j] += float(mask->at(at));
          }
        }
      }
      float top = -std::numeric_limits<float>::infinity();
      for (int64_t j = 0; j < S; ++j) top = std::max(top, row[j]);
      // The maximum is still minus infinity when every key is masked or S is 0. Subtracting it
      // would give NaN, so the row's weights become zero and the product below yields zeros.
      if (!std::isfinite(top) && top < 0) {
        std::fill(row, row + S, 0.0f);
        continue;
      }
      float sum = 0;
      // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and a finite
      // row sums to at least 1. Scores 1000 and 999 become 1 and about 0.368, then 0.731 and 0.269
      // after the division.
      for (int64_t j = 0; j < S; ++j) sum += row[j] = std::exp(row[j] - top);
      for (int64_t j = 0; j < S; ++j) row[j] /= sum;
    }
    // With no keys there is nothing to sum, yet the output still has L * EV elements, which must
    // be set to zero.
    if (L * EV > 0 && S > 0)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(L), int(EV), int(S), 1.0f, scores.data(), int(S), vb,
                  int(EV), 0.0f, ob, int(EV));
    else std::fill(ob, ob + L * EV, 0.0f);
    // Steps batchIndex in row-major order, last dimension first, to stay in step with b. Only the
    // mask offset depends on it.
    for (size_t d = lead.size(); d-- > 0;) {
      if (++batchIndex[d] < lead[d]) break;
      batchIndex[d] = 0;
    }
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> attentionKernels() { return {{"scaled_dot_product_attention", attentionKernel}}; }

}  // namespace coreml::mil
