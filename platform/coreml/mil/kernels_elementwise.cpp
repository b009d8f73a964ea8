// Elementwise kernels: binary arithmetic and comparisons under broadcasting,
// unary maths, activations, select and cast. Floats compute in fp32; int32
// arithmetic wraps as two's complement.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "coreml/half.h"
#include "coreml/mil/broadcast.h"
#include "coreml/mil/ops.h"
#include "coreml/mil/vector_math.h"

namespace coreml::mil {

namespace {

// Elements per chunk: below this a thread costs more than it saves.
constexpr int64_t kGrain = 16384;

// Keeps the low 32 bits and reads them as signed. For example 2147483647 + 1, computed in 64 bits
// as 2147483648, comes back as -2147483648.
int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// Rounds the quotient toward negative infinity, where C++ division truncates toward zero. The
// division below relies on fail not returning when b is 0.
int32_t floorDiv(int32_t a, int32_t b, const OpContext& c) {
  if (b == 0) c.fail("integer division by zero");
  // The true quotient 2147483648 does not fit in int32 and the native division would be undefined.
  // Returning a gives the wrapped result.
  if (a == std::numeric_limits<int32_t>::min() && b == -1) return a;
  int32_t q = a / b;
  // A remainder with operands of opposite sign means truncation rounded up. For -7 and 2, q is -3
  // with remainder -1, so it drops to -4. For -8 and 2 there is no remainder and -4 stands.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the sign of the divisor, so it pairs with floorDiv: a equals b * floorDiv(a, b)
// + floorMod(a, b).
int32_t floorMod(int32_t a, int32_t b, const OpContext& c) {
  if (b == 0) c.fail("integer modulo by zero");
  // Anything modulo -1 is 0, and leaving early avoids the undefined minimum int32 % -1.
  if (b == -1) return 0;
  int32_t r = a % b;
  // For -7 and 3, r is -1 and becomes 2. For 7 and -3, r is 1 and becomes -2.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// The order matters: isComparison tests the range eq to le and isLogical tests everything from
// land on. A new arithmetic kind belongs before eq and a new logical kind after land.
enum class Binary { add, sub, mul, div, floorDiv, mod, pow, max, min, eq, ne, gt, ge, lt, le, land, lor, lxor };

bool isComparison(Binary k) { return k >= Binary::eq && k <= Binary::le; }
bool isLogical(Binary k) { return k >= Binary::land; }

// Comparisons come back as 1.0f or 0.0f, which binaryKernel converts to int32 for its boolean
// result. A zero divisor raises no failure here, unlike in intBinary: the result is an infinity or
// NaN.
float floatBinary(Binary k, float x, float y) {
  switch (k) {
    case Binary::add: return x + y;
    case Binary::sub: return x - y;
    case Binary::mul: return x * y;
    case Binary::div: return x / y;
    case Binary::floorDiv: return std::floor(x / y);
    // fmod gives the sign of x, so a remainder whose sign differs from y is shifted by y: -7 mod 3
    // goes from -1 to 2. A NaN remainder fails the sign test when y is 0 and is returned as it is.
    case Binary::mod: { float r = std::fmod(x, y); return (r != 0 && ((r < 0) != (y < 0))) ? r + y : r; }
    case Binary::pow: return std::pow(x, y);
    case Binary::max: return std::max(x, y);
    case Binary::min: return std::min(x, y);
    case Binary::eq: return x == y;
    case Binary::ne: return x != y;
    case Binary::gt: return x > y;
    case Binary::ge: return x >= y;
    case Binary::lt: return x < y;
    case Binary::le: return x <= y;
    // The logical kinds would end here, but binaryKernel admits them for bool tensors alone, and
    // those take the integer path.
    default: return 0;
  }
}

int32_t intBinary(Binary k, int32_t x, int32_t y, const OpContext& c) {
  switch (k) {
    // Widening x first makes the sum 64-bit, so signed overflow cannot occur before wrap cuts the
    // result down. The same holds for the difference and for the product, whose magnitude is at
    // most 2^62.
    case Binary::add: return wrap(int64_t(x) + y);
    case Binary::sub: return wrap(int64_t(x) - y);
    case Binary::mul: return wrap(int64_t(x) * y);
    // Integer real_div and floor_div share one result: -7 over 2 is -4 for both.
    case Binary::div: case Binary::floorDiv: return floorDiv(x, y, c);
    case Binary::mod: return floorMod(x, y, c);
    // The power is taken in double and its fraction dropped, so 2 to the power -1 gives 0. 2 to
    // the power 33 is 8589934592, whose low 32 bits are zero, so it wraps to 0.
    case Binary::pow: return wrap(int64_t(std::pow(double(x), double(y))));
    case Binary::max: return std::max(x, y);
    case Binary::min: return std::min(x, y);
    case Binary::eq: return x == y;
    case Binary::ne: return x != y;
    case Binary::gt: return x > y;
    case Binary::ge: return x >= y;
    case Binary::lt: return x < y;
    case Binary::le: return x <= y;
    case Binary::land: return (x != 0) && (y != 0);
    case Binary::lor: return (x != 0) || (y != 0);
    case Binary::lxor: return (x != 0) != (y != 0);
  }
  return 0;
}

template <Binary K>
void binaryKernel(OpContext& c) {
  // K is a template argument, so each operator gets its own instantiation and the compiler can
  // settle the switch in floatBinary or intBinary once instead of per element.
  const Tensor& x = c.required("x");
  const Tensor& y = c.required("y");
  if (x.dtype != y.dtype)
    c.fail(std::string("x is ") + dtypeName(x.dtype) + " but y is " + dtypeName(y.dtype));
  // Logical kinds take bool and the others take numbers. Both tests are needed because bool and
  // integer tensors share int32 storage, so the loops below could not tell them apart.
  if (isLogical(K) && x.dtype != DType::boolean) c.fail("inputs must be bool");
  if (!isLogical(K) && x.dtype == DType::boolean) c.fail("inputs must be numbers");
  Shape out = broadcastShapes(c, x.shape, y.shape);
  // Comparisons and logical kinds yield bool whatever they read. The arithmetic kinds keep the
  // input dtype.
  DType outType = (isComparison(K) || isLogical(K)) ? DType::boolean : x.dtype;
  Tensor r = allocate(outType, out);
  // These strides turn a position in the output into a position in each input. In the loops below
  // i indexes the result, p indexes x and q indexes y.
  auto sa = broadcastStrides(x.shape, out), sb = broadcastStrides(y.shape, out);
  // The path depends on how the values are stored. A float input can still have an integer-stored
  // result, which is why r.f is tested separately.
  if (x.f) {
    const float *a = x.fdata(), *b = y.fdata();
    if (r.f) {
      float* o = r.fmut();
      // With equal shapes the three positions coincide, so plain ranges can be split over threads
      // with no stride mapping.
      if (x.shape == y.shape) {
        c.parallel().forRange(r.count(), kGrain, [&](int64_t first, int64_t last) {
          for (int64_t k = first; k < last; ++k) o[k] = floatBinary(K, a[k], b[k]);
        });
      } else {
        parallelBroadcast(c.parallel(), out, sa, sb, [&](int64_t i, int64_t p, int64_t q) { o[i] = floatBinary(K, a[p], b[q]); });
      }
    } else {
      // A float comparison: the 1.0f or 0.0f from floatBinary is stored as 1 or 0.
      int32_t* o = r.imut();
      parallelBroadcast(c.parallel(), out, sa, sb, [&](int64_t i, int64_t p, int64_t q) { o[i] = int32_t(floatBinary(K, a[p], b[q])); });
    }
  } else {
    const int32_t *a = x.idata(), *b = y.idata();
    int32_t* o = r.imut();
    // This loop is given no thread pool, unlike the float paths. A zero divisor can make intBinary
    // fail partway, before r has been handed over as an output.
    forEachBroadcast(out, sa, sb, [&](int64_t i, int64_t p, int64_t q) { o[i] = intBinary(K, a[p], b[q], c); });
  }
  c.setOutput(0, std::move(r));
}

// Unary float maps over a whole tensor.
template <typename F>
void mapFloats(OpContext& c, const Tensor& x, F f) {
  // The kernels built on this helper reject integers and bools here. abs is the exception, as it
  // handles integers itself before calling.
  if (!x.f) c.fail("x must be a float tensor");
  Tensor r = allocate(x.dtype, x.shape);
  const float* a = x.fdata();
  float* o = r.fmut();
  // Ranges may run at the same time, so f must depend on its argument alone and keep no mutable
  // state.
  c.parallel().forRange(x.count(), kGrain, [&](int64_t first, int64_t last) {
    for (int64_t k = first; k < last; ++k) o[k] = f(a[k]);
  });
  c.setOutput(0, std::move(r));
}

// A unary float map over a whole tensor that runs on contiguous pieces.
void mapPieces(OpContext& c, const Tensor& x, void (*f)(const float*, float*, int64_t)) {
  if (!x.f) c.fail("x must be a float tensor");
  Tensor r = allocate(x.dtype, x.shape);
  const float* a = x.fdata();
  float* o = r.fmut();
  // f receives a start in the input, a start in the output and a length: the range [16384, 32768)
  // gives 16384 elements. Where the pieces begin must not affect the result, so f has to treat
  // elements independently.
  c.parallel().forRange(x.count(), kGrain, [&](int64_t first, int64_t last) { f(a + first, o + first, last - first); });
  c.setOutput(0, std::move(r));
}

// For a large negative x, exp(-x) overflows to infinity and the quotient becomes 0, the correct
// limit.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

void absKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (x.f) return mapFloats(c, x, [](float v) { return std::fabs(v); });
  Tensor r = allocate(x.dtype, x.shape);
  // The negation runs in 64 bits because the minimum int32 has no positive counterpart. It wraps
  // back to itself.
  for (int64_t k = 0; k < x.count(); ++k) r.imut()[k] = x.idata()[k] < 0 ? wrap(-int64_t(x.idata()[k])) : x.idata()[k];
  c.setOutput(0, std::move(r));
}

void clipKernel(OpContext& c) {
  // The infinite defaults leave that side unbounded when a parameter is absent.
  float alpha = float(c.floatParam("alpha", -INFINITY)), beta = float(c.floatParam("beta", INFINITY));
  // The upper bound is applied last, so beta wins if alpha exceeds it. With v as the first
  // argument of std::max, a NaN compares false and passes through both calls.
  mapFloats(c, c.required("x"), [=](float v) { return std::min(std::max(v, alpha), beta); });
}

void geluKernel(OpContext& c) {
  std::string mode = c.stringParam("mode", "EXACT");
  const Tensor& x = c.required("x");
  // The three modes approximate one curve: at v = 1 the exact form gives about 0.8413, the tanh
  // form 0.8412 and the sigmoid form 0.8458.
  if (mode == "EXACT") return mapFloats(c, x, [](float v) { return 0.5f * v * (1.0f + std::erf(v * float(M_SQRT1_2))); });
  if (mode == "TANH_APPROXIMATION")
    return mapFloats(c, x, [](float v) { return 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v))); });
  if (mode == "SIGMOID_APPROXIMATION") return mapFloats(c, x, [](float v) { return v * sigmoid(1.702f * v); });
  c.fail("unknown mode '" + mode + "'");
}

