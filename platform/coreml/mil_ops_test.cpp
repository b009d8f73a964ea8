// Each op family through small programs written by the test, against
// values computed here: broadcasting, activations, casts and fp16 rounding,
// matrix products and convolutions (against plain loops), layout ops,
// normalisations and reductions.
#include <cmath>
#include <tuple>

#include "coreml/half.h"
#include "coreml/mil/packed_products.h"
#include "coreml/mil_op_test_fixture.h"

namespace coreml {
namespace {

using namespace coreml::testing;

// Adds nothing to the fixture beyond a suite name. GoogleTest builds a new fixture object for
// every TEST_F, so the writer and the case counter start afresh, and a blob offset got from
// `writer` is good only inside the test that added it.
class MilOpsTest : public MilOpTest {};

// The double twin of `fiota`: inputs are floats but expected values are doubles. iota(3) gives 1,
// 2, 3, and n of zero gives an empty vector.
std::vector<double> iota(int n, double start = 1) {
  std::vector<double> v;
  for (int k = 0; k < n; ++k) v.push_back(start + k);
  return v;
}

TEST_F(MilOpsTest, ElementwiseBroadcasting) {
  // Shapes line up from the right. In "add row" b is reused for both rows, so 1 + 10 = 11 and 4 +
  // 10 = 14; in "mul outer" both sides stretch. The last case adds quotient and remainder to tell
  // flooring from truncation: -7 floors to -4 with remainder 1, giving -3, where truncation would
  // give -3 and -1, hence -4.
  check({
      {"add row", "tensor<fp32, [2, 3]> x, tensor<fp32, [3]> b", "tensor<fp32, [2, 3]> y = add(x = x, y = b);\n",
       {{"x", {2, 3}, fiota(6)}, {"b", {3}, {10, 20, 30}}}, {2, 3}, {11, 22, 33, 14, 25, 36}},
      {"mul outer", "tensor<fp32, [2, 1]> x, tensor<fp32, [1, 3]> b", "tensor<fp32, [2, 3]> y = mul(x = x, y = b);\n",
       {{"x", {2, 1}, {2, 3}}, {"b", {1, 3}, {1, 10, 100}}}, {2, 3}, {2, 20, 200, 3, 30, 300}},
      {"sub inline scalar", "tensor<fp32, [3]> x", "tensor<fp32, [3]> y = sub(x = x, y = fp32(0x1p+0));\n",
       {{"x", {3}, {1, 2, 3}}}, {3}, {0, 1, 2}},
      {"real_div rank 0", "tensor<fp32, [2]> x", "fp32 two = const()[val = fp32(2.0)];\ntensor<fp32, [2]> y = real_div(x = two, y = x);\n",
       {{"x", {2}, {4, -8}}}, {2}, {0.5, -0.25}},
      {"maximum", "tensor<fp32, [4]> x, tensor<fp32, []> b", "tensor<fp32, [4]> y = maximum(x = x, y = b);\n",
       {{"x", {4}, {-1, 0, 1, 2}}, {"b", {}, {0.5}}}, {4}, {0.5, 0.5, 1, 2}},
      {"pow", "tensor<fp32, [3]> x", "tensor<fp32, [3]> y = pow(x = x, y = fp32(3.0));\n", {{"x", {3}, {-2, 0.5, 3}}}, {3}, {-8, 0.125, 27}},
      {"less then select", "tensor<fp32, [2, 2]> x, tensor<fp32, [2]> b",
       "tensor<bool, [2, 2]> m = less(x = x, y = b);\ntensor<fp32, [2, 2]> y = select(a = x, b = b, cond = m);\n",
       {{"x", {2, 2}, {1, 5, 3, 0}}, {"b", {2}, {2, 2}}}, {2, 2}, {1, 2, 2, 0}},
      {"select -inf scalar", "tensor<fp32, [3]> x",
       "tensor<bool, [3]> m = greater(x = x, y = fp32(0.0));\ntensor<fp32, [3]> y = select(a = x, b = fp32(-inf), cond = m);\n",
       {{"x", {3}, {1, -1, 2}}}, {3}, {1, -INFINITY, 2}},
      {"int floor_div and mod", "tensor<int32, [4]> x",
       "tensor<int32, [4]> q = floor_div(x = x, y = int32(2));\ntensor<int32, [4]> r = mod(x = x, y = int32(2));\n"
       "tensor<int32, [4]> y = add(x = q, y = r);\n",
       {{"x", {4}, {-7, 7, -1, 0}, MLMultiArrayDataType::int32}}, {4}, {-4 + 1, 3 + 1, -1 + 1, 0}},
  });
}

TEST_F(MilOpsTest, UnaryAndActivations) {
  // The lowest input is -2, so the epsilons given to log and rsqrt below must stay above 2: with 4
  // and 3 their smallest arguments are 2 and 1. Adding a lower input here means raising those too.
  std::vector<float> x = {-2, -0.5f, 0, 0.25f, 3};
  // Applies f in double to every input, so the reference's own rounding stays far below the 1e-5
  // tolerance of the comparison.
  auto each = [&](auto f) {
    std::vector<double> out;
    for (float v : x) out.push_back(f(double(v)));
    return out;
  };
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  std::string p = "tensor<fp32, [5]> x";
  // Builds a case around one op call on `x`. The output name and tolerance are left to the
  // defaults of OpCase, so the op text must yield five fp32 values, which the program names y.
  auto one = [&](std::string name, std::string op, std::vector<double> expected) {
    return OpCase{name, p, "tensor<fp32, [5]> y = " + op + ";\n", {{"x", {5}, x}}, {5}, expected};
  };
  // Epsilon is added to the input before the function is taken: for -2, "log epsilon" expects
  // ln(2) and "rsqrt" expects 1 / sqrt(1) = 1. A gelu without a mode is held to the erf form, and
  // the tanh form has to be asked for.
  std::vector<OpCase> cases = {
      one("relu", "relu(x = x)", each([](double v) { return v > 0 ? v : 0; })),
      one("sigmoid", "sigmoid(x = x)", each(sig)),
      one("silu", "silu(x = x)", each([&](double v) { return v * sig(v); })),
      one("tanh", "tanh(x = x)", each([](double v) { return std::tanh(v); })),
      one("exp", "exp(x = x)", each([](double v) { return std::exp(v); })),
      one("gelu exact", "gelu(x = x)", each([](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); })),
      one("gelu tanh", "gelu(mode = string(\"TANH_APPROXIMATION\"), x = x)",
          each([](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); })),
      one("clip", "clip(alpha = fp32(-1.0), beta = fp32(1.0), x = x)", each([](double v) { return std::clamp(v, -1.0, 1.0); })),
      one("log epsilon", "log(epsilon = fp32(4.0), x = x)", each([](double v) { return std::log(v + 4); })),
      one("rsqrt", "rsqrt(epsilon = fp32(3.0), x = x)", each([](double v) { return 1 / std::sqrt(v + 3); })),
      one("softplus", "softplus(x = x)", each([](double v) { return std::log1p(std::exp(v)); })),
  };
  check(cases);
}

TEST_F(MilOpsTest, CastsRoundThroughHalfAndSaturate) {
  // The values sit on the edges of fp16. 65504 is its largest finite value, 65519 still rounds
  // down to it, and 65520 is the halfway point that goes to infinity. 5.9604645e-8 is the smallest
  // subnormal, while 1e-8 is less than half of that and becomes zero. 3e9 is beyond int32.
  std::vector<float> x = {65504, 65519, 65520, 1e-8f, 5.9604645e-8f, -0.0f, 2.7f, -2.7f, 3e9f};
  std::vector<double> half;
  // These expectations come from the helpers `halfBits` and `halfToFloat`, not from literals, so
  // they alone would not notice a mistake shared with the cast. The three checks after the cases
  // pin the edge values by hand.
  for (float v : x) half.push_back(double(halfToFloat(support::halfBits(v))));
  // The int32 cast drops the fraction toward zero (2.7 gives 2, -2.7 gives -2) and clamps 3e9 to
  // 2147483647. For bool, any nonzero value is true, even 1e-8, while -0.0 is false; the result is
  // cast on to int32 so that 0 and 1 can be compared as numbers.
  check({
      {"to fp16 and back", "tensor<fp32, [9]> x",
       "tensor<fp16, [9]> h = cast(dtype = string(\"fp16\"), x = x);\ntensor<fp32, [9]> y = cast(dtype = string(\"fp32\"), x = h);\n",
       {{"x", {9}, x}}, {9}, half},
      {"to int32", "tensor<fp32, [9]> x", "tensor<int32, [9]> y = cast(dtype = string(\"int32\"), x = x);\n", {{"x", {9}, x}}, {9},
       {65504, 65519, 65520, 0, 0, 0, 2, -2, 2147483647.0}},
      {"to bool", "tensor<fp32, [9]> x",
       "tensor<bool, [9]> b = cast(dtype = string(\"bool\"), x = x);\ntensor<int32, [9]> y = cast(dtype = string(\"int32\"), x = b);\n",
       {{"x", {9}, x}}, {9}, {1, 1, 1, 1, 1, 0, 1, 1, 1}},
  });
  // Literal anchors for the helper-made expectations: 65520 overflows to infinity, 65519 falls
  // back to 65504 and 1e-8 vanishes.
  EXPECT_EQ(half[2], INFINITY);
  EXPECT_EQ(half[1], 65504);
  EXPECT_EQ(half[3], 0);
}

