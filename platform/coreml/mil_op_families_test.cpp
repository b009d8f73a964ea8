// The op families beyond the first set, each through small programs written
// by the test against values computed here: gathers and scatters, sorting
// and scans, pooling and resampling, attention, GRU and RNN, compressed
// weights, parametrised activations, local norms, rearrangements, einsum and
// control flow.
#include <cmath>
#include <limits>

#include "coreml/mil_op_test_fixture.h"

namespace coreml {
namespace {

using namespace coreml::testing;

// Adds nothing to the base fixture and only gives these tests a suite name of their own.
class MilOpFamiliesTest : public MilOpTest {};

// Declares the parameter that goes with the x23 inputs below. The name and shape must match the
// Input given in the same row, since the declaration is pasted into the program text.
const std::string kX23 = "tensor<fp32, [2, 3]> x";

// A row of the table holds a name, the parameter list, the body, the inputs, the expected shape
// and the expected values in row-major order. Rows in later tests may add the name of the output
// to read, where it is not y, and a tolerance. The opset after the table applies to all its rows.
TEST_F(MilOpFamiliesTest, GathersAndScatters) {
  // The values are [[1, 2, 3], [4, 5, 6]]. Along axis 1, indices [2, 0] and [1, 1] pick 3, 1 and
  // 5, 5. For gather_nd a full index such as [1, 2] picks the single value 6, while the shorter
  // index [1] picks the whole row 4, 5, 6. With batch_dims = 1 the index leaves out the row: [2]
  // reads 3 from row 0 and [0] reads 4 from row 1.
  Input x23{"x", {2, 3}, fiota(6)};
  // Two updates land on row 2 here, so the default mode must accumulate: [1, 2] + [10, 10] gives
  // [11, 12]. A plain overwrite would leave [10, 10].
  Input zeros32{"x", {3, 2}, std::vector<float>(6, 0)};
  // Starting from zeros leaves just the scattered values in the result: 5 at (0, 1) and 7 at (1,
  // 2).
  Input zeros23{"x", {2, 3}, std::vector<float>(6, 0)};
  // The max row takes the larger value per element, so [1, 2, 3] against [0, 5, 0] gives [1, 5, 3]
  // and the unindexed row stays as it was. An index of 5 among 3 classes yields a row of off
  // values and no error. With axis = 0 the classes run down the rows. non_zero lists coordinates,
  // (0, 1) and (1, 0), and its first dimension is declared unknown because it depends on the data.
  // The whole table runs as ios16, where gather_nd still accepts the index -1.
  check({
      {"gather_along_axis", kX23,
       "tensor<fp32, [2, 2]> y = gather_along_axis(axis = int32(1), indices = tensor<int32, [2, 2]>([[2, 0], [1, 1]]), x = x);\n",
       {x23}, {2, 2}, {3, 1, 5, 5}},
      {"gather_nd negative index before ios17", kX23,
       "tensor<fp32, [1]> y = gather_nd(indices = tensor<int32, [1, 2]>([[1, -1]]), x = x);\n",
       {x23}, {1}, {6}},
      {"gather_nd", kX23, "tensor<fp32, [2]> y = gather_nd(indices = tensor<int32, [2, 2]>([[1, 2], [0, 0]]), x = x);\n",
       {x23}, {2}, {6, 1}},
      {"gather_nd slices", kX23, "tensor<fp32, [2, 3]> y = gather_nd(indices = tensor<int32, [2, 1]>([[1], [0]]), x = x);\n",
       {x23}, {2, 3}, {4, 5, 6, 1, 2, 3}},
      {"gather_nd batch_dims", kX23,
       "tensor<fp32, [2]> y = gather_nd(batch_dims = int32(1), indices = tensor<int32, [2, 1]>([[2], [0]]), x = x);\n",
       {x23}, {2}, {3, 4}},
      {"scatter add (the default)", "tensor<fp32, [3, 2]> x",
       "tensor<fp32, [3, 2]> y = scatter(data = x, indices = tensor<int32, [3]>([2, 0, 2]), "
       "updates = tensor<fp32, [3, 2]>([[1, 2], [3, 4], [10, 10]]));\n",
       {zeros32}, {3, 2}, {3, 4, 0, 0, 11, 12}},
      {"scatter update along axis 1", kX23,
       "tensor<fp32, [2, 3]> y = scatter(axis = int32(1), data = x, indices = tensor<int32, [1]>([1]), mode = string(\"update\"), "
       "updates = tensor<fp32, [2, 1]>([[9], [8]]));\n",
       {x23}, {2, 3}, {1, 9, 3, 4, 8, 6}},
      {"scatter max", kX23,
       "tensor<fp32, [2, 3]> y = scatter(data = x, indices = tensor<int32, [1]>([0]), mode = string(\"max\"), "
       "updates = tensor<fp32, [1, 3]>([[0, 5, 0]]));\n",
       {x23}, {2, 3}, {1, 5, 3, 4, 5, 6}},
      {"scatter_along_axis update", kX23,
       "tensor<fp32, [2, 3]> y = scatter_along_axis(axis = int32(1), data = x, indices = tensor<int32, [2, 1]>([[2], [0]]), "
       "mode = string(\"update\"), updates = tensor<fp32, [2, 1]>([[10], [20]]));\n",
       {x23}, {2, 3}, {1, 2, 10, 20, 5, 6}},
      {"scatter_nd add", kX23,
       "tensor<fp32, [2, 3]> y = scatter_nd(data = x, indices = tensor<int32, [2, 2]>([[0, 1], [1, 2]]), "
       "updates = tensor<fp32, [2]>([5, 7]));\n",
       {zeros23}, {2, 3}, {0, 5, 0, 0, 0, 7}},
      {"one_hot, out of range all off", "tensor<int32, [3]> i",
       "tensor<fp32, [3, 3]> y = one_hot(indices = i, off_value = fp32(0.0), on_value = fp32(2.0), one_hot_vector_size = int32(3));\n",
       {{"i", {3}, {0, 2, 5}, MLMultiArrayDataType::int32}}, {3, 3}, {2, 0, 0, 0, 0, 2, 0, 0, 0}},
      {"one_hot axis 0", "tensor<int32, [2]> i",
       "tensor<fp32, [3, 2]> y = one_hot(axis = int32(0), indices = i, one_hot_vector_size = int32(3));\n",
       {{"i", {2}, {1, 2}, MLMultiArrayDataType::int32}}, {3, 2}, {0, 0, 1, 0, 0, 1}},
      {"non_zero", "tensor<fp32, [2, 2]> x", "tensor<int32, [?, 2]> y = non_zero(x = x);\n",
       {{"x", {2, 2}, {0, 3, 4, 0}}}, {2, 2}, {0, 1, 1, 0}},
  }, "ios16");
}

// Each case steps just past a limit of the [2, 3] input: column 3 in two cases and row 2 in
// another. The remaining case is the negative index, which the table above accepts under ios16 and
// which must be refused under ios17.
TEST_F(MilOpFamiliesTest, IndicesOutsideTheirDimensionFail) {
  struct Case {
    // The opset is part of the case because the meaning of a negative index depends on it.
    std::string name, body, opset;
  };
  std::vector<Case> cases = {
      {"gather_along_axis past the end", "tensor<fp32, [2, 1]> y = gather_along_axis(axis = int32(1), indices = tensor<int32, [2, 1]>([[3], [0]]), x = x);\n", "ios18"},
      {"negative from ios17", "tensor<fp32, [1]> y = gather_nd(indices = tensor<int32, [1, 2]>([[0, -1]]), x = x);\n", "ios17"},
      {"scatter_nd", "tensor<fp32, [2, 3]> y = scatter_nd(data = x, indices = tensor<int32, [1, 2]>([[2, 0]]), updates = tensor<fp32, [1]>([1]));\n", "ios18"},
      {"gather_nd", "tensor<fp32, [1]> y = gather_nd(indices = tensor<int32, [1, 2]>([[0, 3]]), x = x);\n", "ios18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = failure(program(kX23, c.body, "y", c.opset), {{"x", {2, 3}, fiota(6)}});
    // Matching one word ties the test to the reason for the failure, so an error from parsing the
    // program would not pass for it, while the rest of the wording stays free to change.
    EXPECT_NE(message.find("outside"), std::string::npos) << message;
  }
}

TEST_F(MilOpFamiliesTest, SortingScansAndCreation) {
  // The running sums of row [1, 2, 3] are 1, 3, 6. Exclusive and reversed, an element gets the sum
  // of those after it, so the same row gives 5, 3, 0. With no axis given the sum runs down axis 0.
  Input x23{"x", {2, 3}, fiota(6)};
  // The parameters and the body are shared by two rows that differ in the output they read, so
  // values and indices are checked from the same program.
  std::string topk = "tensor<fp32, [1, 5]> x";
  std::string topkBody =
      "tensor<fp32, [1, 3]> y, tensor<int32, [1, 3]> i = topk(k = int32(3), x = x);\n";
  // The three largest are 5, 4, 3 at positions 4, 2, 0. Ties are tested on another input, [2, 1,
  // 2, 1] in ascending order, where the equal ones must come out as positions 1 and 3.
  Input five{"x", {1, 5}, {3, 1, 4, 1, 5}};
  // In the ascending argsort the last column is 3, 3, and the tie keeps the order 0, 1. A
  // band_part limit that is not given keeps that whole side, so lower = 0 alone clears just what
  // is below the diagonal, in each matrix of the batch. The end of range_1d is excluded: 5 down to
  // -1 by -2 stops at 1. Windows of 3 with stride 2 over five values start at 0 and 2. In
  // reverse_sequence column 0 turns its first two values, 1, 3, 5 to 3, 1, 5, and column 1 all
  // three.
  check({
      {"topk values", topk, topkBody, {five}, {1, 3}, {5, 4, 3}},
      {"topk indices", topk, topkBody, {five}, {1, 3}, {4, 2, 0}, "i"},
      {"topk ascending ties keep the lower index", "tensor<fp32, [1, 4]> x",
       "tensor<fp32, [1, 2]> v, tensor<int32, [1, 2]> y = topk(ascending = bool(true), k = int32(2), x = x);\n",
       {{"x", {1, 4}, {2, 1, 2, 1}}}, {1, 2}, {1, 3}},
      {"topk along axis 0, k -1 means all", kX23,
       "tensor<fp32, [2, 3]> y, tensor<int32, [2, 3]> i = topk(axis = int32(0), k = int32(-1), x = x);\n",
       {x23}, {2, 3}, {4, 5, 6, 1, 2, 3}},
      {"argsort descending", "tensor<fp32, [3]> x", "tensor<int32, [3]> y = argsort(x = x);\n",
       {{"x", {3}, {3, 1, 2}}}, {3}, {0, 2, 1}},
      {"argsort ascending axis 0", kX23, "tensor<int32, [2, 3]> y = argsort(ascending = bool(true), axis = int32(0), x = x);\n",
       {{"x", {2, 3}, {5, 1, 3, 4, 2, 3}}}, {2, 3}, {1, 0, 0, 0, 1, 1}},
      {"cumsum", kX23, "tensor<fp32, [2, 3]> y = cumsum(axis = int32(1), x = x);\n", {x23}, {2, 3}, {1, 3, 6, 4, 9, 15}},
      {"cumsum exclusive reverse", kX23,
       "tensor<fp32, [2, 3]> y = cumsum(axis = int32(1), exclusive = bool(true), reverse = bool(true), x = x);\n",
       {x23}, {2, 3}, {5, 3, 0, 11, 6, 0}},
      {"cumsum axis 0", kX23, "tensor<fp32, [2, 3]> y = cumsum(x = x);\n", {x23}, {2, 3}, {1, 2, 3, 5, 7, 9}},
      {"band_part", "tensor<fp32, [3, 3]> x", "tensor<fp32, [3, 3]> y = band_part(lower = int32(0), upper = int32(1), x = x);\n",
       {{"x", {3, 3}, fiota(9)}}, {3, 3}, {1, 2, 0, 0, 5, 6, 0, 0, 9}},
      {"band_part lower only, batched", "tensor<fp32, [2, 2, 2]> x", "tensor<fp32, [2, 2, 2]> y = band_part(lower = int32(0), x = x);\n",
       {{"x", {2, 2, 2}, fiota(8)}}, {2, 2, 2}, {1, 2, 0, 4, 5, 6, 0, 8}},
      {"fill from a runtime shape", kX23,
       "tensor<int32, [2]> s = shape(x = x);\ntensor<fp32, [?, ?]> y = fill(shape = s, value = fp32(7.0));\n",
       {x23}, {2, 3}, std::vector<double>(6, 7)},
      {"fill_like int32", kX23, "tensor<int32, [2, 3]> y = fill_like(ref_tensor = x, value = int32(4));\n",
       {x23}, {2, 3}, std::vector<double>(6, 4)},
      {"range_1d", "tensor<fp32, [1]> x",
       "tensor<fp32, [?]> y = range_1d(end = fp32(2.0), start = fp32(1.0), step = fp32(0.25));\n",
       {{"x", {1}, {0}}}, {4}, {1, 1.25, 1.5, 1.75}},
      {"range_1d downwards int", "tensor<fp32, [1]> x",
       "tensor<int32, [?]> y = range_1d(end = int32(-1), start = int32(5), step = int32(-2));\n",
       {{"x", {1}, {0}}}, {3}, {5, 3, 1}},
      {"sliding_windows", "tensor<fp32, [5]> x", "tensor<fp32, [2, 3]> y = sliding_windows(axis = int32(0), size = int32(3), stride = int32(2), x = x);\n",
       {{"x", {5}, fiota(5)}}, {2, 3}, {1, 2, 3, 3, 4, 5}},
      {"reverse axis 1", kX23, "tensor<fp32, [2, 3]> y = reverse(axes = tensor<int32, [1]>([-1]), x = x);\n", {x23}, {2, 3}, {3, 2, 1, 6, 5, 4}},
      {"reverse all", kX23, "tensor<fp32, [2, 3]> y = reverse(x = x);\n", {x23}, {2, 3}, {6, 5, 4, 3, 2, 1}},
      {"reverse_sequence", "tensor<fp32, [3, 2]> x",
       "tensor<fp32, [3, 2]> y = reverse_sequence(batch_axis = int32(1), lengths = tensor<int32, [2]>([2, 3]), seq_axis = int32(0), x = x);\n",
       {{"x", {3, 2}, fiota(6)}}, {3, 2}, {3, 6, 1, 4, 5, 2}},
  });
}

TEST_F(MilOpFamiliesTest, PoolingAndUpsampling) {
  // The values 1 to 16 fill the square by rows, so the first 2 by 2 window holds 1, 2, 5, 6, with
  // maximum 6 and mean 3.5.
  Input x44{"x", {1, 1, 4, 4}, fiota(16)};
  std::string p44 = "tensor<fp32, [1, 1, 4, 4]> x";
  std::string p5 = "tensor<fp32, [1, 1, 5]> x";
  // With one padded place at each end, the first window of three sees 0, 1, 2. Counting the
  // padding gives 3 / 3 = 1, and leaving it out gives 3 / 2 = 1.5. At the other end 4 + 5 gives 3
  // or 4.5.
  Input x5{"x", {1, 1, 5}, fiota(5)};
  // The stride equals the kernel, so the windows do not overlap and each input value counts once.
  std::string two = "kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"valid\"), strides = tensor<int32, [2]>([2, 2])";
  // The max_pool row uses the same padding on negative values: a pad read as 0 would win over -3
  // and -2, while the expected result is -2.
  std::string pad1 = "kernel_sizes = tensor<int32, [1]>([3]), pad = tensor<int32, [2]>([1, 1]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([1])";
  // Five values under a window of 2 with stride 2 leave one over. Rounding up, (5 - 2) / 2 becomes
  // 2 and gives three windows, the last holding 5 alone, and "same" padding gives the same three.
  // For the bilinear rows, aligned corners sample 0 to 1 in steps of 1/3, so 0 and 3 become 0, 1,
  // 2, 3. With half-pixel centres the positions are (k + 0.5) / 2 - 0.5, that is -0.25, 0.25, 0.75
  // and 1.25, and clamping to the ends gives 0, 0.75, 2.25, 3.
  check({
      {"max_pool 2d", p44, "tensor<fp32, [1, 1, 2, 2]> y = max_pool(" + two + ", x = x);\n", {x44}, {1, 1, 2, 2}, {6, 8, 14, 16}},
      {"avg_pool 2d", p44, "tensor<fp32, [1, 1, 2, 2]> y = avg_pool(" + two + ", x = x);\n", {x44}, {1, 1, 2, 2}, {3.5, 5.5, 11.5, 13.5}},
      {"avg_pool counts padding", p5, "tensor<fp32, [1, 1, 5]> y = avg_pool(" + pad1 + ", x = x);\n", {x5}, {1, 1, 5}, {1, 2, 3, 4, 3}},
      {"avg_pool excludes padding", p5,
       "tensor<fp32, [1, 1, 5]> y = avg_pool(exclude_padding_from_average = bool(true), " + pad1 + ", x = x);\n",
       {x5}, {1, 1, 5}, {1.5, 2, 3, 4, 4.5}},
      {"max_pool ignores padding", "tensor<fp32, [1, 1, 3]> x", "tensor<fp32, [1, 1, 3]> y = max_pool(" + pad1 + ", x = x);\n",
       {{"x", {1, 1, 3}, {-3, -2, -1}}}, {1, 1, 3}, {-2, -1, -1}},
      {"max_pool ceil_mode", p5,
       "tensor<fp32, [1, 1, 3]> y = max_pool(ceil_mode = bool(true), kernel_sizes = tensor<int32, [1]>([2]), pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), x = x);\n",
       {x5}, {1, 1, 3}, {2, 4, 5}},
      {"max_pool same", p5,
       "tensor<fp32, [1, 1, 3]> y = max_pool(kernel_sizes = tensor<int32, [1]>([2]), pad_type = string(\"same\"), strides = tensor<int32, [1]>([2]), x = x);\n",
       {x5}, {1, 1, 3}, {2, 4, 5}},
      {"l2_pool", "tensor<fp32, [1, 1, 4]> x",
       "tensor<fp32, [1, 1, 2]> y = l2_pool(kernel_sizes = tensor<int32, [1]>([2]), pad_type = string(\"valid\"), strides = tensor<int32, [1]>([2]), x = x);\n",
       {{"x", {1, 1, 4}, {3, 4, 1, 1}}}, {1, 1, 2}, {5, std::sqrt(2.0)}},
      {"upsample_nearest_neighbor", "tensor<fp32, [1, 1, 2, 2]> x",
       "tensor<fp32, [1, 1, 4, 4]> y = upsample_nearest_neighbor(scale_factor_height = int32(2), scale_factor_width = int32(2), x = x);\n",
       {{"x", {1, 1, 2, 2}, {1, 2, 3, 4}}}, {1, 1, 4, 4}, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
      {"upsample_bilinear align corners", "tensor<fp32, [1, 1, 1, 2]> x",
       "tensor<fp32, [1, 1, 1, 4]> y = upsample_bilinear(scale_factor_height = fp32(1.0), scale_factor_width = fp32(2.0), x = x);\n",
       {{"x", {1, 1, 1, 2}, {0, 3}}}, {1, 1, 1, 4}, {0, 1, 2, 3}},
      {"upsample_bilinear half pixel", "tensor<fp32, [1, 1, 1, 2]> x",
       "tensor<fp32, [1, 1, 1, 4]> y = upsample_bilinear(align_corners = bool(false), scale_factor_height = fp32(1.0), scale_factor_width = fp32(2.0), x = x);\n",
       {{"x", {1, 1, 1, 2}, {0, 3}}}, {1, 1, 1, 4}, {0, 0.75, 2.25, 3}},
  });
}

// softmax(q·kᵀ/√E + mask)·v by plain loops; a fully masked row gives zeros.
std::vector<double> attention(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                              const std::vector<float>& mask, bool boolMask, int L, int S, int E) {
  std::vector<double> out;
  for (int i = 0; i < L; ++i) {
    std::vector<double> s(static_cast<size_t>(S));
    // Tracks the largest score of the row. It is subtracted before exp below, so the largest
    // weight is exp(0) = 1 and no score can overflow. It remains -infinity when the mask removes
    // every key.
    double top = -INFINITY;
    for (int j = 0; j < S; ++j) {
      double dot = 0;
      for (int e = 0; e < E; ++e) dot += double(q[size_t(i * E + e)]) * k[size_t(j * E + e)];
      s[size_t(j)] = dot / std::sqrt(double(E));
      if (!mask.empty()) {
        // A nonzero entry keeps the key and a zero sends its score to -infinity, which exp later
        // turns into a weight of 0. A float mask is simply added to the score.
        if (boolMask) s[size_t(j)] = mask[size_t(i * S + j)] != 0 ? s[size_t(j)] : -INFINITY;
        else s[size_t(j)] += mask[size_t(i * S + j)];
      }
      top = std::max(top, s[size_t(j)]);
    }
    double sum = 0;
    // Replaces the score with its weight and sums the weights in the same step. In a fully masked
    // row x - top would be -infinity minus -infinity, a NaN, so the weights are set to 0 there.
    for (auto& x : s) sum += x = std::isinf(top) ? 0 : std::exp(x - top);
    for (int e = 0; e < E; ++e) {
      double acc = 0;
      // The sum is 0 just for a fully masked row, and the test on it avoids 0 / 0, so that row
      // comes out as zeros.
      for (int j = 0; j < S; ++j) acc += (sum > 0 ? s[size_t(j)] / sum : 0) * v[size_t(j * E + e)];
      out.push_back(acc);
    }
  }
  return out;
}

TEST_F(MilOpFamiliesTest, ScaledDotProductAttention) {
  auto q = randomFloats(6, 1), k = randomFloats(8, 2), v = randomFloats(8, 3);
  // The mask is 3 queries by 4 keys: query 0 loses key 1, query 1 loses every key, and query 2
  // keeps them all.
  std::vector<float> keep = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
  std::vector<float> bias = randomFloats(12, 4);
  std::string params = "tensor<fp32, [1, 3, 2]> q, tensor<fp32, [1, 4, 2]> k, tensor<fp32, [1, 4, 2]> v";
  std::vector<Input> qkv = {{"q", {1, 3, 2}, q}, {"k", {1, 4, 2}, k}, {"v", {1, 4, 2}, v}};
  // Builds the input list on a copy, since qkv itself must stay without m for the row whose
  // program declares no mask.
  auto withMask = [&](const std::vector<float>& m) {
    auto in = qkv;
    in.push_back({"m", {3, 4}, m});
    return in;
  };
  // The expected values come from the reference with L = 3 queries, S = 4 keys and width E = 2.
  // The mask enters the program as floats, and the program makes bools of it by comparing with
  // 0.5. The reference reads the same 0 and 1 values with boolMask set. The last row passes random
  // values as a float mask, so there the numbers shift the scores.
  check({
      {"no mask", params, "tensor<fp32, [1, 3, 2]> y = scaled_dot_product_attention(key = k, query = q, value = v);\n", qkv,
       {1, 3, 2}, attention(q, k, v, {}, false, 3, 4, 2)},
      {"bool mask, a fully masked row gives zeros", params + ", tensor<fp32, [3, 4]> m",
       "tensor<bool, [3, 4]> b = greater(x = m, y = fp32(0.5));\n"
       "tensor<fp32, [1, 3, 2]> y = scaled_dot_product_attention(attn_mask = b, key = k, query = q, value = v);\n",
       withMask(keep), {1, 3, 2}, attention(q, k, v, keep, true, 3, 4, 2)},
      {"float mask added", params + ", tensor<fp32, [3, 4]> m",
       "tensor<fp32, [1, 3, 2]> y = scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = v);\n",
       withMask(bias), {1, 3, 2}, attention(q, k, v, bias, false, 3, 4, 2)},
  });
}

// GRU by plain loops over one batch entry, gates [r; o; z].
std::vector<double> gruReference(const std::vector<float>& x, const std::vector<float>& wih, const std::vector<float>& whh,
                                 const std::vector<float>& bias, int S, int I, int H, bool reverse, bool resetAfter,
                                 std::vector<double>* last) {
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  // The state starts at zero, and the programs below pass no initial state either.
  std::vector<double> h(static_cast<size_t>(H), 0.0), out;
  for (int step = 0; step < S; ++step) {
    // In reverse the steps read the input from its end, but results are appended in the order they
    // are computed. With S = 3 the first output belongs to input step 2.
    int t = reverse ? S - 1 - step : step;
    // The weights of the three gates are stacked by rows, H rows to a gate in the order r, o, z.
    // With H = 2, unit 1 of gate 2 is row 5.
    auto wx = [&](int gate, int k) {
      double acc = 0;
      for (int i = 0; i < I; ++i) acc += double(wih[size_t((gate * H + k) * I + i)]) * x[size_t(t * I + i)];
      return acc;
    };
    // The state is a parameter because the candidate needs the recurrent product with either the
    // old state or the reset one.
    auto rh = [&](int gate, int k, const std::vector<double>& state) {
      double acc = 0;
      for (int j = 0; j < H; ++j) acc += double(whh[size_t((gate * H + k) * H + j)]) * state[size_t(j)];
      return acc;
    };
    std::vector<double> r(static_cast<size_t>(H)), z(static_cast<size_t>(H)), o(static_cast<size_t>(H)), rhv(static_cast<size_t>(H));
    // This loop has to finish before the next one starts: the product over rhv for a single unit
    // reads the reset state of all the units.
    for (int k = 0; k < H; ++k) {
      r[size_t(k)] = sig(wx(0, k) + rh(0, k, h) + bias[size_t(k)]);
      z[size_t(k)] = sig(wx(2, k) + rh(2, k, h) + bias[size_t(2 * H + k)]);
      rhv[size_t(k)] = r[size_t(k)] * h[size_t(k)];
    }
    // The two forms differ in where the reset gate acts. Before, it scales the state that goes
    // into the matrix. After, it scales the product together with its bias, which is why the bias
    // stands inside the bracket.
    for (int k = 0; k < H; ++k)
      o[size_t(k)] = resetAfter ? std::tanh(wx(1, k) + r[size_t(k)] * (rh(1, k, h) + bias[size_t(H + k)]))
                                : std::tanh(wx(1, k) + rh(1, k, rhv) + bias[size_t(H + k)]);
    // Here z is the share of the old state that is kept, so z = 1 leaves h unchanged. The update
    // has its own loop because the one above still reads the old h for every unit.
    for (int k = 0; k < H; ++k) h[size_t(k)] = (1 - z[size_t(k)]) * o[size_t(k)] + z[size_t(k)] * h[size_t(k)];
    out.insert(out.end(), h.begin(), h.end());
  }
  // Callers that want the sequence alone pass null. The state returned is that of the last step
  // processed.
  if (last) *last = h;
  return out;
}

TEST_F(MilOpFamiliesTest, GruAndRnn) {
  const int S = 3, I = 2, H = 2;
  // The factor 3 is for the three gates: the input weights are 6 by 2, the recurrent weights 6 by
  // 2 and the biases 6 values.
  auto x = randomFloats(S * I, 11), wih = randomFloats(3 * H * I, 12), whh = randomFloats(3 * H * H, 13), bias = randomFloats(3 * H, 14);
  // The weights are written into the program as literals, so the op and the reference work from
  // the same numbers as far as the printed text carries them.
  std::string weights = "weight_ih = tensor<fp32, [6, 2]>(" + support::milFloats(wih, {6, 2}) + "), weight_hh = tensor<fp32, [6, 2]>(" +
                        support::milFloats(whh, {6, 2}) + ")";
  std::string b = "bias = tensor<fp32, [6]>(" + support::milFloats(bias, {6}) + ")";
  std::string params = "tensor<fp32, [3, 1, 2]> x";
  std::vector<Input> in = {{"x", {S, 1, I}, x}};
  std::vector<double> last;
  // One call provides the expected values of two rows, the sequence and the final state.
  auto forward = gruReference(x, wih, whh, bias, S, I, H, false, false, &last);
  auto reverse = gruReference(x, wih, whh, bias, S, I, H, true, false, nullptr);
  auto after = gruReference(x, wih, whh, bias, S, I, H, false, true, nullptr);
  // reset_after splits the biases: zero input biases leave `bias` as the hidden side.
  std::string zeroInputBias = "input_bias = tensor<fp32, [6]>([0, 0, 0, 0, 0, 0])";
  // A simple RNN step by hand: h' = tanh(W x + R h + b) with the first H rows.
  std::vector<double> rnn, h(static_cast<size_t>(H), 0.0);
  // The loop builds the new state in next and assigns it once complete, since each unit of the
  // step needs the state of the step before.
  for (int t = 0; t < S; ++t) {
    std::vector<double> next(static_cast<size_t>(H));
    for (int k = 0; k < H; ++k) {
      double acc = bias[size_t(k)];
      for (int i = 0; i < I; ++i) acc += double(wih[size_t(k * I + i)]) * x[size_t(t * I + i)];
      for (int j = 0; j < H; ++j) acc += double(whh[size_t(k * H + j)]) * h[size_t(j)];
      next[size_t(k)] = std::tanh(acc);
    }
    h = next;
    rnn.insert(rnn.end(), h.begin(), h.end());
  }
  // Takes the leading 2 by 2 block of both weight arrays and the first two biases, which are the
  // elements the loop above indexes. In the GRU layout they belong to gate 0.
  std::string rnnWeights = "weight_ih = tensor<fp32, [2, 2]>(" + support::milFloats({wih.begin(), wih.begin() + 4}, {2, 2}) +
                           "), weight_hh = tensor<fp32, [2, 2]>(" + support::milFloats({whh.begin(), whh.begin() + 4}, {2, 2}) +
                           "), bias = tensor<fp32, [2]>(" + support::milFloats({bias.begin(), bias.begin() + 2}, {2}) + ")";
  // The tolerance of 1e-4 allows for the op working in fp32 while the references use double. The
  // final-state row names the second result y, so that is what it checks. It does not ask for the
  // sequence, and its first result is then declared with one step, [1, 1, 2], where the other rows
  // have three.
  check({
      {"gru forward sequence", params,
       "tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> hn = gru(" + b + ", output_sequence = bool(true), " + weights + ", x = x);\n",
       in, {S, 1, H}, forward, "y", 1e-4},
      {"gru final state", params, "tensor<fp32, [1, 1, 2]> o, tensor<fp32, [1, 2]> y = gru(" + b + ", " + weights + ", x = x);\n",
       in, {1, H}, last, "y", 1e-4},
      {"gru reverse keeps processing order", params,
       "tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> hn = gru(" + b + ", direction = string(\"reverse\"), output_sequence = bool(true), " +
           weights + ", x = x);\n",
       in, {S, 1, H}, reverse, "y", 1e-4},
      {"gru reset_after", params,
       "tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> hn = gru(" + b + ", " + zeroInputBias +
           ", output_sequence = bool(true), reset_after = bool(true), " + weights + ", x = x);\n",
       in, {S, 1, H}, after, "y", 1e-4},
      {"rnn sequence", params, "tensor<fp32, [3, 1, 2]> y, tensor<fp32, [1, 2]> hn = rnn(output_sequence = bool(true), " + rnnWeights + ", x = x);\n",
       in, {S, 1, H}, rnn, "y", 1e-4},
  });
}

TEST_F(MilOpFamiliesTest, CompressedWeightsExpandAtLoad) {
  // int4 values [-1, 2, 7, -8] packed low nibble first.
  uint64_t int4Blob = writer.addBlob(8, std::string("\x2f\x87", 2));
  // Adding w to an x of zeros makes y equal to w, so the output shows the expanded weights
  // themselves.
  std::string add = "tensor<fp32, [2, 2]> y = add(x = x, y = w);\n";
  std::string p22 = "tensor<fp32, [2, 2]> x";
  // The affine row computes (value - zero_point) * scale per row: (2 - 1) * 0.5 = 0.5 and (4 - 2)
  // * 2 = 4. Packed table indices are read from the low bits up, so 147, binary 10 01 00 11, means
  // 3, 0, 1, 2 and yields 30, 0, 10, 20. With a table per row, index 0 means 5 in row 0 but 7 in
  // row 1. In the vector form one index brings in a whole pair, so 1, 0 gives 3, 4, 1, 2.
  Input zeros{"x", {2, 2}, {0, 0, 0, 0}};
  // The blockwise row subtracts the offset before scaling: (-1 - 1) * 2 = -4. A packed mask is
  // read from the low bit too, so 6 marks the two middle places, which receive 5 and 6. In the
  // sparse chains the values are expanded first, still packed together, and then placed by the
  // mask: with scales 0.5 and 2 for the rows, 2, 4, 6 become 1, 8, 12 around a zero. In the last
  // row 300 / 0.5 = 600 exceeds int8 and is held at 127, which comes back as 63.5.
  check({
      {"affine dequantize (attribute form), per row", p22,
       "tensor<fp32, [2, 2]> w = constexpr_affine_dequantize()[axis = int32(0), quantized_data = tensor<uint8, [2, 2]>([[1, 2], [3, 4]]), "
       "scale = tensor<fp32, [2]>([0.5, 2.0]), zero_point = tensor<uint8, [2]>([1, 2])];\n" + add,
       {zeros}, {2, 2}, {0, 0.5, 2, 4}},
      {"iOS16 look-up table, packed 2-bit indices", p22,
       "tensor<fp32, [2, 2]> w = constexpr_lut_to_dense()[indices = tensor<uint8, [1]>([147]), lut = tensor<fp32, [4]>([0, 10, 20, 30]), "
       "shape = tensor<uint32, [2]>([2, 2])];\n" + add,
       {zeros}, {2, 2}, {30, 0, 10, 20}},
      {"iOS18 look-up table per row group", p22,
       "tensor<fp32, [2, 2]> w = constexpr_lut_to_dense(indices = tensor<uint1, [2, 2]>([[0, 1], [1, 0]]), "
       "lut = tensor<fp32, [2, 1, 2, 1]>([[[[5], [6]]], [[[7], [8]]]]));\n" + add,
       {zeros}, {2, 2}, {5, 6, 8, 7}},
      {"iOS18 vector look-up table", p22,
       "tensor<fp32, [2, 2]> w = constexpr_lut_to_dense(indices = tensor<uint1, [2, 1]>([[1], [0]]), "
       "lut = tensor<fp32, [1, 1, 2, 2]>([[[[1, 2], [3, 4]]]]), vector_axis = int32(1));\n" + add,
       {zeros}, {2, 2}, {3, 4, 1, 2}},
      {"blockwise shift and scale, int4 from the weight file", p22,
       "tensor<fp32, [2, 2]> w = constexpr_blockwise_shift_scale(data = tensor<int4, [2, 2]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(int4Blob) + "))), offset = tensor<int4, [2, 1]>([[1], [0]]), scale = tensor<fp32, [2, 1]>([[2.0], [0.5]]));\n" + add,
       {zeros}, {2, 2}, {-4, 2, 3.5, -4}},
      {"iOS16 sparse with a packed mask", p22,
       "tensor<fp32, [2, 2]> w = constexpr_sparse_to_dense()[mask = tensor<uint8, [1]>([6]), nonzero_data = tensor<fp32, [2]>([5, 6]), "
       "shape = tensor<uint32, [2]>([2, 2])];\n" + add,
       {zeros}, {2, 2}, {0, 5, 6, 0}},
      {"iOS18 sparse look-up chain", p22,
       "tensor<uint1, [2, 2]> m, tensor<fp32, [2]> nz = constexpr_lut_to_sparse(indices_mask = tensor<uint1, [2, 2]>([[1, 0], [0, 1]]), "
       "indices_nonzero_data = tensor<uint1, [2]>([1, 0]), lut = tensor<fp32, [1, 1, 2, 1]>([[[[10], [20]]]]));\n"
       "tensor<fp32, [2, 2]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = nz);\n" + add,
       {zeros}, {2, 2}, {20, 0, 0, 10}},
      {"iOS18 sparse blockwise chain", p22,
       "tensor<uint1, [2, 2]> m, tensor<fp32, [3]> nz = constexpr_sparse_blockwise_shift_scale(data_mask = tensor<uint1, [2, 2]>([[1, 0], [1, 1]]), "
       "nonzero_data = tensor<int8, [3]>([2, 4, 6]), scale = tensor<fp32, [2, 1]>([[0.5], [2.0]]));\n"
       "tensor<fp32, [2, 2]> w = constexpr_sparse_to_dense(mask = m, nonzero_data = nz);\n" + add,
       {zeros}, {2, 2}, {1, 0, 8, 12}},
      {"constexpr_cast widens", p22,
       "tensor<fp32, [2, 2]> w = constexpr_cast(output_dtype = string(\"fp32\"), source_val = tensor<fp16, [2, 2]>([[1, 2], [3, 0.5]]));\n" + add,
       {zeros}, {2, 2}, {1, 2, 3, 0.5}},
      {"quantize then dequantize", "tensor<fp32, [4]> x",
       "tensor<int8, [4]> q = quantize(input = x, output_dtype = string(\"int8\"), scale = fp32(0.5));\n"
       "tensor<fp32, [4]> y = dequantize(input = q, scale = fp32(0.5));\n",
       {{"x", {4}, {0.1f, 0.6f, -1, 300}}}, {4}, {0, 0.5, -1, 63.5}},
  });
}

