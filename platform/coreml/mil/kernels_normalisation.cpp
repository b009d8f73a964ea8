// Normalisations, reductions and softmax. Reductions over any set of axes
// move the reduced axes innermost (a copy unless they already are), then
// reduce contiguous rows, accumulating in double.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "coreml/mil/kernel_support.h"
#include "coreml/mil/ops.h"
#include "coreml/mil/vector_math.h"

namespace coreml::mil {

namespace {

// The input as rows: [outer = kept elements, inner = reduced elements], in
// row-major order of the kept and then the reduced axes.
struct Rows {
  std::vector<float> data;
  // When toRows gathers into data, view points at data's own buffer. Moving a Rows carries that
  // buffer along, but a copied Rows would still point into the one it came from. When in place,
  // view borrows from x, so x must outlive the Rows.
  const float* view = nullptr;  // the rows: x's own floats when in place, else data
  int64_t outer = 1, inner = 1;
  std::vector<int64_t> order;  // kept axes, then reduced axes
  bool inPlace = true;         // order is the identity: rows are x's own layout
};

// The elements of a tensor of `shape` in the order of `rows`, as a strided region.
support::StridedRegion rowWalk(const Shape& shape, const Rows& rows) {
  // Strides are taken in x's own layout and then picked in the order of rows.order, so the walk
  // visits kept axes slowest and reduced axes fastest.
  auto strides = support::rowStrides(shape);
  support::StridedRegion region;
  for (int64_t axis : rows.order) {
    region.walk.push_back(shape[size_t(axis)]);
    region.steps.push_back(strides[size_t(axis)]);
  }
  return region;
}

// For shape [2, 3, 4] reduced over axis 1, order becomes {0, 2, 1}, outer is 8 and inner is 3.
// With strides 12, 4 and 1, the first row gathers elements 0, 4, 8 and the second 1, 5, 9.
Rows toRows(const Tensor& x, const std::vector<bool>& reduced) {
  Rows rows;
  size_t rank = x.shape.size();
  for (size_t d = 0; d < rank; ++d)
    if (!reduced[d]) rows.order.push_back(int64_t(d)), rows.outer *= x.shape[d];
  for (size_t d = 0; d < rank; ++d)
    if (reduced[d]) rows.order.push_back(int64_t(d)), rows.inner *= x.shape[d];
  // The order is the identity when the reduced axes are already last, and also when no axis or
  // every axis is reduced.
  for (size_t k = 0; k < rank; ++k) rows.inPlace = rows.inPlace && rows.order[k] == int64_t(k);
  int64_t total = x.count();
  if (rows.inPlace && x.f) {
    rows.view = x.fdata();
    return rows;
  }
  rows.data.resize(size_t(total));
  rows.view = rows.data.data();
  // The layout already fits but x has no float storage, so the values are converted in a flat
  // loop, without a strided walk.
  if (rows.inPlace) {
    for (int64_t k = 0; k < total; ++k) rows.data[size_t(k)] = float(x.at(k));
    return rows;
  }
  support::forEachStrided(rowWalk(x.shape, rows), [&](int64_t o, int64_t at) { rows.data[size_t(o)] = float(x.at(at)); });
  return rows;
}

// Writes rows (in the order of toRows) back into a tensor of x's shape.
void fromRows(const std::vector<float>& data, const Rows& rows, Tensor& out) {
  // Both branches rely on out having the shape that toRows saw: the same walk then pairs the o-th
  // row element with the position it was gathered from.
  if (rows.inPlace) {
    std::copy(data.begin(), data.end(), out.fmut());
    return;
  }
  support::forEachStrided(rowWalk(out.shape, rows), [&](int64_t o, int64_t at) { out.fmut()[at] = data[size_t(o)]; });
}

// An absent parameter and an empty list differ: with allWhenAbsent, absence marks every axis,
// while an empty list marks none and makes each element a row of its own. A repeated axis just
// sets the same flag again.
std::vector<bool> axesMask(const OpContext& c, const char* name, int64_t rank, bool allWhenAbsent) {
  bool present;
  auto axes = c.intsParam(name, &present);
  std::vector<bool> mask(size_t(rank), !present && allWhenAbsent);
  for (int64_t a : axes) mask[size_t(normaliseAxis(c, a, rank))] = true;
  return mask;
}

// Rows per chunk, so a chunk holds enough work to be worth a thread.
int64_t rowGrain(int64_t length) { return std::max<int64_t>(1, 16384 / std::max<int64_t>(length, 1)); }

// A new value needs a case in reduceKernel's switch, which has no default: without one, the
// accumulator would keep its starting value.
enum class Reduce { sum, mean, prod, max, min, l1, l2, sumSquare, logSum, logSumExp };

// K is a template argument, so the tests on it inside the loops are constants in each
// instantiation.
template <Reduce K>
void reduceKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (x.dtype == DType::string || x.dtype == DType::boolean) c.fail("x must be numeric");
  auto mask = axesMask(c, "axes", x.rank(), true);
  bool keep = c.boolParam("keep_dims", false);
  Rows rows = toRows(x, mask);
  // Kept axes stay in their original order, so the output's flat index equals the row number o.
  // Reducing [2, 3, 4] over axis 1 gives [2, 4], or [2, 1, 4] with keep_dims, and both hold the 8
  // results.
  Shape out;
  for (size_t d = 0; d < mask.size(); ++d)
    if (!mask[d]) out.push_back(x.shape[d]);
    else if (keep) out.push_back(1);
  Tensor r = allocate(x.dtype, out);
  // Each row writes just its own output element, so chunks share no mutable state. Rows of 64
  // elements go 256 to a chunk, and rows longer than 16384 go one to a chunk.
  c.parallel().forRange(rows.outer, rowGrain(rows.inner), [&](int64_t first, int64_t last) {
  for (int64_t o = first; o < last; ++o) {
    const float* row = rows.view + o * rows.inner;
    // The accumulator starts at the identity of its operation, which is also what an empty row
    // yields before the final steps: 0 for a sum, 1 for a product, -infinity for a maximum.
    double acc = (K == Reduce::prod) ? 1 : (K == Reduce::max) ? -INFINITY : (K == Reduce::min) ? INFINITY : 0;
    double peak = -INFINITY;
    // logSumExp needs the largest element first, because the main loop subtracts it from every
    // exponent.
    if (K == Reduce::logSumExp)
      for (int64_t k = 0; k < rows.inner; ++k) peak = std::max(peak, double(row[k]));
    for (int64_t k = 0; k < rows.inner; ++k) {
      double v = row[k];
      switch (K) {
        case Reduce::sum: case Reduce::mean: case Reduce::logSum: acc += v; break;
        case Reduce::prod: acc *= v; break;
        // std::max and std::min return their first argument when the comparison is false, so a NaN
        // element leaves acc as it was. Swapping the arguments would change that.
        case Reduce::max: acc = std::max(acc, v); break;
        case Reduce::min: acc = std::min(acc, v); break;
        case Reduce::l1: acc += std::fabs(v); break;
        case Reduce::l2: case Reduce::sumSquare: acc += v * v; break;
        case Reduce::logSumExp: acc += std::exp(v - peak); break;
      }
    }
    if (K == Reduce::mean) acc = rows.inner ? acc / double(rows.inner) : NAN;
    if (K == Reduce::l2) acc = std::sqrt(acc);
    if (K == Reduce::logSum) acc = std::log(acc);
    // Adding the peak back undoes the shift: for [1000, 1000] acc is 2 and the result about
    // 1000.693, where exp(1000) itself would overflow a double. An infinite peak is returned
    // directly, since infinity minus infinity would have put NaN into acc.
    if (K == Reduce::logSumExp) acc = std::isinf(peak) ? peak : std::log(acc) + peak;
    if (r.f) r.fmut()[o] = float(acc);
    else r.imut()[o] = int32_t(std::clamp(acc, -2147483648.0, 2147483647.0));
  }
  });
  c.setOutput(0, std::move(r));
}

template <bool Max>
void argReduceKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  int64_t axis = normaliseAxis(c, c.intParam("axis", -1), x.rank());
  bool keep = c.boolParam("keep_dims", false);
  std::vector<bool> mask(size_t(x.rank()), false);
  mask[size_t(axis)] = true;
  Rows rows = toRows(x, mask);
  Shape out = x.shape;
  if (keep) out[size_t(axis)] = 1;
  else out.erase(out.begin() + axis);
  // The result holds positions along the axis, so it is int32 whatever the type of x.
  Tensor r = allocate(DType::int32, out);
  for (int64_t o = 0; o < rows.outer; ++o) {
    const float* row = rows.view + o * rows.inner;
    int64_t best = 0;
    // The strict comparison keeps the first of equal elements: [3, 7, 7] gives 1 for argmax.
    for (int64_t k = 1; k < rows.inner; ++k)
      if (Max ? row[k] > row[best] : row[k] < row[best]) best = k;
    r.imut()[o] = int32_t(best);
  }
  c.setOutput(0, std::move(r));
}

void softmaxKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f) c.fail("x must be a float tensor");
  int64_t axis = normaliseAxis(c, c.intParam("axis", -1), x.rank());
  // The tensor is seen as [outer, length, inner] around the axis, so neighbours along the axis lie
  // inner elements apart.
  const auto span = support::aroundAxis(x.shape, axis);
  const int64_t outer = span.outer, n = span.length, inner = span.inner;
  Tensor r = allocate(x.dtype, x.shape);
  const float* a = x.fdata();
  float* o = r.fmut();
  c.parallel().forRange(outer * inner, rowGrain(n), [&](int64_t first, int64_t last) {
    for (int64_t line = first; line < last; ++line) {
      int64_t p = line / inner, q = line % inner;
      int64_t base = p * n * inner + q;
      if (inner == 1) {  // a contiguous row, in vector lanes
        float peak = -INFINITY;
        for (int64_t k = 0; k < n; ++k) peak = std::max(peak, a[base + k]);
        // The call fills the output with the shifted exponentials and returns their sum, whose
        // inverse then scales them in place.
        const float scale = 1.0f / vmath::shiftedExp(a + base, peak, o + base, n);
        for (int64_t k = 0; k < n; ++k) o[base + k] *= scale;
        continue;
      }
      // Subtracting the peak makes the largest exponent 0, so exp cannot overflow for finite input
      // and the sum is at least 1. The result is unchanged because the common factor cancels in
      // the division.
      float peak = -INFINITY;
      for (int64_t k = 0; k < n; ++k) peak = std::max(peak, a[base + k * inner]);
      double sum = 0;
      for (int64_t k = 0; k < n; ++k) {
        float e = std::exp(a[base + k * inner] - peak);
        o[base + k * inner] = e;
        sum += e;
      }
      float scale = float(1.0 / sum);
      for (int64_t k = 0; k < n; ++k) o[base + k * inner] *= scale;
    }
  });
  c.setOutput(0, std::move(r));
}