// Reference 1-D convolution with zero padding.
std::vector<double> conv1d(const std::vector<float>& x, int64_t cin, int64_t t, const std::vector<float>& w, int64_t cout,
                           int64_t k, int64_t stride, int64_t dilation, int64_t before, int64_t after, int64_t groups,
                           const std::vector<float>& bias) {
  // Channels per group on the input and output side. `groups` must divide both counts. x is one
  // item laid out [cin, t] and w is [cout, cg, k]; a depthwise call with cin = cout = groups gives
  // cg = og = 1.
  int64_t cg = cin / groups, og = cout / groups;
  // `ke` is the span of the dilated kernel. With t = 11, k = 5, stride 2, dilation 2 and padding 3
  // and 1, ke = 9 and tout = (11 + 4 - 9) / 2 + 1 = 4. The padded input must be at least `ke` long
  // for the formula to hold.
  int64_t ke = (k - 1) * dilation + 1, tout = (t + before + after - ke) / stride + 1;
  std::vector<double> y;
  // Output channel outside, position inside, so the flat result is already in [cout, tout] order
  // and can be compared with the op's output directly.
  for (int64_t o = 0; o < cout; ++o)
    for (int64_t p = 0; p < tout; ++p) {
      // An empty bias vector means no bias; otherwise it holds one value per output channel.
      double acc = bias.empty() ? 0 : bias[size_t(o)];
      int64_t g = o / og;
      for (int64_t c = 0; c < cg; ++c)
        for (int64_t j = 0; j < k; ++j) {
          // Position in the unpadded input. With before = 1, the first tap of the first output
          // lands on -1; such positions are padding and add nothing, so the bounds test below
          // stands in for a zero-filled buffer.
          int64_t at = p * stride + j * dilation - before;
          // The weight row counts channels within the group, while the input channel is offset by
          // the group's first channel. In a depthwise call output 1 has g = 1 and c = 0, so it
          // reads input channel 1 with weight row 1.
          if (at >= 0 && at < t) acc += double(w[size_t((o * cg + c) * k + j)]) * x[size_t((g * cg + c) * t + at)];
        }
      y.push_back(acc);
    }
  return y;
}

TEST_F(MilOpsTest, LinearMatmulAndConvolutionAgainstLoops) {
  auto x = randomFloats(2 * 3 * 4, 1), w = randomFloats(5 * 4, 2), b = randomFloats(5, 3);
  // The leading axes [2, 3] are flattened to six rows of four. The weight is stored [outputs,
  // inputs], so row n of w is dotted with row m of x, which is x · w^T plus the bias.
  std::vector<double> linear;
  for (int m = 0; m < 6; ++m)
    for (int n = 0; n < 5; ++n) {
      double acc = b[size_t(n)];
      for (int k = 0; k < 4; ++k) acc += double(x[size_t(m * 4 + k)]) * w[size_t(n * 4 + k)];
      linear.push_back(acc);
    }
  // The program text names the offset of the blob, so the weights must be added before the text
  // that refers to them is put together.
  uint64_t wOffset = writer.addFloat32(w);
  // Shared by the linear and matmul cases, which therefore read the same stored weight.
  std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(wOffset) + "))";
  // matmul: [2, 3, 4] x [4, 5]^T-free, with y given as [5, 4] and transpose_y.
  std::vector<double> mm = linear;
  // The product without bias is the linear result with the bias taken off again. Rows are five
  // wide, so k % 5 is the output column: k = 7 is row 1, column 2, and loses b[2].
  for (int k = 0; k < 30; ++k) mm[size_t(k)] -= b[size_t(k % 5)];

  // One item of 2 channels by 9 steps, and weights of 4 outputs, 2 inputs and 3 taps. The
  // convolution cases below reuse these with different strides, padding and dilation.
  auto cx = randomFloats(2 * 9, 4), cw = randomFloats(4 * 2 * 3, 5), cb = randomFloats(4, 6);
  auto dw = randomFloats(2 * 1 * 3, 7);
  auto ta = randomFloats(2 * 4 * 3, 12), tc = randomFloats(2 * 4 * 5, 13);
  std::vector<double> transposedProduct;
  for (int b = 0; b < 2; ++b)
    for (int m = 0; m < 3; ++m)
      for (int n = 0; n < 5; ++n) {
        double acc = 0;
        // Both operands are walked down their columns, since the left one is stored [batch, 4, 3]
        // and is used transposed. The `b` here is the batch index of the enclosing loop and hides
        // the bias vector of the same name.
        for (int k = 0; k < 4; ++k) acc += double(ta[size_t((b * 4 + k) * 3 + m)]) * tc[size_t((b * 4 + k) * 5 + n)];
        transposedProduct.push_back(acc);
      }
  auto dx = randomFloats(3 * 11, 8), dw5 = randomFloats(3 * 5, 9), cb3 = randomFloats(3, 10), dx2 = randomFloats(2 * 3 * 11, 11);
  std::vector<double> depthwiseBatch;
  for (int n = 0; n < 2; ++n) {
    // `conv1d` takes one item at a time, so each item is cut out of the batch: 3 channels by 11
    // steps is 33 floats, and item 1 starts at 33.
    const std::vector<float> one(dx2.begin() + n * 33, dx2.begin() + (n + 1) * 33);
    // "same" with five taps and no dilation means two zeros on each side, which keeps the length:
    // 11 + 4 - 5 + 1 = 11.
    for (double v : conv1d(one, 3, 11, dw5, 3, 5, 1, 1, 2, 2, 3, {})) depthwiseBatch.push_back(v);
  }
  // In "matmul broadcast batch" the batch axes [2, 1] and [3] stretch to [2, 3], so the first
  // matrix meets all three vectors before the second does: (1, 1) gives 3 and 7, (1, 0) gives 1
  // and 3, (0, 1) gives 2 and 4. In "conv2d" the first output is 1·1 + 2·2 + 4·3 + 5·4 = 37, which
  // shows the kernel is not flipped.
  check({
      {"linear with blob weight", "tensor<fp32, [2, 3, 4]> x",
       "tensor<fp32, [5, 4]> w = const()[val = tensor<fp32, [5, 4]>(" + blob + ")];\n"
       "tensor<fp32, [5]> b = const()[val = tensor<fp32, [5]>(" + support::milFloats(b, {5}) + ")];\n"
       "tensor<fp32, [2, 3, 5]> y = linear(bias = b, weight = w, x = x);\n",
       {{"x", {2, 3, 4}, x}}, {2, 3, 5}, linear},
      {"matmul transpose_y", "tensor<fp32, [2, 3, 4]> x",
       "tensor<fp32, [5, 4]> w = const()[val = tensor<fp32, [5, 4]>(" + blob + ")];\n"
       "tensor<fp32, [2, 3, 5]> y = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y = w);\n",
       {{"x", {2, 3, 4}, x}}, {2, 3, 5}, mm},
      {"matmul broadcast batch", "tensor<fp32, [2, 1, 2, 2]> a, tensor<fp32, [3, 2, 1]> c",
       "tensor<fp32, [2, 3, 2, 1]> y = matmul(x = a, y = c);\n",
       {{"a", {2, 1, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}, {"c", {3, 2, 1}, {1, 1, 1, 0, 0, 1}}}, {2, 3, 2, 1},
       {3, 7, 1, 3, 2, 4, 11, 15, 5, 7, 6, 8}},
      {"matmul batched transpose_x", "tensor<fp32, [2, 4, 3]> a, tensor<fp32, [2, 4, 5]> c",
       "tensor<fp32, [2, 3, 5]> y = matmul(transpose_x = bool(true), x = a, y = c);\n",
       {{"a", {2, 4, 3}, ta}, {"c", {2, 4, 5}, tc}}, {2, 3, 5}, transposedProduct},
      {"conv1d stride 2 custom pad", "tensor<fp32, [1, 2, 9]> x",
       "tensor<fp32, [4, 2, 3]> w = const()[val = tensor<fp32, [4, 2, 3]>(" + support::milFloats(cw, {4, 2, 3}) + ")];\n"
       "tensor<fp32, [4]> b = const()[val = tensor<fp32, [4]>(" + support::milFloats(cb, {4}) + ")];\n"
       "tensor<fp32, [1, 4, 5]> y = conv(bias = b, dilations = tensor<int32, [1]>([1]), groups = int32(1), pad = tensor<int32, [2]>([1, 1]), "
       "pad_type = string(\"custom\"), strides = tensor<int32, [1]>([2]), weight = w, x = x);\n",
       {{"x", {1, 2, 9}, cx}}, {1, 4, 5}, conv1d(cx, 2, 9, cw, 4, 3, 2, 1, 1, 1, 1, cb)},
      {"conv1d same dilated", "tensor<fp32, [1, 2, 9]> x",
       "tensor<fp32, [4, 2, 3]> w = const()[val = tensor<fp32, [4, 2, 3]>(" + support::milFloats(cw, {4, 2, 3}) + ")];\n"
       "tensor<fp32, [1, 4, 9]> y = conv(dilations = tensor<int32, [1]>([2]), pad_type = string(\"same\"), weight = w, x = x);\n",
       {{"x", {1, 2, 9}, cx}}, {1, 4, 9}, conv1d(cx, 2, 9, cw, 4, 3, 1, 2, 2, 2, 1, {})},
      {"conv1d depthwise", "tensor<fp32, [1, 2, 9]> x",
       "tensor<fp32, [2, 1, 3]> w = const()[val = tensor<fp32, [2, 1, 3]>(" + support::milFloats(dw, {2, 1, 3}) + ")];\n"
       "tensor<fp32, [1, 2, 7]> y = conv(groups = int32(2), pad_type = string(\"valid\"), weight = w, x = x);\n",
       {{"x", {1, 2, 9}, cx}}, {1, 2, 7}, conv1d(cx, 2, 9, dw, 2, 3, 1, 1, 0, 0, 2, {})},
      {"conv1d depthwise strided dilated with bias", "tensor<fp32, [1, 3, 11]> x",
       "tensor<fp32, [3, 1, 5]> w = const()[val = tensor<fp32, [3, 1, 5]>(" + support::milFloats(dw5, {3, 1, 5}) + ")];\n"
       "tensor<fp32, [3]> b = const()[val = tensor<fp32, [3]>(" + support::milFloats(cb3, {3}) + ")];\n"
       "tensor<fp32, [1, 3, 4]> y = conv(bias = b, dilations = tensor<int32, [1]>([2]), groups = int32(3), pad = tensor<int32, [2]>([3, 1]), "
       "pad_type = string(\"custom\"), strides = tensor<int32, [1]>([2]), weight = w, x = x);\n",
       {{"x", {1, 3, 11}, dx}}, {1, 3, 4}, conv1d(dx, 3, 11, dw5, 3, 5, 2, 2, 3, 1, 3, cb3)},
      {"conv1d depthwise same, two in a batch", "tensor<fp32, [2, 3, 11]> x",
       "tensor<fp32, [3, 1, 5]> w = const()[val = tensor<fp32, [3, 1, 5]>(" + support::milFloats(dw5, {3, 1, 5}) + ")];\n"
       "tensor<fp32, [2, 3, 11]> y = conv(groups = int32(3), pad_type = string(\"same\"), weight = w, x = x);\n",
       {{"x", {2, 3, 11}, dx2}}, {2, 3, 11}, depthwiseBatch},
      {"conv2d", "tensor<fp32, [1, 1, 3, 3]> x",
       "tensor<fp32, [1, 1, 2, 2]> w = const()[val = tensor<fp32, [1, 1, 2, 2]>([[[[1.0, 2.0], [3.0, 4.0]]]])];\n"
       "tensor<fp32, [1, 1, 2, 2]> y = conv(weight = w, x = x);\n",
       {{"x", {1, 1, 3, 3}, fiota(9)}}, {1, 1, 2, 2}, {37, 47, 67, 77}},
  });
}

// op(x) · op(y) for a batch of items (x and y each one item per batch
// index, or one shared when `sharedY`), by plain loops.
std::vector<double> products(const std::vector<float>& x, const std::vector<float>& y, int64_t items, int64_t M, int64_t N,
                             int64_t K, bool tx, bool ty, bool sharedY = false) {
  // Results are appended item by item in [items, M, N] order. No items gives an empty vector, and
  // K = 0 leaves every sum at zero.
  std::vector<double> out;
  for (int64_t i = 0; i < items; ++i)
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = 0; n < N; ++n) {
        double acc = 0;
        // An item takes M * K floats whether or not it is stored transposed, so the step to the
        // next one does not depend on `tx`. With `sharedY` the right operand stays at its start
        // for all items.
        const float* a = x.data() + i * M * K;
        const float* b = y.data() + (sharedY ? 0 : i * K * N);
        // A transposed operand is stored with its axes swapped, so the index swaps too: a is K by
        // M under `tx` and b is N by K under `ty`. Widening the first factor to double makes the
        // whole product double.
        for (int64_t k = 0; k < K; ++k) acc += double(tx ? a[k * M + m] : a[m * K + k]) * (ty ? b[n * K + k] : b[k * N + n]);
        out.push_back(acc);
      }
  return out;
}