// The operand is the program's own input, whose value is known only at prediction time, while
// these ops are expanded beforehand.
TEST_F(MilOpFamiliesTest, CompressedOperandsMustBeConstants) {
  std::string message = failure(program("tensor<fp32, [2]> x",
                                        "tensor<fp32, [2]> y = constexpr_cast(output_dtype = string(\"fp32\"), source_val = x);\n", "y"),
                                {{"x", {2}, {1, 2}}});
  EXPECT_NE(message.find("is not a constant"), std::string::npos) << message;
}

TEST_F(MilOpFamiliesTest, ParametrisedActivationsAndLocalNorms) {
  // prelu has one slope per channel and applies it to negative values, so -1 gives -0.5 and -3
  // gives -0.75. softplus_parametric is alpha * log(1 + exp(beta * x)), with alpha and beta per
  // channel too. clamped_relu scales what is below zero by alpha and caps the rest at beta. In
  // thresholded_relu a value equal to the threshold passes. l2_norm treats each entry of the first
  // dimension separately, so 3, 4 and 0, 2 have norms 5 and 2. In local_response_norm alpha / size
  // is 1, and the middle channel gets 2 / (1 + 1 + 4 + 9) = 2 / 15.
  check({
      {"prelu per channel", "tensor<fp32, [1, 2, 2]> x",
       "tensor<fp32, [1, 2, 2]> y = prelu(alpha = tensor<fp32, [2]>([0.5, 0.25]), x = x);\n",
       {{"x", {1, 2, 2}, {-1, 2, -3, 4}}}, {1, 2, 2}, {-0.5, 2, -0.75, 4}},
      {"softplus_parametric", "tensor<fp32, [1, 2, 1, 1]> x",
       "tensor<fp32, [1, 2, 1, 1]> y = softplus_parametric(alpha = tensor<fp32, [2]>([2, 1]), beta = tensor<fp32, [2]>([1, 2]), x = x);\n",
       {{"x", {1, 2, 1, 1}, {0, 1}}}, {1, 2, 1, 1}, {2 * std::log(2.0), std::log1p(std::exp(2.0))}},
      {"clamped_relu", "tensor<fp32, [3]> x", "tensor<fp32, [3]> y = clamped_relu(alpha = fp32(0.1), beta = fp32(1.0), x = x);\n",
       {{"x", {3}, {-2, 0.5f, 3}}}, {3}, {-0.2, 0.5, 1}},
      {"thresholded_relu", "tensor<fp32, [3]> x", "tensor<fp32, [3]> y = thresholded_relu(alpha = fp32(1.0), x = x);\n",
       {{"x", {3}, {0.5f, 1, 2}}}, {3}, {0, 1, 2}},
      {"l2_norm over the last three dimensions", "tensor<fp32, [2, 1, 1, 2]> x",
       "tensor<fp32, [2, 1, 1, 2]> y = l2_norm(epsilon = fp32(0.0), x = x);\n",
       {{"x", {2, 1, 1, 2}, {3, 4, 0, 2}}}, {2, 1, 1, 2}, {0.6, 0.8, 0, 1}},
      {"local_response_norm", "tensor<fp32, [1, 3, 1]> x",
       "tensor<fp32, [1, 3, 1]> y = local_response_norm(alpha = fp32(3.0), beta = fp32(1.0), size = int32(3), x = x);\n",
       {{"x", {1, 3, 1}, {1, 2, 3}}}, {1, 3, 1}, {1.0 / 6, 2.0 / 15, 3.0 / 14}},
  });
}