void leakyReluKernel(OpContext& c) {
  float alpha = float(c.floatParam("alpha", 0.01));
  // With the default alpha, -5 maps to -0.05. A NaN takes the second branch and stays NaN.
  mapFloats(c, c.required("x"), [=](float v) { return v >= 0 ? v : alpha * v; });
}

void eluKernel(OpContext& c) {
  float alpha = float(c.floatParam("alpha", 1.0));
  // Negative inputs level off at -alpha: with alpha 1, v = -1 gives about -0.632.
  mapFloats(c, c.required("x"), [=](float v) { return v > 0 ? v : alpha * (std::exp(v) - 1); });
}

void thresholdKernel(OpContext& c) {
  float alpha = float(c.floatParam("alpha", 0));
  mapFloats(c, c.required("x"), [=](float v) { return std::max(v, alpha); });
}

void logKernel(OpContext& c) {
  // The default is below the normal float range and rounds to the smallest subnormal, so the log
  // of 0 comes out near -103.28 instead of negative infinity.
  float epsilon = float(c.floatParam("epsilon", 1e-45));
  mapFloats(c, c.required("x"), [=](float v) { return std::log(v + epsilon); });
}

void rsqrtKernel(OpContext& c) {
  float epsilon = float(c.floatParam("epsilon", 1e-12));
  // Epsilon is added under the root, so with the default an input of 0 gives about 1e6 rather than
  // infinity.
  mapFloats(c, c.required("x"), [=](float v) { return 1.0f / std::sqrt(v + epsilon); });
}