// Writes a shape the way the program text wants it: {3, 385, 7} becomes "[3, 385, 7]", and an
// empty shape becomes "[]", the spelling of rank 0.
std::string dims(const std::vector<int64_t>& shape) {
  std::string text;
  for (size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
  return "[" + text + "]";
}

// The products on each path the processor has (oneDNN's, and the AVX2
// kernel's where it has AVX2 and FMA), at odd sizes across the kernel's
// tiles and K blocks, with every transposition, constant weights (packed at
// load) and runtime ones, bias and fused activations.
TEST_F(MilOpsTest, ProductsAgainstLoopsOnEitherPath) {
  namespace packed = mil::packed;
  // The choice of path outlives this test, so it is kept here and put back at the end. A failed
  // ASSERT inside `check` leaves only `check` itself, so a failing case still reaches that last
  // line.
  const packed::Products before = packed::chosenProducts();
  std::vector<packed::Products> paths{packed::Products::onednn};
  // Without the processor's support the AVX2 path is left out instead of failing, and the cases
  // then run on oneDNN alone.
  if (packed::avx2Available()) paths.push_back(packed::Products::avx2);

  std::vector<OpCase> cases;
  // An AVX2 register holds 8 floats, and none of these is a multiple of that: 7 is short of one
  // register, 17 is two and one over, 385 is 48 and one over. Rounder sizes would leave the
  // remainder handling untested.
  const int64_t M = 7, N = 17, K = 385;
  for (bool tx : {false, true})
    for (bool ty : {false, true}) {
      auto x = randomFloats(size_t(3 * M * K), 41), y = randomFloats(size_t(3 * K * N), 42);
      // Only the declared extents swap with the flags. The left operand has 3 * 7 * 385 = 8085
      // floats either way, so one buffer size serves all four combinations.
      const std::vector<int64_t> xs = tx ? std::vector<int64_t>{3, K, M} : std::vector<int64_t>{3, M, K};
      const std::vector<int64_t> ys = ty ? std::vector<int64_t>{3, N, K} : std::vector<int64_t>{3, K, N};
      std::string flags = std::string("transpose_x = bool(") + (tx ? "true" : "false") + "), transpose_y = bool(" +
                          (ty ? "true" : "false") + ")";
      // Each output sums 385 float products, hence a tolerance ten times the default. The output
      // name is spelled out only because the tolerance comes after it in OpCase.
      cases.push_back({std::string("matmul batched") + (tx ? " x^T" : "") + (ty ? " y^T" : ""),
                       "tensor<fp32, " + dims(xs) + "> a, tensor<fp32, " + dims(ys) + "> c",
                       "tensor<fp32, [3, 7, 17]> y = matmul(" + flags + ", x = a, y = c);\n",
                       {{"a", xs, x}, {"c", ys, y}}, {3, M, N}, products(x, y, 3, M, N, K, tx, ty), "y", 1e-4});
    }
  {
    // Three rows on the kernel's tiles; one row or one column, a
    // matrix-vector product, stays on oneDNN.
    auto x = randomFloats(3 * 17, 43), y = randomFloats(17 * 4097, 44);
    // Rank 2 operands are a single item to `products`, and the untransposed layout matches the
    // program's matmul without flags.
    cases.push_back({"matmul of 3 rows by 4097 columns", "tensor<fp32, [3, 17]> a, tensor<fp32, [17, 4097]> c",
                     "tensor<fp32, [3, 4097]> y = matmul(x = a, y = c);\n", {{"a", {3, 17}, x}, {"c", {17, 4097}, y}},
                     {3, 4097}, products(x, y, 1, 3, 4097, 17, false, false)});
    // Takes the first 17 floats of x, its first row, so these expected values are the same as row
    // 0 of the case above.
    cases.push_back({"matmul of a row by 4097 columns", "tensor<fp32, [1, 17]> a, tensor<fp32, [17, 4097]> c",
                     "tensor<fp32, [1, 4097]> y = matmul(x = a, y = c);\n",
                     {{"a", {1, 17}, std::vector<float>(x.begin(), x.begin() + 17)}, {"c", {17, 4097}, y}}, {1, 4097},
                     products(x, y, 1, 1, 4097, 17, false, false)});
  }
  {
    // A constant weight, packed at load, with its bias and a fused relu.
    auto x = randomFloats(2 * 9 * 33, 45), w = randomFloats(17 * 33, 46), b = randomFloats(17, 47);
    uint64_t offset = writer.addFloat32(w);
    // The axes [2, 9] are flattened to 18 rows, and the weight is stored [17, 33], hence `ty`.
    // `relu` starts as a copy only to get its size; the loop below overwrites every entry.
    std::vector<double> want = products(x, w, 1, 18, 17, 33, false, true, true), relu = want;
    for (size_t k = 0; k < want.size(); ++k) {
      // The bias has to go in before the next line clips, because relu acts on the finished linear
      // result. k % 17 is the output column.
      want[k] += b[k % 17];
      relu[k] = std::max(0.0, want[k]);
    }
    // Declares both w and b for several cases. Those that take their weight as the input v use
    // only b from it.
    const std::string consts = "tensor<fp32, [17, 33]> w = const()[val = tensor<fp32, [17, 33]>(BLOBFILE(path = "
                               "string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))];\n"
                               "tensor<fp32, [17]> b = const()[val = tensor<fp32, [17]>(" + support::milFloats(b, {17}) + ")];\n";
    // The relu directly follows the linear op and is the only reader of p, which is the pattern
    // that can be fused. The expected values are those of the two ops run one after the other, so
    // they hold with or without fusion.
    cases.push_back({"linear on constant weights, relu fused", "tensor<fp32, [2, 9, 33]> x",
                     consts + "tensor<fp32, [2, 9, 17]> p = linear(bias = b, weight = w, x = x);\n"
                              "tensor<fp32, [2, 9, 17]> y = relu(x = p);\n",
                     {{"x", {2, 9, 33}, x}}, {2, 9, 17}, relu});
    // Feeds the floats of w in as an input, so the runtime weight must give the same numbers as
    // the constant one, here before the relu.
    cases.push_back({"linear on a runtime weight", "tensor<fp32, [2, 9, 33]> x, tensor<fp32, [17, 33]> v",
                     consts + "tensor<fp32, [2, 9, 17]> y = linear(bias = b, weight = v, x = x);\n",
                     {{"x", {2, 9, 33}, x}, {"v", {17, 33}, w}}, {2, 9, 17}, want});
    // With nothing to sum over, the product is zero and just the bias remains, so each of the
    // three rows must equal b. A kernel that skipped its work on K = 0 without writing the output
    // would fail here.
    cases.push_back({"linear with K = 0", "tensor<fp32, [3, 0]> x, tensor<fp32, [17, 0]> v",
                     consts + "tensor<fp32, [3, 17]> y = linear(bias = b, weight = v, x = x);\n",
                     {{"x", {3, 0}, {}}, {"v", {17, 0}, {}}}, {3, 17}, [&] {
                       std::vector<double> v;
                       for (int k = 0; k < 3 * 17; ++k) v.push_back(b[size_t(k % 17)]);
                       return v;
                     }()});
    // The same empty sum without a bias: the output has 5 * 7 = 35 elements and all must be
    // written as zero, not left as they were in memory.
    cases.push_back({"matmul with K = 0", "tensor<fp32, [5, 0]> a, tensor<fp32, [0, 7]> c",
                     "tensor<fp32, [5, 7]> y = matmul(x = a, y = c);\n", {{"a", {5, 0}, {}}, {"c", {0, 7}, {}}}, {5, 7},
                     std::vector<double>(35, 0.0)});
    // Here the output itself is empty. There are no values to compare, but the shape [0, 5, 7]
    // still is.
    cases.push_back({"matmul of an empty batch", "tensor<fp32, [0, 5, 3]> a, tensor<fp32, [3, 7]> c",
                     "tensor<fp32, [0, 5, 7]> y = matmul(x = a, y = c);\n", {{"a", {0, 5, 3}, {}}, {"c", {3, 7}, randomFloats(21, 48)}},
                     {0, 5, 7}, {}});
  }
  {
    // Pointwise convolutions, 1-D on two items and 2-D, as products on
    // constant weights; a kernel of 3 on a runtime weight goes through columns.
    auto x = randomFloats(2 * 33 * 7, 49), w = randomFloats(17 * 33, 50), b = randomFloats(17, 51);
    // Reference for the two-item batch, one item at a time: 33 channels by 7 steps is 231 floats.
    // With one tap and no padding the length stays 7.
    std::vector<double> want;
    for (int n = 0; n < 2; ++n)
      for (double v : conv1d(std::vector<float>(x.begin() + n * 231, x.begin() + (n + 1) * 231), 33, 7, w, 17, 1, 1, 1, 0, 0, 1, b))
        want.push_back(v);
    cases.push_back({"pointwise conv1d", "tensor<fp32, [2, 33, 7]> x",
                     "tensor<fp32, [17, 33, 1]> w = const()[val = tensor<fp32, [17, 33, 1]>(" + support::milFloats(w, {17, 33, 1}) + ")];\n"
                     "tensor<fp32, [17]> b = const()[val = tensor<fp32, [17]>(" + support::milFloats(b, {17}) + ")];\n"
                     "tensor<fp32, [2, 17, 7]> y = conv(bias = b, weight = w, x = x);\n",
                     {{"x", {2, 33, 7}, x}}, {2, 17, 7}, want});
    auto x2 = randomFloats(5 * 12, 52), w2 = randomFloats(6 * 5, 53);
    // A 1 by 1 kernel only mixes channels, so the image can be flattened: weights [6, 5] times
    // pixels [5, 12], where 12 is 3 * 4. The product's rows are then the output channels in the
    // order the op writes them.
    cases.push_back({"pointwise conv2d", "tensor<fp32, [1, 5, 3, 4]> x",
                     "tensor<fp32, [6, 5, 1, 1]> w = const()[val = tensor<fp32, [6, 5, 1, 1]>(" + support::milFloats(w2, {6, 5, 1, 1}) + ")];\n"
                     "tensor<fp32, [1, 6, 3, 4]> y = conv(weight = w, x = x);\n",
                     {{"x", {1, 5, 3, 4}, x2}}, {1, 6, 3, 4}, products(w2, x2, 1, 6, 12, 5, false, false)});
    // Constant weights of 36 terms an output, strided, dilated and padded,
    // two items: a product over gathered columns on the AVX2 kernel.
    auto x4 = randomFloats(2 * 12 * 9, 55), w4 = randomFloats(5 * 12 * 3, 56), b4 = randomFloats(5, 57);
    // 12 input channels by 3 taps make the 36 terms. The dilated kernel spans 5, so the length is
    // (9 + 1 + 2 - 5) / 2 + 1 = 4 with the integer division. One item is 12 * 9 = 108 floats, and
    // the clip at zero stands for the relu.
    std::vector<double> strided;
    for (int n = 0; n < 2; ++n)
      for (double v : conv1d(std::vector<float>(x4.begin() + n * 108, x4.begin() + (n + 1) * 108), 12, 9, w4, 5, 3, 2, 2, 1, 2, 1, b4))
        strided.push_back(std::max(0.0, v));
    // The two sides are padded differently, 1 before and 2 after, so a kernel that swapped them
    // would read shifted columns and fail.
    cases.push_back({"conv1d of 36 terms, strided, dilated, padded, relu fused", "tensor<fp32, [2, 12, 9]> x",
                     "tensor<fp32, [5, 12, 3]> w = const()[val = tensor<fp32, [5, 12, 3]>(" + support::milFloats(w4, {5, 12, 3}) + ")];\n"
                     "tensor<fp32, [5]> b = const()[val = tensor<fp32, [5]>(" + support::milFloats(b4, {5}) + ")];\n"
                     "tensor<fp32, [2, 5, 4]> p = conv(bias = b, dilations = tensor<int32, [1]>([2]), pad = tensor<int32, [2]>([1, 2]), "
                     "pad_type = string(\"custom\"), strides = tensor<int32, [1]>([2]), weight = w, x = x);\n"
                     "tensor<fp32, [2, 5, 4]> y = relu(x = p);\n",
                     {{"x", {2, 12, 9}, x4}}, {2, 5, 4}, strided});
    auto w3 = randomFloats(17 * 33 * 3, 54);
    // Uses only the first item of x, 231 floats. Three taps under "same" need one zero on each
    // side, which is what the reference is given.
    cases.push_back({"conv1d on a runtime weight", "tensor<fp32, [1, 33, 7]> x, tensor<fp32, [17, 33, 3]> v",
                     "tensor<fp32, [1, 17, 7]> y = conv(pad_type = string(\"same\"), weight = v, x = x);\n",
                     {{"x", {1, 33, 7}, std::vector<float>(x.begin(), x.begin() + 231)}, {"v", {17, 33, 3}, w3}}, {1, 17, 7},
                     conv1d(std::vector<float>(x.begin(), x.begin() + 231), 33, 7, w3, 17, 3, 1, 1, 1, 1, 1, {})});
  }
  for (packed::Products path : paths) {
    SCOPED_TRACE(path == packed::Products::avx2 ? "AVX2 kernel" : "oneDNN");
    // Must come before `check`, which loads every program afresh: constant weights are packed at
    // load, so a path chosen later would meet weights prepared under the other one.
    packed::useProducts(path);
    check(cases);
  }
  // Puts the earlier choice back, so tests that run later in this process do not inherit the last
  // path tried.
  packed::useProducts(before);
}

// Reference transposed 1-D convolution: scatter, then crop `before`.
std::vector<double> convTranspose1d(const std::vector<float>& x, int64_t cin, int64_t t, const std::vector<float>& w, int64_t cout,
                                    int64_t k, int64_t stride, int64_t before, int64_t outLength) {
  // Starts from zeros because the loops scatter: several inputs add into the same output position.
  // x is laid out [cin, t] and the weight [cin, cout, k], with the input channel first, unlike in
  // `conv1d`.
  std::vector<double> y(size_t(cout * outLength), 0.0);
  for (int64_t c = 0; c < cin; ++c)
    for (int64_t p = 0; p < t; ++p)
      for (int64_t o = 0; o < cout; ++o)
        for (int64_t j = 0; j < k; ++j) {
          // Position after the crop. With stride 2 and before = 1, the first tap of the first
          // input falls on -1 and is dropped; whatever lies past `outLength` is dropped by the
          // same test, so cropping at the end needs no parameter of its own.
          int64_t f = p * stride + j - before;
          if (f >= 0 && f < outLength) y[size_t(o * outLength + f)] += double(x[size_t(c * t + p)]) * w[size_t((c * cout + o) * k + j)];
        }
  return y;
}

TEST_F(MilOpsTest, TransposedConvolutionAgainstLoops) {
  auto x = randomFloats(2 * 4, 31), w = randomFloats(2 * 3 * 3, 32);
  std::string weight = "tensor<fp32, [2, 3, 3]> w = const()[val = tensor<fp32, [2, 3, 3]>(" + support::milFloats(w, {2, 3, 3}) + ")];\n";
  // Uncropped, stride 2 gives (4 - 1) * 2 + 3 = 9 positions. The custom padding takes one from
  // each end and leaves 7; "same" keeps 4 * 2 = 8 and loses its one surplus position at the end,
  // hence before = 0. With stride 1 the full length is 3 + 3 = 6.
  check({
      {"custom pad stride 2", "tensor<fp32, [1, 2, 4]> x",
       weight + "tensor<fp32, [1, 3, 7]> y = conv_transpose(pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\"), "
                "strides = tensor<int32, [1]>([2]), weight = w, x = x);\n",
       {{"x", {1, 2, 4}, x}}, {1, 3, 7}, convTranspose1d(x, 2, 4, w, 3, 3, 2, 1, 7)},
      {"valid", "tensor<fp32, [1, 2, 4]> x", weight + "tensor<fp32, [1, 3, 6]> y = conv_transpose(weight = w, x = x);\n",
       {{"x", {1, 2, 4}, x}}, {1, 3, 6}, convTranspose1d(x, 2, 4, w, 3, 3, 1, 0, 6)},
      {"same stride 2", "tensor<fp32, [1, 2, 4]> x",
       weight + "tensor<fp32, [1, 3, 8]> y = conv_transpose(pad_type = string(\"same\"), strides = tensor<int32, [1]>([2]), weight = w, x = x);\n",
       {{"x", {1, 2, 4}, x}}, {1, 3, 8}, convTranspose1d(x, 2, 4, w, 3, 3, 2, 0, 8)},
  });
}

TEST_F(MilOpsTest, HalfWeightsAreWidenedOnce) {
  // 0.1 and -0.2 have no exact fp16 form, while 1000.5 and 3 do, so both rounded and unchanged
  // weights are covered.
  std::vector<float> w = {0.1f, -0.2f, 1000.5f, 3};
  uint64_t offset = writer.addFloat16(w);
  std::vector<double> expected;
  // The expectation is the rounded weight times the input 2, not w * 2. For 0.1 the fp16 value is
  // about 0.0999756, which doubles to 0.1999512; that is about 5e-5 away from 0.2, more than the
  // tolerance, so losing the rounding would show.
  for (float v : w) expected.push_back(double(halfToFloat(support::halfBits(v))) * 2);
  check({{"fp16 blob times fp32 input", "tensor<fp32, [4]> x",
          "tensor<fp16, [4]> w = const()[val = tensor<fp16, [4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
              std::to_string(offset) + ")))];\n"
              "tensor<fp32, [4]> w32 = cast(dtype = string(\"fp32\"), x = w);\n"
              "tensor<fp32, [4]> y = mul(x = x, y = w32);\n",
          {{"x", {4}, {2, 2, 2, 2}}}, {4}, expected}});
}

TEST_F(MilOpsTest, LayoutOps) {
  // Most of the cases that only move data share this input, 1 to 6 in two rows, so an expected
  // list shows directly where each element went.
  std::string p23 = "tensor<fp32, [2, 3]> x";
  std::vector<Input> in23 = {{"x", {2, 3}, fiota(6)}};
  // A -1 in reshape is worked out from the rest, 6 / 3 = 2; a 0 copies the input extent counted
  // from the right, here 3. In the reversed slice, begin -1 picks the last row and squeezing drops
  // that axis, while the masks make the other axis ignore its bounds, so stride -1 walks the whole
  // row from 10 to 6. Reflect does not repeat the edge: 3, 2, then 1, 2, 3, 4, then 3.
  check({
      {"reshape -1", p23, "tensor<fp32, [3, 2]> y = reshape(shape = tensor<int32, [2]>([3, -1]), x = x);\n", in23, {3, 2}, iota(6)},
      {"reshape 0 from the right", p23, "tensor<fp32, [1, 2, 3]> y = reshape(shape = tensor<int32, [3]>([1, 2, 0]), x = x);\n", in23, {1, 2, 3}, iota(6)},
      {"transpose", p23, "tensor<fp32, [3, 2]> y = transpose(perm = tensor<int32, [2]>([1, 0]), x = x);\n", in23, {3, 2}, {1, 4, 2, 5, 3, 6}},
      {"expand and squeeze", p23,
       "tensor<fp32, [2, 1, 3, 1]> e = expand_dims(axes = tensor<int32, [2]>([1, -1]), x = x);\n"
       "tensor<fp32, [2, 3, 1]> y = squeeze(axes = tensor<int32, [1]>([1]), x = e);\n",
       in23, {2, 3, 1}, iota(6)},
      {"concat", p23, "tensor<fp32, [2, 6]> y = concat(axis = int32(1), values = (x, x));\n", in23, {2, 6}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {"concat interleave", p23, "tensor<fp32, [2, 6]> y = concat(axis = int32(-1), interleave = bool(true), values = (x, x));\n", in23, {2, 6},
       {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}},
      {"split sizes", p23,
       "tensor<fp32, [2, 1]> a, tensor<fp32, [2, 2]> y = split(axis = int32(1), split_sizes = tensor<int32, [2]>([1, 2]), x = x);\n", in23,
       {2, 2}, {2, 3, 5, 6}},
      {"slice stride", "tensor<fp32, [2, 5]> x",
       "tensor<fp32, [2, 2]> y = slice_by_index(begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, [2]>([2, 5]), stride = tensor<int32, [2]>([1, 2]), x = x);\n",
       {{"x", {2, 5}, fiota(10)}}, {2, 2}, {2, 4, 7, 9}},
      {"slice reversed with masks", "tensor<fp32, [2, 5]> x",
       "tensor<fp32, [5]> y = slice_by_index(begin = tensor<int32, [2]>([-1, 0]), end = tensor<int32, [2]>([0, 0]), "
       "end_mask = tensor<bool, [2]>([false, true]), squeeze_mask = tensor<bool, [2]>([true, false]), begin_mask = tensor<bool, [2]>([false, true]), "
       "stride = tensor<int32, [2]>([1, -1]), x = x);\n",
       {{"x", {2, 5}, fiota(10)}}, {5}, {10, 9, 8, 7, 6}},
      {"pad reflect", "tensor<fp32, [1, 4]> x", "tensor<fp32, [1, 7]> y = pad(mode = string(\"reflect\"), pad = tensor<int32, [2]>([2, 1]), x = x);\n",
       {{"x", {1, 4}, fiota(4)}}, {1, 7}, {3, 2, 1, 2, 3, 4, 3}},
      {"pad replicate 2-d", "tensor<fp32, [2, 2]> x",
       "tensor<fp32, [3, 3]> y = pad(mode = string(\"replicate\"), pad = tensor<int32, [4]>([1, 0, 0, 1]), x = x);\n",
       {{"x", {2, 2}, fiota(4)}}, {3, 3}, {1, 2, 2, 1, 2, 2, 3, 4, 4}},
      {"pad constant", "tensor<fp32, [2]> x", "tensor<fp32, [4]> y = pad(constant_val = fp32(-1.0), pad = tensor<int32, [2]>([1, 1]), x = x);\n",
       {{"x", {2}, {5, 6}}}, {4}, {-1, 5, 6, -1}},
      {"gather embeddings", "tensor<int32, [1, 3]> ids",
       "tensor<fp32, [4, 2]> table = const()[val = tensor<fp32, [4, 2]>([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0], [6.0, 7.0]])];\n"
       "tensor<fp32, [1, 3, 2]> y = gather(axis = int32(0), indices = ids, x = table);\n",
       {{"ids", {1, 3}, {3, 0, 2}, MLMultiArrayDataType::int32}}, {1, 3, 2}, {6, 7, 0, 1, 4, 5}},
  });
}

TEST_F(MilOpsTest, NormalisationAndReductions) {
  std::vector<float> x = {1, 2, 3, 4, 6, 8};
  // Normalises one row, then applies a gain and an offset per column. The variance divides by the
  // row length, not by one less, and the 1e-5 sits inside the square root. For 1, 2, 3 the mean is
  // 2 and the variance 2/3, so the first result is about -1.2247.
  auto norm = [](std::vector<double> row, std::vector<double> g, std::vector<double> b) {
    double m = 0, v = 0;
    for (double r : row) m += r;
    m /= double(row.size());
    for (double r : row) v += (r - m) * (r - m);
    v /= double(row.size());
    std::vector<double> out;
    for (size_t k = 0; k < row.size(); ++k) out.push_back((row[k] - m) / std::sqrt(v + 1e-5) * g[k] + b[k]);
    return out;
  };
  // The op normalises over the last axis only, so each row gets its own mean and variance, and the
  // two results are then joined in row order.
  auto ln = norm({1, 2, 3}, {1, 2, 3}, {0, 1, 0});
  auto ln2 = norm({4, 6, 8}, {1, 2, 3}, {0, 1, 0});
  ln.insert(ln.end(), ln2.begin(), ln2.end());
  double e1 = std::exp(1.0), e3 = std::exp(3.0), e4 = std::exp(4.0), e8 = std::exp(8.0);
  // The hex epsilon of layer_norm is 1e-5, the value used in `norm`. In batch_norm the statistics
  // belong to channels: (1 - 2) / 2 = -0.5 in the first and (4 - 6) / 4 = -0.5 in the second.
  // Softmax along axis 0 pairs 1 with 4, 2 with 6 and 3 with 8. Argmax meets a tie of two nines
  // and must give the lower index, 1.
  check({
      {"layer_norm", "tensor<fp32, [2, 3]> x",
       "tensor<fp32, [3]> g = const()[val = tensor<fp32, [3]>([1.0, 2.0, 3.0])];\ntensor<fp32, [3]> b = const()[val = tensor<fp32, [3]>([0.0, 1.0, 0.0])];\n"
       "tensor<fp32, [2, 3]> y = layer_norm(axes = tensor<int32, [1]>([-1]), beta = b, epsilon = fp32(0x1.4f8b58p-17), gamma = g, x = x);\n",
       {{"x", {2, 3}, x}}, {2, 3}, ln, "y", 1e-4},
      {"batch_norm", "tensor<fp32, [1, 2, 3]> x",
       "tensor<fp32, [2]> m = const()[val = tensor<fp32, [2]>([2.0, 6.0])];\ntensor<fp32, [2]> v = const()[val = tensor<fp32, [2]>([4.0, 16.0])];\n"
       "tensor<fp32, [1, 2, 3]> y = batch_norm(epsilon = fp32(0.0), mean = m, variance = v, x = x);\n",
       {{"x", {1, 2, 3}, x}}, {1, 2, 3}, {-0.5, 0, 0.5, -0.5, 0, 0.5}},
      {"reduce_mean keep", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 1]> y = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = x);\n",
       {{"x", {2, 3}, x}}, {2, 1}, {2, 6}},
      {"reduce_sum axis 0", "tensor<fp32, [2, 3]> x", "tensor<fp32, [3]> y = reduce_sum(axes = tensor<int32, [1]>([0]), x = x);\n",
       {{"x", {2, 3}, x}}, {3}, {5, 8, 11}},
      {"reduce_sum all to rank 0", "tensor<fp32, [2, 3]> x", "tensor<fp32, []> y = reduce_sum(keep_dims = bool(false), x = x);\n",
       {{"x", {2, 3}, x}}, {}, {24}},
      {"reduce_max", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2]> y = reduce_max(axes = tensor<int32, [1]>([-1]), x = x);\n",
       {{"x", {2, 3}, x}}, {2}, {3, 8}},
      {"softmax axis 0", "tensor<fp32, [2, 3]> x", "tensor<fp32, [2, 3]> y = softmax(axis = int32(0), x = x);\n", {{"x", {2, 3}, x}}, {2, 3},
       {e1 / (e1 + e4), 1 / (1 + std::exp(4.0)), e3 / (e3 + e8), e4 / (e1 + e4), 1 / (1 + std::exp(-4.0)), e8 / (e3 + e8)}},
      {"argmax", "tensor<fp32, [2, 3]> x", "tensor<int32, [2]> y = reduce_argmax(axis = int32(-1), x = x);\n",
       {{"x", {2, 3}, {1, 9, 9, 7, 2, 3}}}, {2}, {1, 0}},
  });
}