// A per-position parameter of the normalised axes (gamma, beta), or the default.
const float* parameter(const OpContext& c, const char* name, int64_t count) {
  // Null means the parameter is absent, and callers substitute their own default. Otherwise the
  // count is checked here, so callers may index the pointer up to count without further tests. The
  // floats still belong to the input tensor.
  const Tensor* t = c.input(name);
  if (t == nullptr) return nullptr;
  if (!t->f || t->count() != count) c.fail(std::string(name) + " must hold " + std::to_string(count) + " floats");
  return t->fdata();
}

void layerNormKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f) c.fail("x must be a float tensor");
  auto mask = axesMask(c, "axes", x.rank(), true);
  float epsilon = float(c.floatParam("epsilon", 1e-5));
  // This must come before gamma and beta are read: rows.inner is the number of values each must
  // hold, one per position within a row.
  Rows rows = toRows(x, mask);
  const float* gamma = parameter(c, "gamma", rows.inner);
  const float* beta = parameter(c, "beta", rows.inner);
  Tensor r = allocate(x.dtype, x.shape);
  // Normalised in place when the axes are innermost, else through rows.
  std::vector<float> result(rows.inPlace ? 0 : size_t(x.count()));
  // Rows in x's own layout are written straight into the output; otherwise they collect in result,
  // and fromRows scatters them at the end.
  float* target = rows.inPlace ? r.fmut() : result.data();
  c.parallel().forRange(rows.outer, rowGrain(rows.inner), [&](int64_t first, int64_t last) {
  for (int64_t o = first; o < last; ++o) {
    const float* row = rows.view + o * rows.inner;
    float* dst = target + o * rows.inner;
    // Sums in double, in vector lanes (the order of a sum of a thousand
    // terms moves it far less than the tolerance of an fp32 result).
    double mean = 0, var = 0;
#pragma omp simd reduction(+ : mean)
    for (int64_t k = 0; k < rows.inner; ++k) mean += row[k];
    // The lower bound of 1 avoids dividing by zero when a row is empty.
    mean /= double(std::max<int64_t>(rows.inner, 1));
#pragma omp simd reduction(+ : var)
    // This is the population variance, divided by the count rather than the count minus one: [1,
    // 3] has mean 2 and variance 1, so it normalises to about -1 and 1.
    for (int64_t k = 0; k < rows.inner; ++k) var += (row[k] - mean) * (row[k] - mean);
    var /= double(std::max<int64_t>(rows.inner, 1));
    // Epsilon under the root keeps the scale finite for a constant row, whose elements then
    // normalise to about 0 before beta.
    float scale = float(1.0 / std::sqrt(var + epsilon)), center = float(mean);
    // With both parameters present, the loop needs no null test per element.
    if (gamma && beta) {
      for (int64_t k = 0; k < rows.inner; ++k) dst[k] = (row[k] - center) * scale * gamma[k] + beta[k];
    } else {
      for (int64_t k = 0; k < rows.inner; ++k) {
        float v = (row[k] - center) * scale;
        dst[k] = v * (gamma ? gamma[k] : 1.0f) + (beta ? beta[k] : 0.0f);
      }
    }
  }
  });
  if (!rows.inPlace) fromRows(result, rows, r);
  c.setOutput(0, std::move(r));
}

void batchNormKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() < 2) c.fail("x must be a float tensor [N, C, ...]");
  // inner is the number of elements in one channel of one batch item, and is 1 for a plain [N, C]
  // input. The lower bound of 1 covers an empty N or C, where no plane is processed.
  int64_t C = x.shape[1], N = x.shape[0], inner = x.count() / std::max<int64_t>(N * C, 1);
  const float* mean = parameter(c, "mean", C);
  const float* variance = parameter(c, "variance", C);
  if (!mean || !variance) c.fail("mean and variance are required");
  const float* gamma = parameter(c, "gamma", C);
  const float* beta = parameter(c, "beta", C);
  float epsilon = float(c.floatParam("epsilon", 1e-5));
  Tensor r = allocate(x.dtype, x.shape);
  c.parallel().forRange(N * C, rowGrain(inner), [&](int64_t first, int64_t last) {
    for (int64_t plane = first; plane < last; ++plane) {
      int64_t n = plane / C, ch = plane % C;
      // The statistics are given, so normalising and the affine step fold into one multiply and
      // add. Leaving epsilon aside, mean 2, variance 4, gamma 3 and beta 1 give scale 1.5 and
      // shift -2, so an input of 4 maps to 4.
      float scale = (gamma ? gamma[ch] : 1.0f) / std::sqrt(variance[ch] + epsilon);
      float shift = (beta ? beta[ch] : 0.0f) - mean[ch] * scale;
      const float* src = x.fdata() + (n * C + ch) * inner;
      float* dst = r.fmut() + (n * C + ch) * inner;
      for (int64_t k = 0; k < inner; ++k) dst[k] = src[k] * scale + shift;
    }
  });
  c.setOutput(0, std::move(r));
}

// Unlike batch_norm, mean and variance come from the plane itself, so each channel of each batch
// item is normalised on its own.
void instanceNormKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (!x.f || x.rank() < 3) c.fail("x must be a float tensor [N, C, ...]");
  int64_t C = x.shape[1], N = x.shape[0], inner = x.count() / std::max<int64_t>(N * C, 1);
  const float* gamma = parameter(c, "gamma", C);
  const float* beta = parameter(c, "beta", C);
  float epsilon = float(c.floatParam("epsilon", 1e-5));
  Tensor r = allocate(x.dtype, x.shape);
  c.parallel().forRange(N * C, rowGrain(inner), [&](int64_t first, int64_t last) {
  for (int64_t p = first; p < last; ++p) {
    const float* src = x.fdata() + p * inner;
    float* dst = r.fmut() + p * inner;
    double mean = 0, var = 0;
    for (int64_t k = 0; k < inner; ++k) mean += src[k];
    mean /= double(std::max<int64_t>(inner, 1));
    for (int64_t k = 0; k < inner; ++k) var += (src[k] - mean) * (src[k] - mean);
    var /= double(std::max<int64_t>(inner, 1));
    float scale = float(1.0 / std::sqrt(var + epsilon));
    // Planes run through all channels of one batch item before the next, so the remainder is the
    // channel that picks gamma and beta.
    int64_t ch = p % C;
    // The mean is subtracted in double and only the difference is narrowed to float, which keeps
    // small deviations around a large mean.
    for (int64_t k = 0; k < inner; ++k)
      dst[k] = float(src[k] - mean) * scale * (gamma ? gamma[ch] : 1.0f) + (beta ? beta[ch] : 0.0f);
  }
  });
  c.setOutput(0, std::move(r));
}

}  // namespace

std::vector<KernelEntry> normalisationKernels() {
  return {
      {"reduce_sum", reduceKernel<Reduce::sum>},
      {"reduce_mean", reduceKernel<Reduce::mean>},
      {"reduce_prod", reduceKernel<Reduce::prod>},
      {"reduce_max", reduceKernel<Reduce::max>},
      {"reduce_min", reduceKernel<Reduce::min>},
      {"reduce_l1_norm", reduceKernel<Reduce::l1>},
      {"reduce_l2_norm", reduceKernel<Reduce::l2>},
      {"reduce_sum_square", reduceKernel<Reduce::sumSquare>},
      {"reduce_log_sum", reduceKernel<Reduce::logSum>},
      {"reduce_log_sum_exp", reduceKernel<Reduce::logSumExp>},
      {"reduce_argmax", argReduceKernel<true>},
      {"reduce_argmin", argReduceKernel<false>},
      {"softmax", softmaxKernel},
      {"layer_norm", layerNormKernel},
      {"batch_norm", batchNormKernel},
      {"instance_norm", instanceNormKernel},
  };
}

}  // namespace coreml::mil
