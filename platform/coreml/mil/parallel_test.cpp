// The executor's parallel kernels, fused products and buffer reuse, run on
// the graph directly so that each case can pick its thread count. Inputs
// are large enough that every kernel splits its work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coreml/mil/blob_file.h"
#include "coreml/mil/graph.h"
#include "coreml/mil/packed_products.h"
#include "coreml/mil/syntax.h"
#include "coreml/mil/worker_pool.h"
#include "coreml/ml_test_helpers.h"
#include "support/ml_model_writer.h"
#include "support/temp_home.h"

namespace coreml::mil {
namespace {

// Repeatable test data: the same length and phase give the same values, so two graphs built apart
// can hold equal weights, while another phase gives another tensor. Values stay within 0.9 of zero
// and take both signs, so anything that must be positive, such as a variance, needs another
// source.
std::vector<float> wave(int64_t n, float phase) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) v[size_t(k)] = std::sin(0.37f * float(k) + phase) * 0.8f + 0.1f * std::cos(float(k % 7));
  return v;
}

// The copy runs over the length of `values`, not of the tensor, so the two must agree: a shape {2,
// 3} needs six values. Fewer would leave the tail as allocate gave it, and more would write past
// its end.
Tensor tensorOf(const Shape& shape, const std::vector<float>& values) {
  Tensor t = allocate(DType::fp32, shape);
  std::copy(values.begin(), values.end(), t.fmut());
  return t;
}

// A program and its weights, built once per test.
class GraphCase {
 public:
  // Appends the values to the case's weight file and returns the program text that refers to them
  // by offset. It must run before build, which takes the file's bytes as they are at that moment.
  // Two calls with the same shape and phase give equal data under separate references.
  std::string weight(const Shape& shape, float phase) {
    int64_t n = elementCount(shape);
    uint64_t offset = writer_.addFloat32(wave(n, phase));
    std::string dims;
    for (size_t k = 0; k < shape.size(); ++k) dims += (k ? ", " : "") + std::to_string(shape[k]);
    return "tensor<fp32, [" + dims + "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(offset) + ")))";
  }

  // Makes a blob file from the weights added so far, then builds the graph with a loader that
  // reads from it. The path in the program text is ignored, as there is one weight file per case.
  // A second build replaces blobs_ with a new file holding the same weights and whatever was added
  // since.
  Graph build(const std::string& text) {
    blobs_ = BlobFile::fromBytes(writer_.blobFile());
    auto program = parseProgram(text);
    return buildGraph(program, "main", [this](const std::string&, uint64_t offset, DType dtype, const Shape& shape) {
      return blobs_->read(offset, dtype, shape);
    });
  }

 private:
  support::MLModelWriter writer_;
  std::shared_ptr<const BlobFile> blobs_;
};

// Holds each element to a relative 1e-4 with a floor of 1e-5, and reports the worst ratio instead
// of a failure per element. A wanted 0.5 may be off by 5e-5; a wanted 0.01 gets the floor, since
// 1e-6 would be smaller. The assertions on shape and data leave this function alone, so the
// calling test goes on after one fails.
void expectClose(const Tensor& got, const Tensor& want, const std::string& what) {
  ASSERT_EQ(got.shape, want.shape) << what;
  ASSERT_TRUE(got.f && want.f) << what;
  double worst = 0;
  for (int64_t k = 0; k < want.count(); ++k) {
    double a = got.fdata()[k], b = want.fdata()[k];
    double allowed = std::max(1e-5, 1e-4 * std::fabs(b));
    worst = std::max(worst, std::fabs(a - b) / allowed);
  }
  EXPECT_LE(worst, 1.0) << what << ": differs by " << worst << " times the allowance";
}

// Products on one path for the guard's life, prepared at load and run.
class ProductsOn {
 public:
  // The path is process-wide state, so the guard records the current one before it switches and
  // puts it back on destruction, also when an assertion returns from the test early. Guards must
  // be undone in the reverse order of their making, or an older path is restored over a newer one.
  explicit ProductsOn(packed::Products products) : before_(packed::chosenProducts()) { packed::useProducts(products); }
  ~ProductsOn() { packed::useProducts(before_); }
  ProductsOn(const ProductsOn&) = delete;
  ProductsOn& operator=(const ProductsOn&) = delete;

 private:
  packed::Products before_;
};

const char* pathName(ProductPath path) {
  switch (path) {
    case ProductPath::packedKernel: return "packed kernel";
    case ProductPath::kernel: return "kernel";
    case ProductPath::primitive: return "primitive";
    case ProductPath::sgemm: return "sgemm";
    case ProductPath::direct: return "direct";
  }
  return "?";
}

// The path each product op of one run took, as "label: path, ...".
std::string productPaths(const Graph& graph, std::vector<Tensor> inputs, RunOptions options = {}) {
  // The records live in this call, and `options` is the function's own copy, so the caller's
  // options are not left pointing at them. The graph runs in full just to see which path its
  // products took; its outputs are dropped.
  std::vector<ProductRecord> records;
  options.products = &records;
  runGraph(graph, std::move(inputs), nullptr, options);
  std::string text;
  for (const auto& r : records) text += (text.empty() ? "" : ", ") + r.label + ": " + pathName(r.path);
  return text;
}