// Plain LSTM over [s, 1, I] with gates [i; f; o; z], sigmoid/tanh/tanh.
struct LstmReference {
  int64_t I, H;
  // `wih` is [4H, I], `whh` is [4H, H] and `bias` is [4H], row by row. The four gates are stacked
  // as blocks of H rows, and the order of the blocks matters to every index in `run`.
  std::vector<float> wih, whh, bias;
  // Returns h after each step and also moves the caller's h and c on in place. A caller must pass
  // in fresh states of H values for a new sequence, and finds the final states there afterwards.
  std::vector<std::vector<double>> run(const std::vector<std::vector<double>>& xs, std::vector<double>& h, std::vector<double>& c) const {
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    std::vector<std::vector<double>> hs;
    for (const auto& x : xs) {
      // All gate sums are finished before any state changes. If this loop were merged with the
      // next one, the later units would be computed from a hidden state that is already partly
      // new.
      std::vector<double> g(size_t(4 * H));
      for (int64_t r = 0; r < 4 * H; ++r) {
        double acc = bias[size_t(r)];
        for (int64_t k = 0; k < I; ++k) acc += double(wih[size_t(r * I + k)]) * x[size_t(k)];
        for (int64_t k = 0; k < H; ++k) acc += double(whh[size_t(r * H + k)]) * h[size_t(k)];
        g[size_t(r)] = acc;
      }
      for (int64_t k = 0; k < H; ++k) {
        // Splits the stacked sums by block. With H = 2, rows 0 and 1 are i, 2 and 3 are f, 4 and 5
        // are o, 6 and 7 are z; only z goes through tanh here.
        double i = sig(g[size_t(k)]), f = sig(g[size_t(H + k)]), o = sig(g[size_t(2 * H + k)]), z = std::tanh(g[size_t(3 * H + k)]);
        // The cell comes first, since the hidden value on the next line is taken from the new cell
        // and not from the old one.
        c[size_t(k)] = f * c[size_t(k)] + i * z;
        h[size_t(k)] = o * std::tanh(c[size_t(k)]);
      }
      hs.push_back(h);
    }
    return hs;
  }
};