TEST_F(MilOpFamiliesTest, RearrangementsAndEinsum) {
  // Eight channels of one pixel hold 0 to 7. depth_to_space puts the block position first, so
  // output channel 0 collects 0, 2, 4, 6. pixel_shuffle puts the channel first, and there it
  // collects 0, 1, 2, 3.
  Input eight{"x", {1, 8, 1, 1}, fiota(8, 0)};
  // Channel 0 is [[0, 1], [2, 3]] and channel 1 is [[4, 5], [6, 7]]. space_to_depth lists both
  // channels for one position before it moves on, hence 0, 4, 1, 5, while pixel_unshuffle finishes
  // a channel first.
  Input square{"x", {1, 2, 2, 2}, fiota(8, 0)};
  auto x = randomFloats(6, 21), w = randomFloats(12, 22);
  std::vector<double> einsum;
  // The reference for chw,whr->chr with c = 1. h is in both operands and in the result, so it is a
  // loop and not a sum, and w is summed over its 3 values.
  for (int h = 0; h < 2; ++h)
    for (int r = 0; r < 2; ++r) {
      double acc = 0;
      // The second operand is laid out as w, h, r with sizes 3, 2, 2, which gives the index (k * 2
      // + h) * 2 + r.
      for (int k = 0; k < 3; ++k) acc += double(x[size_t(h * 3 + k)]) * w[size_t((k * 2 + h) * 2 + r)];
      einsum.push_back(acc);
    }
  // crop takes amounts for the two ends: [1, 0] drops the first row and [0, 1] the last column,
  // leaving 4, 5, 7, 8. reshape_like borrows dimensions 0 up to 2 of r, so the trailing 5 plays no
  // part. space_to_batch first pads the width from 3 to 4 with zeros, and each of its four batches
  // then holds one position of the 2 by 2 blocks: 1, 3, then 2, 0, then 4, 6, then 5, 0. The
  // following row crops the padded column away and must give back the input.
  check({
      {"depth_to_space is block-major", "tensor<fp32, [1, 8, 1, 1]> x",
       "tensor<fp32, [1, 2, 2, 2]> y = depth_to_space(block_size = int32(2), x = x);\n", {eight}, {1, 2, 2, 2}, {0, 2, 4, 6, 1, 3, 5, 7}},
      {"pixel_shuffle is channel-major", "tensor<fp32, [1, 8, 1, 1]> x",
       "tensor<fp32, [1, 2, 2, 2]> y = pixel_shuffle(upscale_factor = int32(2), x = x);\n", {eight}, {1, 2, 2, 2}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"space_to_depth", "tensor<fp32, [1, 2, 2, 2]> x",
       "tensor<fp32, [1, 8, 1, 1]> y = space_to_depth(block_size = int32(2), x = x);\n", {square}, {1, 8, 1, 1}, {0, 4, 1, 5, 2, 6, 3, 7}},
      {"pixel_unshuffle", "tensor<fp32, [1, 2, 2, 2]> x",
       "tensor<fp32, [1, 8, 1, 1]> y = pixel_unshuffle(downscale_factor = int32(2), x = x);\n", {square}, {1, 8, 1, 1}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"flatten2d", "tensor<fp32, [2, 3, 2]> x", "tensor<fp32, [2, 6]> y = flatten2d(x = x);\n",
       {{"x", {2, 3, 2}, fiota(12)}}, {2, 6}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"crop", "tensor<fp32, [1, 1, 3, 3]> x",
       "tensor<fp32, [1, 1, 2, 2]> y = crop(crop_height = tensor<int32, [2]>([1, 0]), crop_width = tensor<int32, [2]>([0, 1]), x = x);\n",
       {{"x", {1, 1, 3, 3}, fiota(9)}}, {1, 1, 2, 2}, {4, 5, 7, 8}},
      {"reshape_like", "tensor<fp32, [6]> x, tensor<fp32, [2, 3, 5]> r",
       "tensor<fp32, [2, 3]> y = reshape_like(begins = (int32(0)), end_masks = (bool(false)), ends = (int32(2)), ref_tensors = (r), x = x);\n",
       {{"x", {6}, fiota(6)}, {"r", {2, 3, 5}, std::vector<float>(30, 0)}}, {2, 3}, {1, 2, 3, 4, 5, 6}},
      {"space_to_batch pads and interleaves", "tensor<fp32, [1, 1, 2, 3]> x",
       "tensor<fp32, [4, 1, 1, 2]> y = space_to_batch(block_shape = tensor<int32, [2]>([2, 2]), paddings = tensor<int32, [2, 2]>([[0, 0], [0, 1]]), x = x);\n",
       {{"x", {1, 1, 2, 3}, fiota(6)}}, {4, 1, 1, 2}, {1, 3, 2, 0, 4, 6, 5, 0}},
      {"batch_to_space undoes it", "tensor<fp32, [1, 1, 2, 3]> x",
       "tensor<fp32, [4, 1, 1, 2]> b = space_to_batch(block_shape = tensor<int32, [2]>([2, 2]), paddings = tensor<int32, [2, 2]>([[0, 0], [0, 1]]), x = x);\n"
       "tensor<fp32, [1, 1, 2, 3]> y = batch_to_space(block_shape = tensor<int32, [2]>([2, 2]), crops = tensor<int32, [2, 2]>([[0, 0], [0, 1]]), x = b);\n",
       {{"x", {1, 1, 2, 3}, fiota(6)}}, {1, 1, 2, 3}, {1, 2, 3, 4, 5, 6}},
      {"einsum chw,whr->chr", "tensor<fp32, [1, 2, 3]> a, tensor<fp32, [3, 2, 2]> b",
       "tensor<fp32, [1, 2, 2]> y = einsum(equation = string(\"chw,whr->chr\"), values = (a, b));\n",
       {{"a", {1, 2, 3}, x}, {"b", {3, 2, 2}, w}}, {1, 2, 2}, einsum},
  });
}