// One program that reaches many kernels: elementwise ops with broadcasting, softmax and
// normalization along the last and a middle axis, reductions, transposes, attention, and products
// with constant and runtime operands. The names in capitals are placeholders that kernelsProgram
// replaces with weights. With 4 x 96 x 512 = 196608 elements per main tensor there is enough work
// to split.
const char* kKernels = R"(program(1.3)
{
  func main<ios18>(tensor<fp32, [4, 96, 512]> x, tensor<fp32, [4, 96, 512]> z, tensor<fp32, [512]> row) {
    tensor<fp32, [4, 96, 512]> sum = add(x = x, y = z);
    tensor<fp32, [4, 96, 512]> scaled = mul(x = sum, y = row);
    tensor<fp32, [4, 96, 512]> act = silu(x = scaled);
    tensor<fp32, [4, 96, 512]> soft = softmax(axis = int32(-1), x = act);
    tensor<fp32, [4, 96, 512]> across = softmax(axis = int32(1), x = x);
    tensor<fp32, [4, 96, 512]> normed = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp32(1e-5), x = sum);
    tensor<fp32, [4, 96, 512]> normedMid = layer_norm(axes = tensor<int32, [1]>([1]), epsilon = fp32(1e-5), x = sum);
    tensor<fp32, [4, 96, 512]> bn = batch_norm(epsilon = fp32(1e-5), mean = MEAN, variance = VAR, x = x);
    tensor<fp32, [4, 96, 512]> inorm = instance_norm(epsilon = fp32(1e-5), x = z);
    tensor<fp32, [4, 512]> reduced = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = act);
    tensor<fp32, [4, 512, 96]> swapped = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = normed);
    tensor<fp32, [4, 96, 8, 64]> heads = reshape(shape = tensor<int32, [4]>([4, 96, 8, 64]), x = sum);
    tensor<fp32, [4, 8, 96, 64]> moved = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = heads);
    tensor<fp32, [4, 8, 96, 64]> attended = scaled_dot_product_attention(key = moved, query = moved, value = moved);
    tensor<fp32, [4, 8, 96, 96]> scores = matmul(transpose_x = bool(false), transpose_y = bool(true), x = moved, y = moved);
    tensor<fp32, [4, 8, 96, 96]> tempered = mul(x = scores, y = fp32(0.125));
    tensor<fp32, [4, 96, 256]> left, tensor<fp32, [4, 96, 256]> right = split(axis = int32(2), num_splits = int32(2), x = act);
    tensor<fp32, [4, 96, 256]> projected = linear(bias = BIAS, weight = WEIGHT, x = x);
    tensor<fp32, [4, 96, 256]> lifted = relu(x = projected);
    tensor<fp32, [4, 96, 256]> residual = add(x = lifted, y = left);
    tensor<fp32, [4, 256, 96]> pointwise = conv(bias = CBIAS, weight = CWEIGHT, x = swapped);
    tensor<fp32, [4, 256, 96]> gated = sigmoid(x = pointwise);
    tensor<fp32, [4, 512, 96]> depthwise = conv(groups = int32(512), pad_type = string("same"), weight = DWEIGHT, x = swapped);
  } -> (soft, across, normed, normedMid, bn, inorm, reduced, moved, attended, tempered, right, residual, gated, depthwise);
}
)";

// Fills the placeholders, each at its first occurrence in the text. The prefixed names go first,
// so that a search for BIAS or WEIGHT cannot land inside CBIAS, CWEIGHT or DWEIGHT however the ops
// are ordered.
std::string kernelsProgram(GraphCase& g) {
  std::string text = kKernels;
  auto put = [&](const std::string& name, const std::string& value) { text.replace(text.find(name), name.size(), value); };
  put("MEAN", g.weight({96}, 0.5f));
  // The variance is spelled out in the program because wave goes below zero. These values cycle
  // through 0.5, 0.75, 1.0, 1.25 and 1.5, so the batch norm's square root stays real and its
  // channels differ.
  put("VAR", "tensor<fp32, [96]>([" + [] {
        std::string v;
        for (int k = 0; k < 96; ++k) v += (k ? ", " : "") + support::milFloat(0.5f + float(k % 5) * 0.25f);
        return v;
      }() + "])");
  put("CBIAS", g.weight({256}, 0.7f));
  put("CWEIGHT", g.weight({256, 512, 1}, 0.9f));
  put("DWEIGHT", g.weight({512, 1, 9}, 1.1f));
  put("BIAS", g.weight({256}, 1.3f));
  put("WEIGHT", g.weight({256, 512}, 1.7f));
  return text;
}

// Builds new tensors on every call, since runGraph takes its inputs by value and the tests run the
// same graph several times. The three phases keep x, z and row apart, so an operand read in place
// of another shows in the results.
std::vector<Tensor> kernelInputs() {
  return {tensorOf({4, 96, 512}, wave(4 * 96 * 512, 0)), tensorOf({4, 96, 512}, wave(4 * 96 * 512, 2)),
          tensorOf({512}, wave(512, 4))};
}

// Every thread count gives the one-thread result; on the calling thread
// alone, a count gives exactly what its team gives (the same chunks).
TEST(ParallelKernels, EveryThreadCountGivesTheOneThreadResult) {
  // Two comparisons of different strength follow. Against the one-thread result a tolerance is
  // allowed, because another thread count may cut a sum elsewhere and round it differently.
  // Between the team and the calling thread alone the values must be equal, because the count and
  // so the chunks are the same.
  GraphCase g;
  Graph graph = g.build(kernelsProgram(g));
  RunOptions serial;
  auto want = runGraph(graph, kernelInputs(), nullptr, serial);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    RunOptions options;
    options.threads = threads;
    auto got = runGraph(graph, kernelInputs(), nullptr, options);
    // Just the placement changes here; the thread count stays, and with it the way the work is
    // cut. Resetting the count as well would compare different chunks, and the exact equality
    // below would no longer have to hold.
    options.placement = Placement::callingThread;
    auto alone = runGraph(graph, kernelInputs(), nullptr, options);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      const std::string name = graph.values[size_t(graph.outputs[k])].name;
      expectClose(got[k], want[k], name);
      ASSERT_EQ(alone[k].count(), got[k].count()) << name;
      EXPECT_TRUE(std::equal(got[k].fdata(), got[k].fdata() + got[k].count(), alone[k].fdata())) << name;
    }
  }
}

// A prediction whose workers the system will not start (a task or
// address-space limit) runs on the threads there are and gives the
// one-thread result, not the thread start's error.
TEST(ParallelKernels, WorkersThatCannotStartLeaveTheOneThreadResult) {
  GraphCase g;
  Graph graph = g.build(kernelsProgram(g));
  auto want = runGraph(graph, kernelInputs());
  RunOptions options;
  // A team is the caller plus up to threads - 1 workers, so workers() + 2 asks for one worker more
  // than the pool holds. With 3 workers the count is 5 and the team wants 4, which forces a thread
  // start whatever earlier tests left in the pool.
  options.threads = WorkerPool::shared().workers() + 2;  // more than the pool has
  options.placement = Placement::callingThread;
  // The exact reference for the failing run: the same thread count and so the same chunks, but on
  // the calling thread, before any thread start is made to fail.
  auto alone = runGraph(graph, kernelInputs(), nullptr, options);
  options.placement = Placement::team;
  // Read after the run on the calling thread and just before the guarded one, so that the later
  // check on the pool's size covers the failing run alone.
  const int workers = WorkerPool::shared().workers();
  std::vector<Tensor> got;
  {
    coreml::testing::ThreadStartsFail failing(0);
    got = runGraph(graph, kernelInputs(), nullptr, options);
    // Shows that the run did ask for a thread while the guard was in place. Otherwise the test
    // could pass on workers that were already there and prove nothing about failed starts.
    EXPECT_GT(failing.asked(), 0);
  }
  // A failed start must leave the pool's count as it was. Counting a worker that does not exist
  // would have later teams wait for it or expect work from it.
  EXPECT_EQ(WorkerPool::shared().workers(), workers);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const std::string name = graph.values[size_t(graph.outputs[k])].name;
    expectClose(got[k], want[k], name);
    // Equality, not closeness: having fewer threads than the count asked for may change who runs a
    // chunk, but not where the chunks begin and end.
    EXPECT_TRUE(std::equal(got[k].fdata(), got[k].fdata() + got[k].count(), alone[k].fdata())) << name;
  }
}