TEST_F(MilOpsTest, LstmDirectionsAgainstLoops) {
  const int64_t S = 3, I = 2, H = 2;
  LstmReference ref{I, H, randomFloats(4 * H * I, 11), randomFloats(4 * H * H, 12), randomFloats(4 * H, 13)};
  auto x = randomFloats(size_t(S * I), 14);
  std::vector<std::vector<double>> xs;
  // Splits the flat input into one vector per step. It writes out two elements, so it fits only I
  // = 2.
  for (int64_t t = 0; t < S; ++t) xs.push_back({x[size_t(t * I)], x[size_t(t * I + 1)]});
  std::vector<double> h(2, 0), c(2, 0);
  // Leaves the final states in h and c; c is used further down as the expected value of the "cn"
  // output.
  auto forward = ref.run(xs, h, c);
  std::vector<double> h2(2, 0), c2(2, 0);
  // The reverse direction is the same recurrence on the steps in opposite order, with its own zero
  // states so that nothing carries over from the forward run.
  auto reversed = ref.run({xs[2], xs[1], xs[0]}, h2, c2);
  // Eight rows are the four gates of two units. One zero constant, h0, serves as both the initial
  // hidden state and the initial cell.
  auto weights = "tensor<fp32, [8, 2]> wih = const()[val = tensor<fp32, [8, 2]>(" + support::milFloats(ref.wih, {8, 2}) + ")];\n"
                 "tensor<fp32, [8, 2]> whh = const()[val = tensor<fp32, [8, 2]>(" + support::milFloats(ref.whh, {8, 2}) + ")];\n"
                 "tensor<fp32, [8]> b = const()[val = tensor<fp32, [8]>(" + support::milFloats(ref.bias, {8}) + ")];\n"
                 "tensor<fp32, [1, 2]> h0 = const()[val = tensor<fp32, [1, 2]>([[0.0, 0.0]])];\n";
  // Declares all three outputs of the op, so that a case can compare y or cn by name. The caller
  // gives the shape of y, as it depends on `sequence`: three steps when true, only the last one
  // when false.
  auto lstm = [&](std::string direction, std::string sequence, std::string yShape) {
    return weights + "tensor<fp32, " + yShape + "> y, tensor<fp32, [1, 2]> hn, tensor<fp32, [1, 2]> cn = lstm(bias = b, direction = string(\"" +
           direction + "\"), initial_c = h0, initial_h = h0, output_sequence = bool(" + sequence + "), weight_hh = whh, weight_ih = wih, x = x);\n";
  };
  auto flat = [](const std::vector<std::vector<double>>& v) {
    std::vector<double> out;
    for (const auto& r : v) out.insert(out.end(), r.begin(), r.end());
    return out;
  };
  std::string p = "tensor<fp32, [3, 1, 2]> x";
  std::vector<Input> in = {{"x", {3, 1, 2}, x}};
  // Bidirectional: the second direction has its own weights; its half of y[t]
  // is aligned to input time t.
  LstmReference back{I, H, randomFloats(4 * H * I, 21), randomFloats(4 * H * H, 22), randomFloats(4 * H, 23)};
  std::vector<double> hb(2, 0), cb(2, 0);
  auto backward = back.run({xs[2], xs[1], xs[0]}, hb, cb);
  std::vector<double> both;
  for (int64_t t = 0; t < S; ++t) {
    // The backward run met x[2] first, so its result for input time t is at S - 1 - t: for t = 0
    // the forward step 0 is joined with the backward step 2.
    both.insert(both.end(), forward[size_t(t)].begin(), forward[size_t(t)].end());
    both.insert(both.end(), backward[size_t(S - 1 - t)].begin(), backward[size_t(S - 1 - t)].end());
  }
  // Both directions are laid side by side on the last axis, so y and the states are 2 * H = 4
  // wide, and the initial state needs four zeros.
  std::string bidirectional =
      weights + "tensor<fp32, [8, 2]> wihb = const()[val = tensor<fp32, [8, 2]>(" + support::milFloats(back.wih, {8, 2}) + ")];\n"
      "tensor<fp32, [8, 2]> whhb = const()[val = tensor<fp32, [8, 2]>(" + support::milFloats(back.whh, {8, 2}) + ")];\n"
      "tensor<fp32, [8]> bb = const()[val = tensor<fp32, [8]>(" + support::milFloats(back.bias, {8}) + ")];\n"
      "tensor<fp32, [1, 4]> z0 = const()[val = tensor<fp32, [1, 4]>([[0.0, 0.0, 0.0, 0.0]])];\n"
      "tensor<fp32, [3, 1, 4]> y, tensor<fp32, [1, 4]> hn, tensor<fp32, [1, 4]> cn = lstm(bias = b, bias_back = bb, direction = string(\"bidirectional\"), "
      "initial_c = z0, initial_h = z0, output_sequence = bool(true), weight_hh = whh, weight_hh_back = whhb, weight_ih = wih, weight_ih_back = wihb, x = x);\n";
  // "forward final c" compares the output cn instead of y, so its shape is [1, 2]. The looser
  // tolerance allows for float rounding that feeds back through the states from step to step.
  check({
      {"bidirectional sequence", p, bidirectional, in, {3, 1, 4}, both, "y", 1e-4},
      {"forward sequence", p, lstm("forward", "true", "[3, 1, 2]"), in, {3, 1, 2}, flat(forward), "y", 1e-4},
      {"forward last", p, lstm("forward", "false", "[1, 1, 2]"), in, {1, 1, 2}, forward.back(), "y", 1e-4},
      {"forward final c", p, lstm("forward", "false", "[1, 1, 2]"), in, {1, 2}, c, "cn", 1e-4},
      // Reverse outputs stay in processing order: y[0] has seen x[2] only.
      {"reverse sequence", p, lstm("reverse", "true", "[3, 1, 2]"), in, {3, 1, 2}, flat(reversed), "y", 1e-4},
  });
}