// Operands of the wrong kind or size, which once reached null storage or
// overflowed a stride computation, fail the prediction with a model error.
TEST_F(MilOpFamiliesTest, HostileOperandsFailThePrediction) {
  // z is left out of the list because it serves as the label both operands share. Labels must
  // differ within the result, so 64 further characters are needed.
  const std::string labels = "abcdefghijklmnopqrstuvwxyABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.!?";
  // Each operand has rank 33: the shared z and 32 labels of its own. The result keeps all the
  // labels and so has rank 65.
  const std::string la = "z" + labels.substr(0, 32), lb = "z" + labels.substr(32, 32);
  // The leading dimension is 0, so the tensors hold no elements and need no memory for any. The
  // other sizes still count: 64 twos multiply to 2^64, which does not fit a 64-bit stride.
  std::string half = "0", whole = "0";
  for (int k = 0; k < 32; ++k) half += ", 2";
  for (int k = 0; k < 64; ++k) whole += ", 2";
  const std::string wide = "tensor<fp32, [" + half + "]> a = fill(shape = tensor<int32, [33]>([" + half + "]), value = fp32(0.0));\n" +
                           "tensor<fp32, [" + whole + "]> y = einsum(equation = string(\"" + la + "," + lb + "->z" + labels.substr(0, 64) +
                           "\"), values = (a, a));\n";
  // The masks in the first two cases have the right length and the wrong element type. Each
  // expected text names the particular problem, so a case that fails for another reason is caught.
  struct Case {
    std::string name, body, expected;
  } cases[] = {
      {"slice_by_index with a float mask",
       "tensor<fp32, [2]> y = slice_by_index(begin = tensor<int32, [2]>([0, 0]), begin_mask = tensor<fp32, [2]>([1, 0]), "
       "end = tensor<int32, [2]>([1, 2]), x = x);\n",
       "begin_mask must hold bools"},
      {"slice_update with a float squeeze mask",
       "tensor<fp32, [2, 2]> y = slice_update(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 2]), "
       "squeeze_mask = tensor<fp32, [2]>([1, 0]), update = tensor<fp32, [2]>([5, 6]), x = x);\n",
       "squeeze_mask must hold bools"},
      {"einsum repeating a result label",
       "tensor<fp32, [2, 2]> y = einsum(equation = string(\"ab,bc->aa\"), values = (x, x));\n", "result label 'a' is repeated"},
      {"einsum of rank 65", wide, "is too large"},
      // A scale no integer can hold: its output length is not a number to cast.
      {"upsample_bilinear by 1e51",
       "tensor<fp32, [1, 2, 2]> p = reshape(shape = tensor<int32, [3]>([1, 2, 2]), x = x);\n"
       "tensor<fp32, [1, 2, 4]> y = upsample_bilinear(scale_factor_height = fp32(1e51), scale_factor_width = fp32(2.0), "
       "x = p);\n",
       "scale factors give an output too large"},
      {"upsample_nearest_neighbor by 1e51",
       "tensor<fp32, [1, 2, 2]> p = reshape(shape = tensor<int32, [3]>([1, 2, 2]), x = x);\n"
       "tensor<fp32, [1, 4, 2]> y = upsample_nearest_neighbor(scale_factor_height = fp32(2.0), "
       "scale_factor_width = fp32(1e51), x = p);\n",
       "scale factors give an output too large"},
      {"max_pool of bools",
       "tensor<bool, [2, 2]> b = greater(x = x, y = fp32(2.0));\n"
       "tensor<bool, [1, 1, 2, 2]> p = reshape(shape = tensor<int32, [4]>([1, 1, 2, 2]), x = b);\n"
       "tensor<bool, [1, 1, 1, 1]> q = max_pool(kernel_sizes = tensor<int32, [2]>([2, 2]), pad_type = string(\"valid\"), "
       "strides = tensor<int32, [2]>([1, 1]), x = p);\n"
       "tensor<fp32, [1, 1, 1, 1]> y = cast(dtype = string(\"fp32\"), x = q);\n",
       "x must be a float tensor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same [2, 2] input serves all the cases. Bodies that need another rank reshape it first,
    // and the bool tensor for max_pool is made by comparing it with 2.
    std::string message = failure(program("tensor<fp32, [2, 2]> x", c.body, "y"), {{"x", {2, 2}, {1, 2, 3, 4}}});
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

// Doubles x three times, then keeps it or flips it by the sign of its sum.
const char* kLoopProgram = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 4]> x) {
            tensor<int32, []> i0 = const()[name = tensor<string, []>("i0"), val = tensor<int32, []>(0)];
            tensor<int32, []> one = const()[name = tensor<string, []>("one"), val = tensor<int32, []>(1)];
            tensor<int32, []> limit = const()[name = tensor<string, []>("limit"), val = tensor<int32, []>(3)];
            tensor<fp32, []> two = const()[name = tensor<string, []>("two"), val = tensor<fp32, []>(0x1p+1)];
            tensor<int32, []> steps, tensor<fp32, [1, 4]> grown = while_loop(loop_vars = (i0, x))[name = tensor<string, []>("loop_0")]
                (tensor<int32, []> i_c, tensor<fp32, [1, 4]> v_c) {
                    tensor<bool, []> more = less(x = i_c, y = limit)[name = tensor<string, []>("less_0")];
                } -> (more)
                (tensor<int32, []> i_b, tensor<fp32, [1, 4]> v_b) {
                    tensor<int32, []> i_n = add(x = i_b, y = one)[name = tensor<string, []>("add_0")];
                    tensor<fp32, [1, 4]> v_n = mul(x = v_b, y = two)[name = tensor<string, []>("mul_0")];
                } -> (i_n, v_n);
            tensor<bool, []> flat = const()[name = tensor<string, []>("flat"), val = tensor<bool, []>(false)];
            tensor<fp32, []> total = reduce_sum(keep_dims = flat, x = grown)[name = tensor<string, []>("sum_0")];
            tensor<fp32, []> zero = const()[name = tensor<string, []>("zero"), val = tensor<fp32, []>(0x0p+0)];
            tensor<bool, []> positive = greater(x = total, y = zero)[name = tensor<string, []>("greater_0")];
            tensor<fp32, [1, 4]> out = cond(pred = positive)[name = tensor<string, []>("cond_0")]
                {
                    tensor<fp32, [1, 4]> kept = identity(x = grown)[name = tensor<string, []>("identity_0")];
                } -> (kept)
                {
                    tensor<fp32, [1, 4]> flipped = sub(x = zero, y = grown)[name = tensor<string, []>("sub_0")];
                } -> (flipped);
        } -> (out, steps);
}
)";