void inverseKernel(OpContext& c) {
  float epsilon = float(c.floatParam("epsilon", 1e-4));
  // Epsilon is added with its own sign and not that of v. With the default, 0 maps to about 10000.
  mapFloats(c, c.required("x"), [=](float v) { return 1.0f / (v + epsilon); });
}

void scaledTanhKernel(OpContext& c) {
  float alpha = float(c.floatParam("alpha", 1.0)), beta = float(c.floatParam("beta", 1.0));
  mapFloats(c, c.required("x"), [=](float v) { return alpha * std::tanh(beta * v); });
}

void linearActivationKernel(OpContext& c) {
  float alpha = float(c.floatParam("alpha", 1.0)), beta = float(c.floatParam("beta", 0.0));
  mapFloats(c, c.required("x"), [=](float v) { return alpha * v + beta; });
}

void sigmoidHardKernel(OpContext& c) {
  float alpha = float(c.floatParam("alpha", 0.2)), beta = float(c.floatParam("beta", 0.5));
  // With the defaults, 1 maps to 0.7, while inputs up to -2.5 give 0 and inputs from 2.5 give 1.
  mapFloats(c, c.required("x"), [=](float v) { return std::min(std::max(alpha * v + beta, 0.0f), 1.0f); });
}

void logicalNotKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  if (x.dtype != DType::boolean) c.fail("x must be bool");
  Tensor r = allocate(DType::boolean, x.shape);
  for (int64_t k = 0; k < x.count(); ++k) r.imut()[k] = x.idata()[k] == 0;
  c.setOutput(0, std::move(r));
}