TEST_F(MilOpsTest, CompressedConstantsAreExpandedAtLoad) {
  // The results come from constants alone. The programs still declare one input, which nothing in
  // them reads.
  std::string p = "tensor<fp32, [1]> unused";
  std::vector<Input> in = {{"unused", {1}, {0}}};
  // The shift is taken off before scaling, with one offset and scale per row: in row 2, (5 - 1) *
  // 0.25 = 1, and in row 3, (-3 + 1) * 0.25 = -0.5. In the table cases an index picks an entry, so
  // 3 gives 40; with vectors along axis 1 each index yields two values, and two indices fill four
  // columns.
  check({
      {"blockwise shift scale (int4 inline)", p,
       "tensor<fp16, [4, 4]> y = constexpr_blockwise_shift_scale(data = tensor<int4, [4, 4]>([[1, -2, 3, -4], [0, 7, -8, 2], [5, 5, -1, 0], "
       "[-3, 6, 2, 1]]), offset = tensor<int4, [4, 1]>([[0], [0], [1], [-1]]), scale = tensor<fp16, [4, 1]>([[0x1p-3], [0x1p-3], [0x1p-2], [0x1p-2]]));\n",
       in, {4, 4}, {0.125, -0.25, 0.375, -0.5, 0, 0.875, -1, 0.25, 1, 1, -0.5, -0.25, -0.5, 1.75, 0.75, 0.5}},
      {"lut to dense (per-tensor table)", p,
       "tensor<fp32, [2, 2]> y = constexpr_lut_to_dense(indices = tensor<uint2, [2, 2]>([[3, 1], [0, 2]]), "
       "lut = tensor<fp32, [1, 1, 4, 1]>([[[[10.0], [20.0], [30.0], [40.0]]]]));\n",
       in, {2, 2}, {40, 20, 10, 30}},
      {"lut to dense (vectors along axis 1)", p,
       "tensor<fp32, [1, 4]> y = constexpr_lut_to_dense(indices = tensor<uint1, [1, 2]>([[1, 0]]), "
       "lut = tensor<fp32, [1, 1, 2, 2]>([[[[1.0, 2.0], [3.0, 4.0]]]]), vector_axis = int32(1));\n",
       in, {1, 4}, {3, 4, 1, 2}},
      {"sparse to dense", p,
       "tensor<fp32, [4]> y = constexpr_sparse_to_dense(mask = tensor<uint1, [4]>([0, 1, 0, 1]), nonzero_data = tensor<fp32, [2]>([5.0, 6.0]));\n",
       in, {4}, {0, 5, 0, 6}},
  });
  // These take their operands as attributes in the square brackets and run under the "ios16"
  // opset. Dequantizing works per row: (2 - 1) * 0.5 = 0.5 and (4 - 2) * 2 = 4. The packed byte
  // 228 is 11100100 in binary, read two bits at a time from the low end as 0, 1, 2, 3 into the
  // four-entry table.
  check({
      {"affine dequantize (attributes)", p,
       "tensor<fp32, [2, 2]> y = constexpr_affine_dequantize()[axis = int32(0), name = string(\"dq\"), quantized_data = tensor<uint8, [2, 2]>([[1, 2], [3, 4]]), "
       "scale = tensor<fp32, [2]>([0.5, 2.0]), zero_point = tensor<uint8, [2]>([1, 2])];\n",
       in, {2, 2}, {0, 0.5, 2, 4}},
      {"packed lut to dense", p,
       "tensor<fp32, [2, 2]> y = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([228]), lut = tensor<fp32, [4]>([10.0, 20.0, 30.0, 40.0]), "
       "shape = tensor<uint32, [2]>([2, 2])];\n",
       in, {2, 2}, {10, 20, 30, 40}},
  }, "ios16");
}