// The AVX2 kernel's products (forced where the processor would take
// oneDNN) give the same bits at every thread count and agree with oneDNN's.
TEST(PackedProgramProducts, GiveTheSameBitsAtEveryThreadCount) {
  if (!packed::avx2Available()) GTEST_SKIP() << "the processor has no AVX2 with FMA";
  GraphCase g;
  std::string text = R"(program(1.3)
{
  func main<ios18>(tensor<fp32, [2, 190, 520]> x, tensor<fp32, [2, 190, 300]> r) {
    tensor<fp32, [2, 190, 300]> p = linear(bias = BIAS, weight = WEIGHT, x = x);
    tensor<fp32, [2, 190, 300]> a = silu(x = p);
    tensor<fp32, [2, 190, 300]> y = add(x = a, y = r);
    tensor<fp32, [2, 190, 190]> s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = y, y = y);
    tensor<fp32, [2, 300, 190]> t = matmul(transpose_x = bool(true), transpose_y = bool(false), x = y, y = s);
    tensor<fp32, [2, 77, 190]> c = conv(bias = CBIAS, weight = CWEIGHT, x = t);
  } -> (y, s, t, c);
}
)";
  // BIAS and WEIGHT also occur inside CBIAS and CWEIGHT, so the longer names are replaced first,
  // as in kernelsProgram.
  auto put = [&](const std::string& name, const std::string& value) { text.replace(text.find(name), name.size(), value); };
  put("CBIAS", g.weight({77}, 0.7f));
  put("CWEIGHT", g.weight({77, 300, 1}, 0.9f));
  put("BIAS", g.weight({300}, 1.3f));
  put("WEIGHT", g.weight({300, 520}, 1.7f));
  auto inputs = [] {
    return std::vector<Tensor>{tensorOf({2, 190, 520}, wave(2 * 190 * 520, 0.1f)), tensorOf({2, 190, 300}, wave(2 * 190 * 300, 0.6f))};
  };
  // The guard sits in an optional so that the path can change halfway through the test. The first
  // graph must be built and run before the switch: its two weighted products are prepared at load,
  // but its matmuls have no constant operand and choose their path when they run.
  std::optional<ProductsOn> path(packed::Products::onednn);
  Graph onOneDnn = g.build(text);
  // The silu and the add have no entry of their own, and four products are listed in program
  // order. Layers with constant weights, p and c, run as prepared primitives, while s and t
  // multiply runtime tensors and go to sgemm.
  EXPECT_EQ(productPaths(onOneDnn, inputs()), "p: primitive, s: sgemm, t: sgemm, c: primitive");
  auto want = runGraph(onOneDnn, inputs());
  // emplace destroys the old guard before it makes the new one. The path from before the test is
  // thus restored first and is what the second guard remembers, so the end of the test returns to
  // it and not to oneDNN.
  path.emplace(packed::Products::avx2);
  Graph onAvx2 = g.build(text);
  EXPECT_EQ(productPaths(onAvx2, inputs()), "p: packed kernel, s: kernel, t: kernel, c: packed kernel")
      << "the linear layer and the pointwise convolution packed at load";
  auto one = runGraph(onAvx2, inputs());
  // Sums of hundreds of products cancel: the two paths round them apart by
  // a few ulps of the output's largest element.
  for (size_t k = 0; k < want.size(); ++k) {
    // The allowance is relative to the output's largest element, not to each element: with a
    // largest value of 40, any element may differ by 4e-4. An element near zero that is the
    // remainder of large cancelling terms would fail expectClose's bound without being wrong.
    ASSERT_EQ(one[k].count(), want[k].count());
    float largest = 0, worst = 0;
    for (int64_t i = 0; i < want[k].count(); ++i) {
      largest = std::max(largest, std::fabs(want[k].fdata()[i]));
      worst = std::max(worst, std::fabs(one[k].fdata()[i] - want[k].fdata()[i]));
    }
    EXPECT_LE(worst, 1e-5f * largest) << "output " << k;
  }
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    RunOptions options;
    options.threads = threads;
    auto many = runGraph(onAvx2, inputs(), nullptr, options);
    for (size_t k = 0; k < one.size(); ++k) {
      ASSERT_EQ(many[k].count(), one[k].count());
      // No tolerance here, unlike the comparison with oneDNN above: the kernel adds each element's
      // terms in an order that does not depend on the thread count, so a difference in one value
      // means that the cut has leaked into the sums.
      EXPECT_TRUE(std::equal(one[k].fdata(), one[k].fdata() + one[k].count(), many[k].fdata())) << "output " << k;
    }
  }
}

// Every allocation of the AVX2 kernel fails while one of these lives.
class KernelAllocationsFail {
 public:
  // The injected allocator returns null for any size, which the kernel turns into std::bad_alloc.
  // It is set for the whole process, so it also reaches packing done on pool workers, and a guard
  // must not overlap other tests' products. The lambda captures nothing, as a plain function
  // pointer is required.
  KernelAllocationsFail() { packed::useAllocator([](size_t) -> void* { return nullptr; }); }
  ~KernelAllocationsFail() { packed::useAllocator(nullptr); }
  KernelAllocationsFail(const KernelAllocationsFail&) = delete;
  KernelAllocationsFail& operator=(const KernelAllocationsFail&) = delete;
};

