// Pooling (avg_pool, max_pool, l2_pool over 1 to 3 spatial dimensions) and
// upsampling (nearest neighbour, bilinear) on [N, C, *D] tensors.
#include <algorithm>
#include <cmath>
#include <limits>

#include "coreml/mil/ops.h"

namespace coreml::mil {

namespace {

// One spatial dimension of a pooling op. Padding after the input is not stored: it is already
// counted in out, and pool skips positions beyond in.
struct Window {
  int64_t in, out, kernel, stride, before;
};

// Per spatial dimension: output size and padding before, as for conv with
// dilation 1; ceil_mode rounds the window count up.
std::vector<Window> windows(const OpContext& c, const Tensor& x) {
  int64_t S = x.rank() - 2;
  if (S < 1 || S > 3) c.fail("x must be [N, C] with 1 to 3 spatial dimensions, has " + shapeText(x.shape));
  auto kernel = c.intsParam("kernel_sizes");
  bool present;
  // present is overwritten by each lookup, so the default for one parameter must be filled in
  // before the next is read.
  auto strides = c.intsParam("strides", &present);
  if (!present) strides.assign(size_t(S), 1);
  auto pad = c.intsParam("pad", &present);
  if (!present) pad.assign(size_t(2 * S), 0);
  std::string type = c.stringParam("pad_type", "valid");
  bool ceil = c.boolParam("ceil_mode", false);
  if (int64_t(kernel.size()) != S || int64_t(strides.size()) != S || int64_t(pad.size()) != 2 * S)
    c.fail("kernel_sizes, strides and pad must match the " + std::to_string(S) + " spatial dimensions");
  std::vector<Window> w(static_cast<size_t>(S));
  for (int64_t d = 0; d < S; ++d) {
    int64_t D = x.shape[size_t(d + 2)], K = kernel[size_t(d)], s = strides[size_t(d)];
    if (K < 1 || s < 1) c.fail("kernel sizes and strides must be positive");
    int64_t before = 0, after = 0;
    if (type == "custom") before = pad[size_t(2 * d)], after = pad[size_t(2 * d + 1)];
    else if (type == "same" || type == "same_lower") {
      // Enough padding for ceil(D / s) windows. With D = 5, s = 2 and K = 2 that is 3 windows and
      // a total of 1, which goes after the input for same and before it for same_lower. The bound
      // of 0 matters when the stride outruns the kernel.
      int64_t total = std::max<int64_t>(0, ((D + s - 1) / s - 1) * s + K - D);
      before = type == "same" ? total / 2 : total - total / 2;
      after = total - before;
    } else if (type != "valid") c.fail("unknown pad_type '" + type + "'");
    if (before < 0 || after < 0) c.fail("padding must not be negative");
    int64_t span = D + before + after - K;
    if (span < 0) c.fail("the kernel is larger than the padded input");
    // With D = 6, K = 3, s = 2 and no padding, span is 3: rounding down gives 2 windows and
    // ceil_mode gives 3, the last reaching past the input.
    int64_t out = ceil ? (span + s - 1) / s + 1 : span / s + 1;
    // Drops a last window that would start in the padding after the input. With D = 4, padding 1
    // and 1, K = 2 and s = 3, rounding up gives 3 windows, but the third starts at 6, beyond D +
    // before = 5, so 2 remain.
    if (ceil && (before > 0 || after > 0) && (out - 1) * s >= D + before) --out;
    w[size_t(d)] = Window{D, out, K, s, before};
  }
  return w;
}

enum class Pool { average, max, l2 };

void pool(OpContext& c, Pool kind) {
  const Tensor& x = c.required("x");
  if (!x.f) c.fail("x must be a float tensor");
  // Missing leading dimensions are filled with windows of size 1, so the same three nested loops
  // serve 1, 2 and 3 spatial dimensions.
  auto w = windows(c, x);
  bool exclude = c.boolParam("exclude_padding_from_average", false);
  while (w.size() < 3) w.insert(w.begin(), Window{1, 1, 1, 1, 0});
  Shape shape(x.shape.begin(), x.shape.begin() + 2);
  // The real windows sit at the end of w: for a rank 4 input, dimensions 2 and 3 read w[1] and
  // w[2].
  for (int64_t d = 2; d < x.rank(); ++d) shape.push_back(w[size_t(3 - (x.rank() - d))].out);
  Tensor out = allocate(x.dtype, shape);
  int64_t planes = x.shape[0] * x.shape[1];
  // These references are taken only after the filling is done, since an insertion may move the
  // vector's elements.
  const Window &a = w[0], &b = w[1], &e = w[2];
  int64_t inPlane = a.in * b.in * e.in, outPlane = a.out * b.out * e.out;
  for (int64_t p = 0; p < planes; ++p) {
    const float* src = x.fdata() + p * inPlane;
    float* dst = out.fmut() + p * outPlane;
    for (int64_t i = 0; i < a.out; ++i)
      for (int64_t j = 0; j < b.out; ++j)
        for (int64_t k = 0; k < e.out; ++k) {
          double acc = kind == Pool::max ? -std::numeric_limits<double>::infinity() : 0;
          int64_t inside = 0;
          for (int64_t u = 0; u < a.kernel; ++u)
            for (int64_t v = 0; v < b.kernel; ++v)
              for (int64_t t = 0; t < e.kernel; ++t) {
                // Window i starts at i * stride - before, so with padding 1 the first one begins
                // at -1.
                int64_t y0 = i * a.stride - a.before + u, y1 = j * b.stride - b.before + v, y2 = k * e.stride - e.before + t;
                // Padding is skipped rather than read as zero, so it cannot win a maximum over
                // negative values. It adds nothing to a sum either, and inside counts just the
                // real elements.
                if (y0 < 0 || y0 >= a.in || y1 < 0 || y1 >= b.in || y2 < 0 || y2 >= e.in) continue;
                double value = src[(y0 * b.in + y1) * e.in + y2];
                ++inside;
                if (kind == Pool::max) acc = std::max(acc, value);
                else if (kind == Pool::l2) acc += value * value;
                else acc += value;
              }
          // An average over a kernel of 2 with one padded cell and the value 6 gives 3, or 6 when
          // padding is excluded. The bound of 1 turns a window wholly in padding into 0 instead of
          // 0 / 0.
          double result = acc;
          if (kind == Pool::l2) result = std::sqrt(acc);
          else if (kind == Pool::average) result = acc / double(exclude ? std::max<int64_t>(inside, 1) : a.kernel * b.kernel * e.kernel);
          dst[(i * b.out + j) * e.out + k] = float(result);
        }
  }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

void avgPoolKernel(OpContext& c) { pool(c, Pool::average); }
void maxPoolKernel(OpContext& c) { pool(c, Pool::max); }
void l2PoolKernel(OpContext& c) { pool(c, Pool::l2); }

// The last two dimensions of x scaled; everything before them is planes.
struct Planes {
  int64_t count, H, W;
};

// A [2, 3, 4, 5] input is 6 planes of 4 by 5. An empty plane gives a count of 0, which avoids the
// division and keeps the callers' loops from reading x.
Planes planes(const OpContext& c, const Tensor& x) {
  if (x.rank() < 3 || !x.f) c.fail("x must be a float tensor of rank 3 or more");
  int64_t H = x.shape[size_t(x.rank() - 2)], W = x.shape.back();
  return {H * W == 0 ? 0 : x.count() / (H * W), H, W};
}

// floor(length × scale), refused where no tensor could have it: the cast
// of a larger double to an integer is undefined.
int64_t scaledLength(OpContext& c, int64_t length, double scale) {
  const double scaled = std::floor(double(length) * scale);
  // Written as a negated comparison so that NaN is refused along with infinity and large values.
  if (!(scaled < 0x1p62)) c.fail("scale factors give an output too large");
  return int64_t(scaled);
}

// Relies on planes having checked the rank, as it indexes the last two dimensions.
Tensor scaledOutput(const Tensor& x, int64_t H, int64_t W) {
  Shape shape = x.shape;
  shape[shape.size() - 2] = H;
  shape.back() = W;
  return allocate(x.dtype, shape);
}

void upsampleNearestKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  Planes p = planes(c, x);
  double sh = c.floatParam("scale_factor_height", 1), sw = c.floatParam("scale_factor_width", 1);
  // The negated form also refuses NaN, which would pass a test for sh <= 0.
  if (!(sh > 0) || !(sw > 0)) c.fail("scale factors must be positive");
  int64_t H = scaledLength(c, p.H, sh), W = scaledLength(c, p.W, sw);
  Tensor out = scaledOutput(x, H, W);
  for (int64_t n = 0; n < p.count; ++n)
    for (int64_t i = 0; i < H; ++i)
      for (int64_t j = 0; j < W; ++j) {
        // With a scale of 2, output rows 0 to 3 read source rows 0, 0, 1, 1. The bound guards
        // against a quotient that rounds up to p.H.
        int64_t si = std::min(p.H - 1, int64_t(std::floor(double(i) / sh)));
        int64_t sj = std::min(p.W - 1, int64_t(std::floor(double(j) / sw)));
        out.fmut()[(n * H + i) * W + j] = x.fdata()[(n * p.H + si) * p.W + sj];
      }
  c.setOutput(0, std::move(out));
}

// For 2 inputs and 4 outputs, aligned corners give 0, 1/3, 2/3, 1; half pixels give 0, 0.25, 0.75,
// 1 after clamping; the plain ratio gives 0, 0.5, 1, 1.
double sourceCoordinate(int64_t o, int64_t in, int64_t out, bool alignCorners, bool halfPixel) {
  double x;
  if (alignCorners) x = out > 1 ? double(o) * double(in - 1) / double(out - 1) : 0;
  else if (halfPixel) x = (double(o) + 0.5) * double(in) / double(out) - 0.5;
  else x = double(o) * double(in) / double(out);
  // Clamping makes positions outside the input repeat the edge value, and keeps the caller's floor
  // a valid index.
  return std::clamp(x, 0.0, double(in - 1));
}

void upsampleBilinearKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  Planes p = planes(c, x);
  double sh = c.floatParam("scale_factor_height", 1), sw = c.floatParam("scale_factor_width", 1);
  if (!(sh > 0) || !(sw > 0)) c.fail("scale factors must be positive");
  bool align = c.boolParam("align_corners", true);
  // Half-pixel centres default to the opposite of align_corners, and have no effect when it is
  // true, because sourceCoordinate tests alignment first.
  bool half = c.boolParam("half_pixel_centers", !align);
  int64_t H = scaledLength(c, p.H, sh), W = scaledLength(c, p.W, sw);
  Tensor out = scaledOutput(x, H, W);
  for (int64_t n = 0; n < p.count; ++n)
    for (int64_t i = 0; i < H; ++i) {
      double y = sourceCoordinate(i, p.H, H, align, half);
      // On the last source row y1 falls back to y0 and fy is 0, so nothing beyond the plane is
      // read.
      int64_t y0 = int64_t(std::floor(y)), y1 = std::min(y0 + 1, p.H - 1);
      double fy = y - double(y0);
      for (int64_t j = 0; j < W; ++j) {
        double xx = sourceCoordinate(j, p.W, W, align, half);
        int64_t x0 = int64_t(std::floor(xx)), x1 = std::min(x0 + 1, p.W - 1);
        double fx = xx - double(x0);
        const float* src = x.fdata() + n * p.H * p.W;
        // Blends along the width in both rows, then between the rows by fy: a top of 2 and a
        // bottom of 4 with fy = 0.25 give 2.5.
        double top = src[y0 * p.W + x0] * (1 - fx) + src[y0 * p.W + x1] * fx;
        double bottom = src[y1 * p.W + x0] * (1 - fx) + src[y1 * p.W + x1] * fx;
        out.fmut()[(n * H + i) * W + j] = float(top * (1 - fy) + bottom * fy);
      }
    }
  roundIfHalf(out);
  c.setOutput(0, std::move(out));
}

}  // namespace

std::vector<KernelEntry> poolingKernels() {
  return {{"avg_pool", avgPoolKernel},
          {"max_pool", maxPoolKernel},
          {"l2_pool", l2PoolKernel},
          {"upsample_nearest_neighbor", upsampleNearestKernel},
          {"upsample_bilinear", upsampleBilinearKernel}};
}

}  // namespace coreml::mil