TEST_F(MilOpsTest, AttentionMasksAndSequences) {
  // One query row over three keys, the last masked out.
  std::vector<float> q = {1, 0}, k = {1, 0, 0, 1, 5, 5}, v = {1, 2, 3, 4, 100, 100};
  // Scores are the query dotted with a key, over the square root of the width 2: the first key
  // gives 1 / sqrt(2), the second 0. The third is left out because it is masked; its large key and
  // its values of 100 would swamp the result if the mask were ignored.
  double s0 = 1 / std::sqrt(2.0), s1 = 0;
  // About 0.670 and 0.330, so the expected output is about 1.66 and 2.66.
  double w0 = std::exp(s0) / (std::exp(s0) + std::exp(s1)), w1 = 1 - w0;
  std::string p = "tensor<fp32, [1, 1, 2]> q, tensor<fp32, [1, 3, 2]> k, tensor<fp32, [1, 3, 2]> v";
  std::vector<Input> in = {{"q", {1, 1, 2}, q}, {"k", {1, 3, 2}, k}, {"v", {1, 3, 2}, v}};
  // A fully masked row must give zeros, where a plain softmax over nothing but -inf would give
  // NaN. The exclusive reverse cumsum adds what lies after an element: 2 + 3 + 4 = 9 first, 0
  // last. `range_1d` leaves its end out, so 0 to 2 by 0.5 is four values for the undeclared
  // length. Ties in topk go to the lower index, and the one_hot index 7, outside the size 3, gives
  // a row of zeros.
  check({
      {"sdpa bool mask", p,
       "tensor<bool, [1, 3]> m = const()[val = tensor<bool, [1, 3]>([[true, true, false]])];\n"
       "tensor<fp32, [1, 1, 2]> y = scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v);\n",
       in, {1, 1, 2}, {w0 * 1 + w1 * 3, w0 * 2 + w1 * 4}},
      {"sdpa fully masked row is zero", p,
       "tensor<bool, [1, 3]> m = const()[val = tensor<bool, [1, 3]>([[false, false, false]])];\n"
       "tensor<fp32, [1, 1, 2]> y = scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v);\n",
       in, {1, 1, 2}, {0, 0}},
      {"band_part causal", "tensor<fp32, [3, 3]> x", "tensor<fp32, [3, 3]> y = band_part(lower = int32(-1), upper = int32(0), x = x);\n",
       {{"x", {3, 3}, fiota(9)}}, {3, 3}, {1, 0, 0, 4, 5, 0, 7, 8, 9}},
      {"cumsum exclusive reverse", "tensor<fp32, [4]> x", "tensor<fp32, [4]> y = cumsum(axis = int32(0), exclusive = bool(true), reverse = bool(true), x = x);\n",
       {{"x", {4}, fiota(4)}}, {4}, {9, 7, 4, 0}},
      {"range_1d", "tensor<fp32, [1]> unused", "tensor<fp32, [?]> y = range_1d(end = fp32(2.0), start = fp32(0.0), step = fp32(0.5));\n",
       {{"unused", {1}, {0}}}, {4}, {0, 0.5, 1, 1.5}},
      {"fill", "tensor<fp32, [1]> unused", "tensor<fp32, [2, 2]> y = fill(shape = tensor<int32, [2]>([2, 2]), value = fp32(3.0));\n",
       {{"unused", {1}, {0}}}, {2, 2}, {3, 3, 3, 3}},
      {"gather_along_axis", "tensor<fp32, [2, 3]> x",
       "tensor<fp32, [2, 1]> y = gather_along_axis(axis = int32(1), indices = tensor<int32, [2, 1]>([[2], [0]]), x = x);\n",
       {{"x", {2, 3}, fiota(6)}}, {2, 1}, {3, 4}},
      {"sliding_windows", "tensor<fp32, [1, 5]> x", "tensor<fp32, [1, 2, 3]> y = sliding_windows(axis = int32(1), size = int32(3), stride = int32(2), x = x);\n",
       {{"x", {1, 5}, fiota(5)}}, {1, 2, 3}, {1, 2, 3, 3, 4, 5}},
      {"topk values", "tensor<fp32, [2, 4]> x",
       "tensor<fp32, [2, 2]> y, tensor<int32, [2, 2]> i = topk(axis = int32(-1), k = int32(2), x = x);\n",
       {{"x", {2, 4}, {1, 9, 3, 9, 4, 3, 2, 1}}}, {2, 2}, {9, 9, 4, 3}},
      {"topk indices ties lower first", "tensor<fp32, [2, 4]> x",
       "tensor<fp32, [2, 2]> v, tensor<int32, [2, 2]> y = topk(axis = int32(-1), k = int32(2), x = x);\n",
       {{"x", {2, 4}, {1, 9, 3, 9, 4, 3, 2, 1}}}, {2, 2}, {1, 3, 0, 1}},
      {"argsort ascending", "tensor<fp32, [4]> x", "tensor<int32, [4]> y = argsort(ascending = bool(true), x = x);\n",
       {{"x", {4}, {3, 1, 2, 0}}}, {4}, {3, 1, 2, 0}},
      {"one_hot", "tensor<int32, [2]> i", "tensor<fp32, [2, 3]> y = one_hot(indices = i, one_hot_vector_size = int32(3));\n",
       {{"i", {2}, {2, 7}, MLMultiArrayDataType::int32}}, {2, 3}, {0, 0, 1, 0, 0, 0}},
  });
}