// The kernel out of memory ends as oneDNN does: packing at load leaves the
// weights as the program holds them (and the layer runs on them), a
// prediction fails with std::bad_alloc.
TEST(PackedProgramProducts, AFailedAllocationEndsAsOnTheOneDnnPath) {
  if (!packed::avx2Available()) GTEST_SKIP() << "the processor has no AVX2 with FMA";
  ProductsOn on(packed::Products::avx2);
  // Each case adds its own copy of the weights, with the same phases, so the packed and the
  // unpacked graph compute the same function. The text has to be made with the case that will
  // build it, because the offsets in it refer to that case's file.
  auto text = [](GraphCase& g) {
    return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [2, 190, 520]> x) {\n"
           "    tensor<fp32, [2, 190, 300]> p = linear(bias = " + g.weight({300}, 1.3f) + ", weight = " +
           g.weight({300, 520}, 1.7f) + ", x = x);\n"
           "    tensor<fp32, [2, 190, 190]> s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = p, y = p);\n"
           "  } -> (p, s);\n}\n";
  };
  auto inputs = [] { return std::vector<Tensor>{tensorOf({2, 190, 520}, wave(2 * 190 * 520, 0.1f))}; };
  GraphCase packedCase, unpackedCase;
  Graph packedGraph = packedCase.build(text(packedCase));
  // An optional lets the graph outlive the inner scope that builds it. The failing allocator
  // covers the build alone: weights stay unpacked, and the later runs of this graph allocate
  // normally.
  std::optional<Graph> unpacked;
  {
    KernelAllocationsFail failing;
    unpacked = unpackedCase.build(text(unpackedCase));
  }
  EXPECT_EQ(productPaths(packedGraph, inputs()), "p: packed kernel, s: kernel");
  // Path names tell the two states apart: \"packed kernel\" is a product on weights packed at
  // load, \"kernel\" one that packs for the call. Without this check the test could compare two
  // packed graphs and still pass.
  EXPECT_EQ(productPaths(*unpacked, inputs()), "p: kernel, s: kernel") << "the weights left unpacked";
  auto want = runGraph(packedGraph, inputs());
  auto got = runGraph(*unpacked, inputs());
  expectClose(got[0], want[0], "linear on unpacked weights");
  expectClose(got[1], want[1], "matmul after it");
  // On a thread of its own, so that no buffer an earlier call left is reused.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    bool outOfMemory = false;
    // The catch has to be inside the thread's function, since an exception that leaves it ends the
    // process through std::terminate. The flag is read after join, which orders the write before
    // the read without a lock. The graph's weights are already packed, so what fails here is the
    // packing of runtime operands.
    std::thread caller([&] {
      KernelAllocationsFail failing;
      RunOptions options;
      options.threads = threads;
      try {
        runGraph(packedGraph, inputs(), nullptr, options);
      } catch (const std::bad_alloc&) {
        outOfMemory = true;
      }
    });
    caller.join();
    EXPECT_TRUE(outOfMemory);
  }
}

// Convolutions prepared in parts of whole groups (several batch items,
// grouped and depthwise) against the same convolutions unprepared (their
// weights shared, so read as the program holds them).
TEST(PreparedProducts, PartsOfGroupedConvolutionsAgreeWithThePlainPath) {
  // The shapes follow from the groups: 64 input channels in 4 groups give weights 16 channels
  // deep, and in 64 groups 1 deep. Weights are written once and named in the program, so that the
  // tail passed to `body` can use them a second time.
  GraphCase g;
  std::string grouped = g.weight({64, 16, 3, 3}, 0.3f), depthwise = g.weight({64, 1, 3, 3}, 0.6f), bias = g.weight({64}, 0.9f);
  auto body = [&](const std::string& tail) {
    return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [2, 64, 48, 48]> x) {\n"
           "    tensor<fp32, [64, 16, 3, 3]> gw = const()[name = string(\"gw\"), val = " + grouped + "];\n"
           "    tensor<fp32, [64, 1, 3, 3]> dw = const()[name = string(\"dw\"), val = " + depthwise + "];\n"
           "    tensor<fp32, [64]> b = const()[name = string(\"b\"), val = " + bias + "];\n"
           "    tensor<fp32, [2, 64, 48, 48]> gc = conv(bias = b, groups = int32(4), pad_type = string(\"same\"), weight = gw, x = x);\n"
           "    tensor<fp32, [2, 64, 48, 48]> gr = relu(x = gc);\n"
           "    tensor<fp32, [2, 64, 48, 48]> dc = conv(groups = int32(64), pad_type = string(\"same\"), weight = dw, x = gr);\n" +
           tail + "  } -> (gr, dc);\n}\n";
  };
  Graph prepared = g.build(body(""));
  // `again` and `twice` are not returned; they exist to give gw and dw a second user. A shared
  // weight is not prepared, so gc and dc take the plain path in this graph while the program asks
  // for the same results.
  Graph plain = g.build(body("    tensor<fp32, [2, 64, 48, 48]> again = conv(groups = int32(4), weight = gw, pad_type = string(\"same\"), x = x);\n"
                             "    tensor<fp32, [2, 64, 48, 48]> twice = conv(groups = int32(64), weight = dw, pad_type = string(\"same\"), x = x);\n"));
  size_t parted = 0;
  for (const auto& op : prepared.ops) parted += op.cache != nullptr;
  // A prepared op carries a cache, so this counts the two convolutions. It guards the test's
  // premise: if neither were prepared, both graphs would run the same code and agree trivially.
  EXPECT_EQ(parted, 2u);
  auto input = [] { return std::vector<Tensor>{tensorOf({2, 64, 48, 48}, wave(2 * 64 * 48 * 48, 0.5f))}; };
  EXPECT_EQ(productPaths(prepared, input()), "gc: primitive, dc: primitive") << "grouped: on oneDNN on either path";
  auto want = runGraph(plain, input());
  // One thread runs the parts one after another and three run them side by side. Both are held to
  // the same reference, so a part that wrote outside its own groups or batch items would show at
  // either count.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    RunOptions options;
    options.threads = threads;
    auto got = runGraph(prepared, input(), nullptr, options);
    expectClose(got[0], want[0], "grouped");
    expectClose(got[1], want[1], "depthwise");
  }
}

// Several predictions at once on one graph, sharing its prepared products
// and one buffer pool, each on threads of its own.
TEST(ParallelKernels, ConcurrentCallsGiveTheSerialResult) {
  GraphCase g;
  Graph graph = g.build(kernelsProgram(g));
  auto want = runGraph(graph, kernelInputs());
  auto pool = std::make_shared<BufferPool>();
  // Sized before the threads start, so each caller assigns to a slot of its own and the vector
  // never reallocates under them. No lock is needed, and the results are read after the joins.
  std::vector<std::vector<Tensor>> results(4);
  std::vector<std::thread> callers;
  for (size_t k = 0; k < results.size(); ++k)
    callers.emplace_back([&, k] {
      // Each caller has options of its own but points them at the one buffer pool. Four callers
      // with a count of 2 thus compete for the pool's buffers, the graph's prepared products and
      // the shared workers at the same time; a buffer handed to two of them would corrupt a
      // result.
      RunOptions options;
      options.threads = 2;
      options.pool = pool.get();
      results[k] = runGraph(graph, kernelInputs(), nullptr, options);
    });
  for (auto& t : callers) t.join();
  for (const auto& got : results) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) expectClose(got[k], want[k], graph.values[size_t(graph.outputs[k])].name);
  }
}