void identityKernel(OpContext& c) { c.setOutput(0, c.required("x")); }

int32_t saturate(double v, double lo, double hi) {
  if (std::isnan(v)) return 0;
  return int32_t(std::clamp(std::trunc(v), lo, hi));
}

void castKernel(OpContext& c) {
  const Tensor& x = c.required("x");
  std::string name = c.stringParam("dtype", "");
  DType to;
  if (!parseDType(name, to)) c.fail("unknown dtype '" + name + "'");
  struct Range {
    DType dtype;
    double lo, hi;
  };
  // Integer destinations with their limits. They all sit in int32 storage, so the clamp is what
  // holds a value to the narrower type.
  static const Range ranges[] = {{DType::int32, -2147483648.0, 2147483647.0}, {DType::int16, -32768, 32767},
                                 {DType::uint16, 0, 65535}, {DType::int8, -128, 127}, {DType::uint8, 0, 255},
                                 {DType::boolean, 0, 1}};
  if (x.dtype == DType::string) c.fail("cannot cast a string");
  Tensor r = allocate(to, x.shape);
  int64_t n = x.count();
  if (isFloat(to)) {
    // Integers beyond 2^24 may lose their low bits here: 16777217 becomes 16777216.
    for (int64_t k = 0; k < n; ++k) r.fmut()[k] = float(x.at(k));
    roundIfHalf(r);
  } else {
    const Range* range = nullptr;
    for (const auto& rr : ranges)
      if (rr.dtype == to) range = &rr;
    // The destination parsed as a dtype but is neither a float nor in the table.
    if (range == nullptr) c.fail("cannot cast to " + name);
    for (int64_t k = 0; k < n; ++k) {
      double v = x.at(k);
      // Bool tests for non-zero instead of truncating, so 0.5 becomes 1 where saturate would give
      // 0. NaN also becomes 1.
      r.imut()[k] = to == DType::boolean ? int32_t(v != 0) : saturate(v, range->lo, range->hi);
    }
  }
  c.setOutput(0, std::move(r));
}

void selectKernel(OpContext& c) {
  const Tensor& cond = c.required("cond");
  const Tensor& a = c.required("a");
  const Tensor& b = c.required("b");
  if (a.dtype != b.dtype) c.fail("a and b have different dtypes");
  if (cond.dtype != DType::boolean) c.fail("cond must be bool");
  // The three shapes are joined in two steps, so cond may broadcast against the values as well as
  // the other way round.
  Shape out = broadcastShapes(c, broadcastShapes(c, cond.shape, a.shape), b.shape);
  // a and b are expanded to the full output shape, so i indexes them directly and only cond needs
  // stride mapping.
  Tensor ab = broadcastTo(a, out), bb = broadcastTo(b, out);
  auto sc = broadcastStrides(cond.shape, out);
  // Fills the second stride slot that forEachBroadcast expects. The position it produces is
  // ignored by both lambdas.
  std::vector<int64_t> unit = broadcastStrides(out, out);
  Tensor r = allocate(a.dtype, out);
  const int32_t* k = cond.idata();
  if (r.f) {
    const float *pa = ab.fdata(), *pb = bb.fdata();
    float* o = r.fmut();
    forEachBroadcast(out, sc, unit, [&](int64_t i, int64_t p, int64_t) { o[i] = k[p] ? pa[i] : pb[i]; });
  } else {
    const int32_t *pa = ab.idata(), *pb = bb.idata();
    int32_t* o = r.imut();
    forEachBroadcast(out, sc, unit, [&](int64_t i, int64_t p, int64_t) { o[i] = k[p] ? pa[i] : pb[i]; });
  }
  c.setOutput(0, std::move(r));
}