// The counter runs from 0 while it is below 3, so x is multiplied by 2 three times, that is by 8.
// The first input then has sum 80, and cond keeps it. The second has sum -8 and takes the other
// branch, 0 - y, which turns -8, -8, -8, 16 into 8, 8, 8, -16. Between them the two cases run both
// branches.
TEST_F(MilOpFamiliesTest, WhileLoopAndCond) {
  struct Case {
    std::vector<float> x;
    std::vector<double> expected;
  } cases[] = {
      {{1, 2, 3, 4}, {8, 16, 24, 32}},
      {{-1, -1, -1, 2}, {8, 8, 8, -16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x[0]);
    auto out = runProgram(kLoopProgram, {{"x", {1, 4}, c.x}});
    expectNear(values(*output(*out, "out")), c.expected);
    // steps is the loop counter, returned as a second output. It shows that the loop ended through
    // its condition after three rounds.
    expectNear(values(*output(*out, "steps")), {3});
  }
}

TEST_F(MilOpFamiliesTest, WhileLoopStopsAtItsIterationCap) {
  // x is 0 and the body hands it on unchanged, so 0 > -1 holds in every round and the loop can end
  // only through the cap. The comparison yields a tensor of shape [1], and squeeze makes it the
  // scalar the condition returns.
  std::string text = program("tensor<fp32, [1]> x",
                             "tensor<fp32, [1]> y = while_loop(loop_vars = (x))\n"
                             "  (tensor<fp32, [1]> a) { tensor<bool, [1]> t = greater(x = a, y = fp32(-1.0)); "
                             "tensor<bool, []> more = squeeze(x = t); } -> (more)\n"
                             "  (tensor<fp32, [1]> b) { tensor<fp32, [1]> c = identity(x = b); } -> (c);\n",
                             "y");
  std::string message = failure(text, {{"x", {1}, {0}}});
  // Looks for the word iterations so that a program refused for its syntax or types would not
  // count as reaching the cap.
  EXPECT_NE(message.find("iterations"), std::string::npos) << message;
}

}  // namespace
}  // namespace coreml