// The same chain written so that nothing can fuse (every intermediate is
// also returned) gives the reference for the fused one.
TEST(FusedProducts, MatchTheOpsTheyReplace) {
  // The body holds four chains to fuse: linear, silu, scale and residual add; convolution and
  // gelu; matmul and scale; split, sigmoid and multiply. `base` feeds both the normalization and
  // the residual add, so the addend is a value that is still in use elsewhere.
  const std::string body = R"(
    tensor<fp32, [2, 64, 128]> base = mul(x = x, y = fp32(2.0));
    tensor<fp32, [2, 64, 128]> n = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp32(1e-5), x = base);
    tensor<fp32, [2, 64, 128]> p = linear(bias = BIAS, weight = WEIGHT, x = n);
    tensor<fp32, [2, 64, 128]> a = silu(x = p);
    tensor<fp32, [2, 64, 128]> h = mul(x = a, y = fp32(0.5));
    tensor<fp32, [2, 64, 128]> y = add(x = base, y = h);
    tensor<fp32, [2, 128, 64]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = y);
    tensor<fp32, [2, 128, 64]> c = conv(weight = CWEIGHT, x = t);
    tensor<fp32, [2, 128, 64]> g = gelu(mode = string("TANH_APPROXIMATION"), x = c);
    tensor<fp32, [2, 128, 128]> m = matmul(transpose_x = bool(false), transpose_y = bool(true), x = g, y = g);
    tensor<fp32, [2, 128, 128]> out = mul(x = m, y = fp32(0.25));
    tensor<fp32, [2, 64, 64]> ga, tensor<fp32, [2, 64, 64]> gb = split(axis = int32(-1), num_splits = int32(2), x = y);
    tensor<fp32, [2, 64, 64]> gs = sigmoid(x = gb);
    tensor<fp32, [2, 64, 64]> glu = mul(x = ga, y = gs);
)";
  auto text = [&](GraphCase& g, const std::string& outputs) {
    std::string b = body;
    auto put = [&](const std::string& name, const std::string& value) { b.replace(b.find(name), name.size(), value); };
    // Replacing BIAS and WEIGHT before CWEIGHT works because the linear layer stands before the
    // convolution: the first WEIGHT in the text is the linear layer's. Moving the convolution up
    // would put the linear weights into its placeholder.
    put("BIAS", g.weight({128}, 0.3f));
    put("WEIGHT", g.weight({128, 128}, 0.6f));
    put("CWEIGHT", g.weight({128, 128, 1}, 0.9f));
    return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [2, 64, 128]> x) {" + b + "  } -> (" + outputs + ");\n}\n";
  };
  GraphCase fusedCase, plainCase;
  Graph fused = fusedCase.build(text(fusedCase, "y, out, glu"));
  // Returning p, a, h, c, m and gs as well gives each of them a reader outside its chain, so its
  // tensor must exist and the op that makes it cannot be absorbed. The first three outputs stay
  // the same, so both graphs can be compared by index.
  Graph plain = plainCase.build(text(plainCase, "y, out, glu, p, a, h, c, m, gs"));
  // linear+silu+scale+add, conv+gelu, matmul+scale and split+sigmoid+mul
  // each became one op.
  EXPECT_EQ(fused.ops.size(), plain.ops.size() - 7);
  auto input = [] { return std::vector<Tensor>{tensorOf({2, 64, 128}, wave(2 * 64 * 128, 1))}; };
  auto want = runGraph(plain, input());
  auto got = runGraph(fused, input());
  // No guard sets the path here, so the expectation follows the one chosen for the process. `m`
  // multiplies g by itself, a runtime tensor, so it has no weights to prepare on either path.
  EXPECT_EQ(productPaths(fused, input()), packed::chosenProducts() == packed::Products::avx2
                                              ? "p: packed kernel, c: packed kernel, m: kernel"
                                              : "p: primitive, c: primitive, m: sgemm");
  expectClose(got[0], want[0], "residual chain");
  expectClose(got[1], want[1], "scaled product");
  expectClose(got[2], want[2], "gated linear unit");

  // Chains of several scalings, activations between them, on both paths;
  // a single row or column stays on oneDNN's primitives even on the AVX2
  // path.
  struct Product {
    const char* name;
    Shape x, w;
    bool conv;
    bool kernelOnAvx2;  // else oneDNN's primitives on either path
  };
  // Weights are [outputs, inputs], with a trailing 1 for a convolution's kernel width. The cases
  // marked false have one row, one column or one position, where the product shrinks to a matrix
  // times a vector; they pin down the limits of the AVX2 kernel's use.
  const Product products[] = {
      {"linear", {20, 64}, {48, 64}, false, true},
      {"linear on one row", {1, 64}, {48, 64}, false, false},
      {"linear on a vector", {64}, {48, 64}, false, false},
      {"linear on one column", {20, 64}, {1, 64}, false, false},
      {"pointwise conv", {1, 64, 20}, {48, 64, 1}, true, true},
      {"conv of one output channel", {1, 64, 20}, {1, 64, 1}, true, false},
      {"conv of one position", {1, 64, 1}, {48, 64, 1}, true, false},
  };
  // Steps are written as *c for a multiplication by the constant c, +r for an add of the second
  // input, and otherwise the op's name. The order matters in these chains: *2, relu, *3 may not be
  // folded like *2, *3, and a scale before a sigmoid is not the same as one after it.
  const std::vector<std::vector<std::string>> chains = {
      {"*2", "*3"},
      {"*2", "*3", "*5"},
      {"*2", "relu", "*3"},
      {"*0.5", "sigmoid", "*3"},
      {"*2", "*3", "+r"},
      {"*0.5", "silu", "*3", "tanh", "*5", "+r"},
  };
  // Writes the product as s0 and step k as s(k+1). For *2, *3, +r this gives s1 = mul(s0, 2), s2 =
  // mul(s1, 3) and s3 = add(s2, r), returning s3 alone, or s3, s0, s1, s2 when `plain`, which
  // keeps the steps from fusing. The input r is declared even where no step reads it, so callers
  // can pass two tensors for any chain.
  auto chainText = [](const Product& product, const std::vector<std::string>& chain, const std::string& w,
                      const std::string& bias, bool plain) {
    Shape out = product.x;
    // The weight's first dimension replaces the channel axis, which is axis 1 for a convolution
    // and the last axis for a linear layer: {1, 64, 20} becomes {1, 48, 20}, and {20, 64} becomes
    // {20, 48}.
    if (product.conv) out[1] = product.w[0];
    else out.back() = product.w[0];
    auto type = [](const Shape& shape) {
      std::string dims;
      for (size_t k = 0; k < shape.size(); ++k) dims += (k ? ", " : "") + std::to_string(shape[k]);
      return "tensor<fp32, [" + dims + "]>";
    };
    std::string text = "program(1.3)\n{\n  func main<ios18>(" + type(product.x) + " x, " + type(out) + " r) {\n    " +
                       type(out) + " s0 = " + (product.conv ? "conv" : "linear") + "(bias = " + bias + ", weight = " + w +
                       ", x = x);\n";
    std::string outputs = "s" + std::to_string(chain.size());
    for (size_t k = 0; k < chain.size(); ++k) {
      const std::string& step = chain[k];
      const std::string in = "s" + std::to_string(k), result = "s" + std::to_string(k + 1);
      std::string op = step[0] == '*'   ? "mul(x = " + in + ", y = fp32(" + step.substr(1) + "))"
                       : step[0] == '+' ? "add(x = " + in + ", y = r)"
                                        : step + "(x = " + in + ")";
      text += "    " + type(out) + " " + result + " = " + op + ";\n";
      if (plain) outputs += ", " + in;
    }
    return text + "  } -> (" + outputs + ");\n}\n";
  };
  std::vector<packed::Products> paths = {packed::Products::onednn};
  if (packed::avx2Available()) paths.push_back(packed::Products::avx2);
  for (packed::Products path : paths) {
    // Covers building as well as running, since the path of a product with weights is settled when
    // the graph is built. Each path goes through 7 products times 6 chains, 42 pairs of graphs.
    ProductsOn on(path);
    for (const Product& product : products) {
      for (const auto& chain : chains) {
        std::string name = std::string(path == packed::Products::avx2 ? "avx2: " : "onednn: ") + product.name + ":";
        for (const auto& step : chain) name += " " + step;
        SCOPED_TRACE(name);
        GraphCase fusedChain, plainChain;
        Graph fusedGraph = fusedChain.build(chainText(product, chain, fusedChain.weight(product.w, 0.4f),
                                                      fusedChain.weight({product.w[0]}, 0.8f), false));
        Graph plainGraph = plainChain.build(chainText(product, chain, plainChain.weight(product.w, 0.4f),
                                                      plainChain.weight({product.w[0]}, 0.8f), true));
        // A chain that fused just in part would still compute the right values, so the comparison
        // below could not reveal it. The op count does.
        EXPECT_EQ(fusedGraph.ops.size(), 1u) << "every step fused";
        const Shape out = fusedGraph.values[size_t(fusedGraph.outputs[0])].dims;
        auto chainInputs = [&] {
          return std::vector<Tensor>{tensorOf(product.x, wave(elementCount(product.x), 0.3f)),
                                     tensorOf(out, wave(elementCount(out), 1.9f))};
        };
        const bool kernel = path == packed::Products::avx2 && product.kernelOnAvx2;
        EXPECT_EQ(productPaths(fusedGraph, chainInputs()), kernel ? "s0: packed kernel" : "s0: primitive");
        // Output 0 is the end of the chain in both graphs; the plain one's further outputs are
        // there to block fusion and are not compared. The weights are equal because both cases use
        // the same phases.
        expectClose(runGraph(fusedGraph, chainInputs())[0], runGraph(plainGraph, chainInputs())[0], name);
      }
    }
  }
}