TEST_F(MilOpsTest, GruAndRnnAgainstLoops) {
  const int64_t S = 3, I = 2, H = 2;
  // Three blocks of H rows each: r at row 0, the candidate o at row H and z at row 2H. `ib` is a
  // second bias on the input side, used only in the reset_after form.
  auto wih = randomFloats(3 * H * I, 41), whh = randomFloats(3 * H * H, 42), b = randomFloats(3 * H, 43), ib = randomFloats(3 * H, 44);
  auto x = randomFloats(size_t(S * I), 45);
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  auto dot = [](const std::vector<float>& w, int64_t row, int64_t n, const std::vector<double>& v) {
    double acc = 0;
    for (int64_t k = 0; k < n; ++k) acc += double(w[size_t(row * n + k)]) * v[size_t(k)];
    return acc;
  };
  // Starts from a zero state on each call, so the two variants are independent. The hidden state
  // after each step is appended, in the [3, 1, 2] order of the op's sequence output.
  auto gru = [&](bool resetAfter) {
    std::vector<double> h(2, 0), out;
    for (int64_t t = 0; t < S; ++t) {
      std::vector<double> xt = {x[size_t(t * I)], x[size_t(t * I + 1)]}, next(2);
      for (int64_t k = 0; k < H; ++k) {
        // Switches the input bias on for r and z in one expression; without reset_after it is
        // multiplied by zero and drops out.
        double in = resetAfter ? 1 : 0;
        double r = sig(dot(wih, k, I, xt) + in * ib[size_t(k)] + dot(whh, k, H, h) + b[size_t(k)]);
        double z = sig(dot(wih, 2 * H + k, I, xt) + in * ib[size_t(2 * H + k)] + dot(whh, 2 * H + k, H, h) + b[size_t(2 * H + k)]);
        double o;
        if (resetAfter) {
          // The reset gate scales the finished hidden product together with its bias, so only this
          // unit's own r is needed.
          o = std::tanh(dot(wih, H + k, I, xt) + ib[size_t(H + k)] + r * (dot(whh, H + k, H, h) + b[size_t(H + k)]));
        } else {
          // Here the reset acts on the old state before the matrix product. That product mixes all
          // units, so the r of every unit j is needed and is worked out again, not just the one
          // for k.
          std::vector<double> rh(2);
          for (int64_t j = 0; j < H; ++j)
            rh[size_t(j)] = sig(dot(wih, j, I, xt) + dot(whh, j, H, h) + b[size_t(j)]) * h[size_t(j)];
          o = std::tanh(dot(wih, H + k, I, xt) + dot(whh, H + k, H, rh) + b[size_t(H + k)]);
        }
        // z weighs the old state and 1 - z the candidate. The result goes into `next`, since the
        // remaining units of this step still need the old h.
        next[size_t(k)] = (1 - z) * o + z * h[size_t(k)];
      }
      h = next;
      out.insert(out.end(), h.begin(), h.end());
    }
    return out;
  };
  std::vector<double> rnn;
  {
    // The plain recurrence reads only rows 0 to H - 1 of the shared weights and bias, which are
    // the parts cut out for `rnnWeights` below.
    std::vector<double> h(2, 0);
    for (int64_t t = 0; t < S; ++t) {
      std::vector<double> xt = {x[size_t(t * I)], x[size_t(t * I + 1)]}, next(2);
      for (int64_t k = 0; k < H; ++k) next[size_t(k)] = std::tanh(dot(wih, k, I, xt) + dot(whh, k, H, h) + b[size_t(k)]);
      h = next;
      rnn.insert(rnn.end(), h.begin(), h.end());
    }
  }
  // Builds the text of a constant from its name, values and shape. PrintToString writes a vector
  // as "{ 6, 2 }", so the braces are turned into the square brackets of the program syntax.
  auto c = [](const std::string& name, const std::vector<float>& v, std::vector<int64_t> shape) {
    std::string type = "tensor<fp32, " + ::testing::PrintToString(shape) + ">";
    for (auto& ch : type)
      if (ch == '{') ch = '[';
      else if (ch == '}') ch = ']';
    return type + " " + name + " = const()[val = " + type + "(" + support::milFloats(v, shape) + ")];\n";
  };
  std::string gruWeights = c("wih", wih, {6, 2}) + c("whh", whh, {6, 2}) + c("b", b, {6}) + c("ib", ib, {6});
  // The first H = 2 rows of each matrix are 4 floats, and the bias gives its first 2. These must
  // stay the same rows that the loop for `rnn` reads.
  std::string rnnWeights = c("wih", std::vector<float>(wih.begin(), wih.begin() + 4), {2, 2}) +
                           c("whh", std::vector<float>(whh.begin(), whh.begin() + 4), {2, 2}) +
                           c("b", std::vector<float>(b.begin(), b.begin() + 2), {2});
  std::string p = "tensor<fp32, [3, 1, 2]> x";
  std::vector<Input> in = {{"x", {3, 1, 2}, x}};
  check({
      {"gru", p, gruWeights + "tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> hn = gru(bias = b, output_sequence = bool(true), weight_hh = whh, weight_ih = wih, x = x);\n",
       in, {3, 1, 2}, gru(false), "y", 1e-4},
      {"gru reset_after", p,
       gruWeights + "tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> hn = gru(bias = b, input_bias = ib, output_sequence = bool(true), reset_after = bool(true), weight_hh = whh, weight_ih = wih, x = x);\n",
       in, {3, 1, 2}, gru(true), "y", 1e-4},
      {"rnn", p, rnnWeights + "tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> hn = rnn(bias = b, output_sequence = bool(true), weight_hh = whh, weight_ih = wih, x = x);\n",
       in, {3, 1, 2}, rnn, "y", 1e-4},
  });
}

TEST_F(MilOpsTest, KernelFaultsNameTheOp) {
  // Like OpCase, but `expected` is a piece of an error message. It names the op by its `name`
  // attribute and its type, which is why the bodies set a name.
  struct Case {
    std::string name, params, body;
    std::vector<Input> inputs;
    std::string expected;
  } cases[] = {
      {"no broadcast", "tensor<fp32, [2]> x, tensor<fp32, [3]> b", "tensor<fp32, [3]> y = add(x = x, y = b)[name = string(\"add_0\")];\n",
       {{"x", {2}, {}}, {"b", {3}, {}}}, "op 'add_0' (add): shapes [2] and [3] do not broadcast"},
      {"gather out of range", "tensor<int32, [1]> ids",
       "tensor<fp32, [2]> t = const()[val = tensor<fp32, [2]>([1.0, 2.0])];\ntensor<fp32, [1]> y = gather(indices = ids, x = t)[name = string(\"g\")];\n",
       {{"ids", {1}, {5}, MLMultiArrayDataType::int32}}, "op 'g' (gather): index 5 is outside [0, 2)"},
      {"declared shape disagrees", "tensor<fp32, [2]> x", "tensor<fp32, [3]> y = relu(x = x)[name = string(\"r\")];\n", {{"x", {2}, {}}},
       "op 'r' (relu): computes shape [2] for 'y', declared [3]"},
      {"string as data", "tensor<fp32, [2]> x",
       "string s = const()[val = string(\"abc\")];\ntensor<fp32, [2]> y = concat(axis = int32(0), values = (s, x))[name = string(\"cat\")];\n",
       {{"x", {2}, {}}}, "op 'cat' (concat): input 'values' must not hold strings"},
      {"axis of a scalar", "tensor<fp32, []> x", "tensor<fp32, [?]> y = concat(axis = int32(0), values = (x, x))[name = string(\"c0\")];\n",
       {{"x", {}, {1}}}, "op 'c0' (concat): axis 0 is outside rank 0"},
      {"dtype mismatch", "tensor<fp32, [2]> x, tensor<int32, [2]> b", "tensor<fp32, [2]> y = add(x = x, y = b)[name = string(\"m\")];\n",
       {{"x", {2}, {}}, {"b", {2}, {}, MLMultiArrayDataType::int32}}, "op 'm' (add): x is fp32 but y is int32"},
      {"quantized into floats", "tensor<fp32, [2]> x",
       "tensor<fp32, [2]> y = quantize(input = x, scale = fp32(0.5))[name = string(\"q\")];\n", {{"x", {2}, {}}},
       "op 'q' (quantize): output_dtype is uint8 but the output is declared fp32"},
      {"dequantized by integers", "tensor<int32, [2]> x",
       "tensor<fp32, [2]> y = dequantize(input = x, scale = int32(2))[name = string(\"d\")];\n",
       {{"x", {2}, {1, 2}, MLMultiArrayDataType::int32}}, "op 'd' (dequantize): scale must hold floats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Covers both loading and predicting, so a case passes whichever of the two reports the
      // fault.
      runProgram(program(c.params, c.body, "y"), c.inputs);
      // Reached only when no error was thrown, which is a failure here even though the program
      // ran.
      ADD_FAILURE() << "ran";
    } catch (const MLModelError& e) {
      // Looks for the text anywhere in the description, so wording around it may change, but the
      // op's name, its type and the reason must stay as written.
      EXPECT_NE(e.description().find(c.expected), std::string::npos) << e.description();
    }
  }
}

}  // namespace
}  // namespace coreml