// Builds a table entry whose expr is computed from v. Commas in expr must stay inside parentheses,
// as in std::max(v, 0.0f), or the preprocessor splits the argument.
#define UNARY(name, expr) \
  { name, [](OpContext& c) { mapFloats(c, c.required("x"), [](float v) -> float { return expr; }); } }

}  // namespace

std::vector<KernelEntry> elementwiseKernels() {
  // Maps operator names to kernels. Some formulas hide a choice: sign gives 0 for NaN, round sends
  // 2.5 to 2 under the default rounding mode, and softplus uses exp(-|v|) so that v = 100 gives
  // 100 where exp(v) would overflow a float.
  return {
      {"add", binaryKernel<Binary::add>},
      {"sub", binaryKernel<Binary::sub>},
      {"mul", binaryKernel<Binary::mul>},
      {"real_div", binaryKernel<Binary::div>},
      {"floor_div", binaryKernel<Binary::floorDiv>},
      {"mod", binaryKernel<Binary::mod>},
      {"pow", binaryKernel<Binary::pow>},
      {"maximum", binaryKernel<Binary::max>},
      {"minimum", binaryKernel<Binary::min>},
      {"equal", binaryKernel<Binary::eq>},
      {"not_equal", binaryKernel<Binary::ne>},
      {"greater", binaryKernel<Binary::gt>},
      {"greater_equal", binaryKernel<Binary::ge>},
      {"less", binaryKernel<Binary::lt>},
      {"less_equal", binaryKernel<Binary::le>},
      {"logical_and", binaryKernel<Binary::land>},
      {"logical_or", binaryKernel<Binary::lor>},
      {"logical_xor", binaryKernel<Binary::lxor>},
      {"abs", absKernel},
      UNARY("sign", float((v > 0) - (v < 0))),
      UNARY("square", v * v),
      {"exp", [](OpContext& c) { mapPieces(c, c.required("x"), vmath::exp); }},
      UNARY("exp2", std::exp2(v)),
      UNARY("sqrt", std::sqrt(v)),
      UNARY("sin", std::sin(v)),
      UNARY("cos", std::cos(v)),
      UNARY("tan", std::tan(v)),
      UNARY("sinh", std::sinh(v)),
      UNARY("cosh", std::cosh(v)),
      UNARY("tanh", std::tanh(v)),
      UNARY("asin", std::asin(v)),
      UNARY("acos", std::acos(v)),
      UNARY("atan", std::atan(v)),
      UNARY("atanh", std::atanh(v)),
      UNARY("erf", std::erf(v)),
      UNARY("floor", std::floor(v)),
      UNARY("ceil", std::ceil(v)),
      UNARY("round", std::nearbyint(v)),
      UNARY("relu", std::max(v, 0.0f)),
      UNARY("relu6", std::min(std::max(v, 0.0f), 6.0f)),
      {"sigmoid", [](OpContext& c) { mapPieces(c, c.required("x"), vmath::sigmoid); }},
      {"silu", [](OpContext& c) { mapPieces(c, c.required("x"), vmath::silu); }},
      UNARY("softplus", std::log1p(std::exp(-std::fabs(v))) + std::max(v, 0.0f)),
      UNARY("softsign", v / (1 + std::fabs(v))),
      {"log", logKernel},
      {"rsqrt", rsqrtKernel},
      {"inverse", inverseKernel},
      {"clip", clipKernel},
      {"threshold", thresholdKernel},
      {"gelu", geluKernel},
      {"leaky_relu", leakyReluKernel},
      {"elu", eluKernel},
      {"scaled_tanh", scaledTanhKernel},
      {"linear_activation", linearActivationKernel},
      {"sigmoid_hard", sigmoidHardKernel},
      {"logical_not", logicalNotKernel},
      {"identity", identityKernel},
      {"cast", castKernel},
      {"select", selectKernel},
  };
}

}  // namespace coreml::mil