// Weights read in place from the weight file and then packed or reordered
// at load give their pages back, though a bias keeps the file mapped; the
// products still compute what the program says.
TEST(PreparedProducts, PackedOrReorderedWeightsLeaveTheProcessMemory) {
  support::TempHome home;
  support::MLModelWriter writer;
  const uint64_t weight = writer.addFloat32(wave(256 * 512, 0.3f)), bias = writer.addFloat32(wave(256, 0.6f));
  const uint64_t convWeight = writer.addFloat32(wave(128 * 256, 0.9f));
  auto blob = [](uint64_t offset) {
    return "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))";
  };
  const std::string text = "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [64, 512]> x) {\n"
                           "    tensor<fp32, [64, 256]> p = linear(bias = tensor<fp32, [256]>" + blob(bias) +
                           ", weight = tensor<fp32, [256, 512]>" + blob(weight) + ", x = x);\n"
                           "    tensor<fp32, [1, 256, 64]> t = reshape(shape = tensor<int32, [3]>([1, 256, 64]), x = p);\n"
                           "    tensor<fp32, [1, 128, 64]> c = conv(weight = tensor<fp32, [128, 256, 1]>" + blob(convWeight) +
                           ", x = t);\n  } -> (c);\n}\n";
  // The weights go through a real file instead of bytes in memory, as elsewhere in these tests,
  // because the test is about pages that are mapped from disk and can be given back.
  writer.write(home.root() / "M.mlmodelc", text);
  auto file = BlobFile::open(home.root() / "M.mlmodelc" / "weights" / "weight.bin");
  // These tensors supply the reference values and also the addresses whose residency is measured
  // later. Computing the reference reads all of both weights, so their pages have been in memory
  // before the first graph is built, and finding none afterwards means that they were released.
  const Tensor w = file->read(weight, DType::fp32, {256, 512}), cw = file->read(convWeight, DType::fp32, {128, 256, 1});
  const std::vector<float> x = wave(64 * 512, 1.2f);
  auto input = [&] { return std::vector<Tensor>{tensorOf({64, 512}, x)}; };
  // What the program says, in double precision: the linear layer, its
  // [64, 256] rows read as [256, 64], then the pointwise convolution.
  const Tensor b = file->read(bias, DType::fp32, {256});
  std::vector<double> p(64 * 256), want(128 * 64);
  for (int r = 0; r < 64; ++r)
    for (int o = 0; o < 256; ++o) {
      double sum = b.fdata()[o];
      for (int i = 0; i < 512; ++i) sum += double(x[size_t(r * 512 + i)]) * w.fdata()[o * 512 + i];
      p[size_t(r * 256 + o)] = sum;
    }
  double largest = 0;
  for (int o = 0; o < 128; ++o)
    for (int l = 0; l < 64; ++l) {
      double sum = 0;
      // The reshape keeps the elements in order, so p is indexed as [256, 64] over the same
      // storage and not transposed: i = 3, l = 5 reads element 3 * 64 + 5 = 197, which the linear
      // layer wrote as row 0, column 197.
      for (int i = 0; i < 256; ++i) sum += double(cw.fdata()[o * 256 + i]) * p[size_t(i * 64 + l)];
      want[size_t(o * 64 + l)] = sum;
      largest = std::max(largest, std::fabs(sum));
    }
  std::vector<packed::Products> paths = {packed::Products::onednn};
  if (packed::avx2Available()) paths.push_back(packed::Products::avx2);
  for (packed::Products path : paths) {
    SCOPED_TRACE(path == packed::Products::avx2 ? "avx2" : "onednn");
    ProductsOn on(path);
    Graph graph = buildGraph(parseProgram(text), "main", [&](const std::string&, uint64_t offset, DType dtype, const Shape& shape) {
      return file->read(offset, dtype, shape);
    });
    EXPECT_EQ(productPaths(graph, input()), path == packed::Products::avx2 ? "p: packed kernel, c: packed kernel"
                                                                            : "p: primitive, c: primitive");
    // Measured after productPaths has run the graph, so it covers both steps: preparing must
    // release the pages, and a prediction must not bring them back by reading the original
    // weights. The size is in bytes, four per element.
    EXPECT_EQ(coreml::testing::residentPages(w.fdata(), size_t(w.count()) * 4), 0u) << "linear weights";
    // oneDNN's pointwise convolution may read its weights as they are,
    // which then stay.
    if (path == packed::Products::avx2) {
      EXPECT_EQ(coreml::testing::residentPages(cw.fdata(), size_t(cw.count()) * 4), 0u) << "conv weights";
    }
    // Sums of hundreds of float products cancel to near zero in places, so
    // an output is held to the rounding of the largest one: paths that add
    // in another order (oneDNN's AVX-512 kernels do) differ by that much.
    const auto got = runGraph(graph, input());
    ASSERT_EQ(got[0].shape, (Shape{1, 128, 64}));
    double worst = 0;
    for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::fabs(got[0].fdata()[k] - want[k]));
    // With a largest output of 50 this allows 1e-3 for any element. The reference is summed in
    // double precision, so the allowance is there for the float paths' rounding and not for the
    // reference's own.
    EXPECT_LE(worst, 2e-5 * largest);
  }
}

// A prepared layer holds its weights in its own form, so the graph can drop the constant, but not
// while another op still reads it. Here w has two convolutions and must stay, while v has one and
// goes.
TEST(PreparedProducts, WeightsLeaveTheGraphUnlessShared) {
  GraphCase g;
  std::string weight = g.weight({32, 32, 3}, 0.2f);
  std::string text = "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 32, 16]> x) {\n"
                     "    tensor<fp32, [32, 32, 3]> w = const()[name = string(\"w\"), val = " + weight + "];\n"
                     "    tensor<fp32, [32, 32, 3]> v = const()[name = string(\"v\"), val = " + g.weight({32, 32, 3}, 0.4f) + "];\n"
                     "    tensor<fp32, [1, 32, 16]> a = conv(pad_type = string(\"same\"), weight = w, x = x);\n"
                     "    tensor<fp32, [1, 32, 16]> b = conv(pad_type = string(\"same\"), weight = w, x = a);\n"
                     "    tensor<fp32, [1, 32, 16]> c = conv(pad_type = string(\"same\"), weight = v, x = b);\n"
                     "  } -> (c);\n}\n";
  Graph graph = g.build(text);
  // Finds a constant by the name it has in the program. An unknown name throws, which fails the
  // test there and not at a later dereference. The result refers into the graph, so the graph must
  // outlive it.
  auto constant = [&](const char* name) -> const Tensor& {
    for (size_t v = 0; v < graph.values.size(); ++v)
      if (graph.values[v].name == name) return *graph.constants[v];
    throw std::runtime_error(name);
  };
  EXPECT_TRUE(constant("w").f) << "shared by two layers, so kept";
  EXPECT_FALSE(constant("v").f) << "held by its layer's primitives alone";
  // Dropping the data must leave the shape, so that whatever asks the constant for its dimensions
  // still gets them.
  EXPECT_EQ(constant("v").shape, (Shape{32, 32, 3}));
  // Both paths compute the same thing.
  auto out = runGraph(graph, {tensorOf({1, 32, 16}, wave(512, 3))});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isfinite(out[0].fdata()[0]));
}

// A flexible length gets a primitive per length seen, all on the weights
// prepared at load for a guessed one; a layer whose weights are shared (so
// not prepared) computes the reference.
TEST(PreparedProducts, EveryLengthOfAFlexibleInputAgreesWithThePlainPath) {
  // Both lw and cw have two users in this graph, which keeps its four products unprepared and
  // makes it the reference. The second program has the same layers and phases, but writes out a
  // weight for each layer, including two equal copies of the convolution's.
  GraphCase g;
  std::string lw = g.weight({48, 32}, 0.3f), cw = g.weight({32, 32, 3}, 0.5f), bias = g.weight({48}, 0.8f);
  std::string text = "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, ?, 32]> x) {\n"
                     "    tensor<fp32, [48, 32]> lw = const()[name = string(\"lw\"), val = " + lw + "];\n"
                     "    tensor<fp32, [32, 32, 3]> cw = const()[name = string(\"cw\"), val = " + cw + "];\n"
                     "    tensor<fp32, [48]> lb = const()[name = string(\"lb\"), val = " + bias + "];\n"
                     "    tensor<fp32, [1, ?, 48]> prepared = linear(bias = lb, weight = lw, x = x);\n"
                     "    tensor<fp32, [1, ?, 48]> shared = linear(bias = lb, weight = lw, x = x);\n"
                     "    tensor<fp32, [1, 32, ?]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x);\n"
                     "    tensor<fp32, [1, 32, ?]> c1 = conv(pad_type = string(\"same\"), weight = cw, x = t);\n"
                     "    tensor<fp32, [1, 32, ?]> c2 = conv(pad_type = string(\"same\"), strides = tensor<int32, [1]>([2]), weight = cw, x = t);\n"
                     "  } -> (prepared, shared, c1, c2);\n}\n";
  Graph graph = g.build(text);
  size_t prepared = 0;
  for (const auto& op : graph.ops) prepared += op.cache != nullptr;
  EXPECT_EQ(prepared, 0u) << "weights used twice are never prepared";
  // The same program with each weight used once: every product prepared.
  GraphCase h;
  std::string single = "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, ?, 32]> x) {\n"
                       "    tensor<fp32, [1, ?, 48]> prepared = linear(bias = " + h.weight({48}, 0.8f) + ", weight = " + h.weight({48, 32}, 0.3f) + ", x = x);\n"
                       "    tensor<fp32, [1, 32, ?]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x);\n"
                       "    tensor<fp32, [1, 32, ?]> c1 = conv(pad_type = string(\"same\"), weight = " + h.weight({32, 32, 3}, 0.5f) + ", x = t);\n"
                       "    tensor<fp32, [1, 32, ?]> c2 = conv(pad_type = string(\"same\"), strides = tensor<int32, [1]>([2]), weight = " +
                       h.weight({32, 32, 3}, 0.5f) + ", x = t);\n"
                       "  } -> (prepared, c1, c2);\n}\n";
  std::vector<packed::Products> paths = {packed::Products::onednn};
  if (packed::avx2Available()) paths.push_back(packed::Products::avx2);
  for (packed::Products path : paths) {
    ProductsOn on(path);
    // Rebuilt for each path, because prepared products keep the path they were built for. The
    // reference graph is built once and serves both rounds.
    Graph fast = h.build(single);
    prepared = 0;
    for (const auto& op : fast.ops) prepared += op.cache != nullptr;
    EXPECT_EQ(prepared, 3u);
    const std::string expected = path == packed::Products::avx2 ? "packed kernel" : "primitive";
    for (int64_t length : {1, 7, 64, 200}) {
      SCOPED_TRACE(std::to_string(length) + " on " + expected);
      auto input = [&] { return std::vector<Tensor>{tensorOf({1, length, 32}, wave(length * 32, float(length)))}; };
      // The path is expected to stay the same at every length, length 1 included. That differs
      // from the fixed one-row linear layer in FusedProducts, which stays on a primitive: here the
      // path was settled at load, before the length was known.
      EXPECT_EQ(productPaths(fast, input()), "prepared: " + expected + ", c1: " + expected + ", c2: " + expected);
      auto want = runGraph(graph, input());
      auto got = runGraph(fast, input());
      // The indices are shifted by one because the reference returns the linear layer twice, as
      // `prepared` and `shared`; its convolutions therefore sit at 2 and 3, against 1 and 2 in the
      // graph under test.
      expectClose(got[0], want[1], "linear");
      expectClose(got[1], want[2], "conv");
      expectClose(got[2], want[3], "strided conv");
    }
  }
}

// A linear layer prepared in parts of columns, its activation and residual
// add fused as post-ops on each part, against the same layer unprepared.
TEST(PreparedProducts, PartsOfALinearLayerAgreeWithThePlainPath) {
  // Holds the test to oneDNN's path, whose primitives take the fused steps as post-ops. On an AVX2
  // processor the layer would otherwise go to the packed kernel, and the parts would not be
  // exercised.
  ProductsOn on(packed::Products::onednn);
  GraphCase g;
  std::string weight = g.weight({520, 1024}, 0.3f), bias = g.weight({520}, 0.7f);
  auto body = [&](const std::string& tail) {
    return "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, 77, 1024]> x, tensor<fp32, [1, 77, 520]> r) {\n"
           "    tensor<fp32, [520, 1024]> w = const()[name = string(\"w\"), val = " + weight + "];\n"
           "    tensor<fp32, [520]> b = const()[name = string(\"b\"), val = " + bias + "];\n"
           "    tensor<fp32, [1, 77, 520]> p = linear(bias = b, weight = w, x = x);\n"
           "    tensor<fp32, [1, 77, 520]> a = silu(x = p);\n"
           "    tensor<fp32, [1, 77, 520]> y = add(x = a, y = r);\n" + tail + "  } -> (y);\n}\n";
  };
  Graph prepared = g.build(body(""));
  // The extra layer's result is unused; its purpose is the second use of w, which keeps the weight
  // shared and the layer p unprepared.
  Graph plain = g.build(body("    tensor<fp32, [1, 77, 520]> again = linear(weight = w, x = x);\n"));
  size_t parted = 0;
  for (const auto& op : prepared.ops) parted += op.cache != nullptr;
  EXPECT_EQ(parted, 1u);
  // One op in all means that the silu and the add run inside the parts. Each part of columns must
  // then read the matching columns of r, and a part that started at column 0 of r instead would
  // miss the reference.
  EXPECT_EQ(prepared.ops.size(), 1u) << "activation and residual add fused";
  auto input = [&] {
    return std::vector<Tensor>{tensorOf({1, 77, 1024}, wave(77 * 1024, 0.2f)), tensorOf({1, 77, 520}, wave(77 * 520, 1.4f))};
  };
  EXPECT_EQ(productPaths(prepared, input()), "p: primitive");
  auto want = runGraph(plain, input());
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    RunOptions options;
    options.threads = threads;
    expectClose(runGraph(prepared, input(), nullptr, options)[0], want[0], "linear+silu+add");
  }
}

// The first call fills the pool, and the calls after it must find what they need there. Results
// are temporaries that die at the end of each statement, so no tensor of an earlier call is still
// alive when the next one starts.
TEST(BufferPool, RepeatedCallsOfOneShapeReuseTheirBuffers) {
  GraphCase g;
  Graph graph = g.build(kernelsProgram(g));
  auto pool = std::make_shared<BufferPool>();
  RunOptions options;
  options.threads = 2;
  options.pool = pool.get();
  runGraph(graph, kernelInputs(), nullptr, options);
  size_t held = pool->heldBytes();
  // A floor to show that the pool is in use at all: 4 * 96 * 512 floats of 4 bytes are 786432
  // bytes, the size of one main tensor. An empty pool would otherwise pass the equality below.
  EXPECT_GT(held, size_t(4 * 96 * 512 * 4));
  for (int k = 0; k < 3; ++k) runGraph(graph, kernelInputs(), nullptr, options);
  EXPECT_EQ(pool->heldBytes(), held) << "a later call of the same shapes needed new buffers";
}

// Inputs of a new length each time leave buffers of sizes never asked for
// again; the pool keeps no more than twice what one call needs.
TEST(BufferPool, NewLengthsEveryCallKeepThePoolBounded) {
  auto text = "program(1.3)\n{\n  func main<ios18>(tensor<fp32, [1, ?]> x) {\n"
              "    tensor<fp32, [1, ?]> a = exp(x = x);\n    tensor<fp32, [1, ?]> b = mul(x = a, y = x);\n"
              "    tensor<fp32, [1, ?]> y = add(x = b, y = a);\n  } -> (y);\n}\n";
  // The loader may be null because the program has no constant stored in a weight file.
  Graph graph = buildGraph(parseProgram(text), "main", nullptr);
  auto pool = std::make_shared<BufferPool>();
  RunOptions options;
  options.pool = pool.get();
  const int64_t largest = 100000;
  // Forty calls, with lengths from 100000 down to 61000. Keeping even one buffer per length would
  // add up to 3220000 floats, about 12.9 MB, while the bound below is about 2.4 MB, so a pool that
  // keeps old sizes cannot pass.
  for (int64_t length = largest; length > largest - 40 * 1000; length -= 1000)
    runGraph(graph, {tensorOf({1, length}, wave(length, 0))}, nullptr, options);
  // One call holds at most three tensors of the largest length at once.
  EXPECT_LE(pool->heldBytes(), size_t(2 * 3 * largest * 4 + 4096));
  // The other side of the bound: a pool that threw away everything would meet the limit above but
  // reuse nothing.
  EXPECT_GT(pool->heldBytes(), 0u);
}

}  // namespace
}  // namespace coreml::mil
