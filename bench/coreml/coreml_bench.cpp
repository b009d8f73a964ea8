// The executor on random-weight programs written here: a stack of linear
// layers and a 1-D convolution at speech sizes beside oneDNN's sgemm on the
// same shapes (the ceiling); a long program shaped like a converted model
// (300 linear layers, 12 attention blocks, rank-4 and rank-5 tensors,
// splits and casts, 264 MB of fp16 weights) with its CPU time and page
// faults per prediction; and the joint network's shape (two 640-wide
// inputs, 1030 logits) beside the same arithmetic done by hand, whose
// difference is the per-prediction overhead; the encoder's largest product
// on the executor's AVX2 kernel beside oneDNN's sgemm, and the core's clock
// (for the kernel's share of the FMA peak). Run: build/bin/bench_coreml
#include <benchmark/benchmark.h>

#include "bench/core_clock.h"
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "coreml/mil/packed_products.h"
#include "coreml/mil/parallel.h"
#include "coreml/ml_model.h"
#include "foundation/file_io.h"
#include "support/ml_model_writer.h"

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// One pass of the stack is 2 · 200 · 512 · 512 · 4 operations, about 0.42 GFLOP.
constexpr int64_t kFrames = 200, kWidth = 512, kLayers = 4;          // encoder-sized linear stack
// One convolution is 2 · 256 · 256 · 3 · 400 operations, about 0.16 GFLOP.
constexpr int64_t kChannels = 256, kSteps = 400, kKernel = 3;         // 1-D conv over a mel-rate sequence

// A linear congruential generator: the same seed gives the same numbers in every run. The unsigned
// state wraps modulo 2^32. Its top 24 bits, which a float holds exactly, are scaled to [0, 1) and
// then to [-0.05, 0.05).
std::vector<float> randomFloats(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = (float(seed >> 8) / float(1 << 24) - 0.5f) * 0.1f;
  }
  return v;
}

// The program text for a constant stored in the weight file; the offset must be one the model's
// own writer returned when the data was added.
std::string blob(uint64_t offset) {
  return "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + "))";
}

// The process id in the path keeps two runs at the same time apart. All models share the one
// parent directory, which main removes at the end.
fs::path folder(const std::string& name) {
  return fs::temp_directory_path() / ("vantle-bench-" + std::to_string(::getpid())) / (name + ".mlmodelc");
}

// Writes and loads a program of kLayers pairs of linear and relu. The weights are added to the
// writer while the text is built, since the text needs their offsets; both are then written
// together.
std::shared_ptr<coreml::MLModel> linearStack() {
  support::MLModelWriter writer;
  std::string shape = "[1, " + std::to_string(kFrames) + ", " + std::to_string(kWidth) + "]";
  std::string w = "[" + std::to_string(kWidth) + ", " + std::to_string(kWidth) + "]";
  std::string body;
  // The name of the newest value: it starts as the input, becomes a0, a1 and so on, and ends as
  // the program's output.
  std::string last = "x";
  for (int64_t k = 0; k < kLayers; ++k) {
    uint64_t offset = writer.addFloat16(randomFloats(size_t(kWidth * kWidth), uint32_t(k + 1)));
    std::string n = std::to_string(k);
    // Weights are stored as fp16 while inputs and results are fp32, so the executor has a
    // conversion to deal with.
    body += "    tensor<fp16, " + w + "> w" + n + " = const()[val = tensor<fp16, " + w + ">(" + blob(offset) + ")];\n";
    body += "    tensor<fp32, " + shape + "> l" + n + " = linear(weight = w" + n + ", x = " + last + ");\n";
    body += "    tensor<fp32, " + shape + "> a" + n + " = relu(x = l" + n + ");\n";
    last = "a" + n;
  }
  writer.write(folder("Linear"), "program(1.0)\n{\n  func main<ios17>(tensor<fp32, " + shape + "> x) {\n" + body + "  } -> (" + last + ");\n}\n");
  return coreml::MLModel::load(folder("Linear"));
}

// The weight's shape is [output channels, input channels, kernel]. Padding "same" keeps the 400
// steps, so the output has the shape of the input.
std::shared_ptr<coreml::MLModel> conv1d() {
  support::MLModelWriter writer;
  uint64_t offset = writer.addFloat16(randomFloats(size_t(kChannels * kChannels * kKernel), 9));
  std::string c = std::to_string(kChannels), t = std::to_string(kSteps);
  std::string w = "[" + c + ", " + c + ", " + std::to_string(kKernel) + "]";
  writer.write(folder("Conv"), "program(1.0)\n{\n  func main<ios17>(tensor<fp32, [1, " + c + ", " + t + "]> x) {\n"
               "    tensor<fp16, " + w + "> w = const()[val = tensor<fp16, " + w + ">(" + blob(offset) + ")];\n"
               "    tensor<fp32, [1, " + c + ", " + t + "]> y = conv(pad_type = string(\"same\"), weight = w, x = x);\n"
               "  } -> (y);\n}\n");
  return coreml::MLModel::load(folder("Conv"));
}

// Times predictions on one fixed input. The program's input must be called x, and flops is the
// work of a single prediction.
void runModel(benchmark::State& state, const coreml::MLModel& model, std::vector<int64_t> shape, double flops) {
  auto x = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
  auto values = randomFloats(size_t(x->count()), 3);
  std::copy(values.begin(), values.end(), static_cast<float*>(x->dataPointer()));
  coreml::MLDictionaryFeatureProvider input({{"x", coreml::MLFeatureValue::featureValue(x)}});
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input));
  // The library multiplies this by the iterations and divides by the measured time, so the value
  // given is for one iteration, in units of 10^9.
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Times repeats products [M × K]·[K × N]. With transB the right matrix lies in memory as [N, K],
// the way a linear layer holds its weights, so its leading dimension is K instead of N. Both
// layouts take K · N floats.
void sgemm(benchmark::State& state, int64_t M, int64_t N, int64_t K, int64_t repeats, bool transB) {
  auto a = randomFloats(size_t(M * K), 1), b = randomFloats(size_t(K * N), 2);
  std::vector<float> c(size_t(M * N));
  for (auto _ : state)
    for (int64_t r = 0; r < repeats; ++r) {
      // With beta 0 the product overwrites c, so nothing builds up over the iterations. The
      // repeats reuse the same two matrices.
      dnnl_sgemm('N', transB ? 'T' : 'N', M, N, K, 1.0f, a.data(), K, b.data(), transB ? K : N, 0.0f, c.data(), N);
      benchmark::DoNotOptimize(c.data());
    }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(M * N * K * repeats) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LinearStack(benchmark::State& state) {
  // Static because the library may call this function several times while it looks for an
  // iteration count; the model is written and loaded on the first call.
  static auto model = linearStack();
  runModel(state, *model, {1, kFrames, kWidth}, 2.0 * double(kFrames * kWidth * kWidth * kLayers));
}
// The same programs with their products on oneDNN where the processor would
// take the AVX2 kernel (loaded under that choice: constant weights are
// prepared at load for the path in force).
template <typename Make>
std::shared_ptr<coreml::MLModel> onOneDnn(Make make) {
  namespace packed = coreml::mil::packed;
  // The choice of kernel is shared by the whole program, so the former one is kept and put back
  // for the models loaded later.
  const auto before = packed::chosenProducts();
  packed::useProducts(packed::Products::onednn);
  auto model = make();
  packed::useProducts(before);
  return model;
}
void runOnOneDnn(benchmark::State& state, const coreml::MLModel& model, std::vector<int64_t> shape, double flops) {
  namespace packed = coreml::mil::packed;
  // The choice is switched for the run as well: it has to match the one under which onOneDnn
  // loaded the model. Both the input's setup and the timed loop run inside the switch.
  const auto before = packed::chosenProducts();
  packed::useProducts(packed::Products::onednn);
  runModel(state, model, std::move(shape), flops);
  packed::useProducts(before);
}
void BM_LinearStackOneDnn(benchmark::State& state) {
  // A model of its own, apart from the one in BM_LinearStack, as it is prepared for the other
  // path. The seeds are fixed, so both hold the same weights.
  static auto model = onOneDnn(linearStack);
  runOnOneDnn(state, *model, {1, kFrames, kWidth}, 2.0 * double(kFrames * kWidth * kWidth * kLayers));
}
// One product [200 × 512]·[512 × 512] for each of the four layers: the same operation count as
// BM_LinearStack, without the relu.
void BM_LinearStackSgemm(benchmark::State& state) { sgemm(state, kFrames, kWidth, kWidth, kLayers, true); }
void BM_Conv1d(benchmark::State& state) {
  static auto model = conv1d();
  runModel(state, *model, {1, kChannels, kSteps}, 2.0 * double(kChannels * kChannels * kKernel * kSteps));
}
// The convolution as a single product, [256 × 768]·[768 × 400], where 768 is 256 channels times 3
// kernel steps. The operation count equals the convolution's; laying out the sliding windows isn't
// part of it.
void BM_Conv1dSgemm(benchmark::State& state) { sgemm(state, kChannels, kSteps, kChannels * kKernel, 1, false); }
void BM_Conv1dOneDnn(benchmark::State& state) {
  static auto model = onOneDnn(conv1d);
  runOnOneDnn(state, *model, {1, kChannels, kSteps}, 2.0 * double(kChannels * kChannels * kKernel * kSteps));
}

// The encoder's largest product, [188 x 1024] · [1024 x 4096] (weights
// [4096, 1024] as a linear layer holds them), on one thread: the AVX2
// kernel on weights packed once, beside oneDNN's sgemm.
constexpr int64_t kLargestM = 188, kLargestK = 1024, kLargestN = 4096;
void BM_LargestProductAvx2(benchmark::State& state) {
  namespace packed = coreml::mil::packed;
  // The kernel is called directly here, past the executor's own choice of path, so the processor
  // has to be checked first.
  if (!packed::avx2Available()) {
    state.SkipWithError("the processor has no AVX2 with FMA");
    return;
  }
  // The same seeds as in sgemm(), so both sides multiply the same numbers.
  auto a = randomFloats(size_t(kLargestM * kLargestK), 1), w = randomFloats(size_t(kLargestN * kLargestK), 2);
  std::vector<float> c(size_t(kLargestM * kLargestN));
  // Packed outside the loop, so the timing leaves this out, as it would for weights packed at
  // load. The flag true says that w is stored as [N, K].
  const packed::PackedPanels weights = packed::packRight(w.data(), kLargestK, true, kLargestK, kLargestN);
  const coreml::mil::Parallel one(1);
  for (auto _ : state) {
    // The right operand has no plain data pointer; its panels take that place.
    packed::gemm(one, kLargestM, kLargestN, kLargestK, {a.data(), kLargestK, false, nullptr}, {nullptr, 0, false, &weights},
                 c.data(), kLargestN, {});
    benchmark::DoNotOptimize(c.data());
  }
  // 2 · 188 · 4096 · 1024 operations, about 1.58 GFLOP for a call.
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * double(kLargestM * kLargestN * kLargestK) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_LargestProductSgemm(benchmark::State& state) {
  // The setting stays in force after this benchmark returns, so the benchmarks registered after it
  // inherit it unless they set their own.
  omp_set_num_threads(1);
  sgemm(state, kLargestM, kLargestN, kLargestK, 1, true);
}

// Few rows (a decoder's step, the joint network) on weights [1024, 1024]:
// where the AVX2 kernel stops paying over oneDNN's sgemm, one thread.
void BM_FewRowsAvx2(benchmark::State& state) {
  namespace packed = coreml::mil::packed;
  if (!packed::avx2Available()) {
    state.SkipWithError("the processor has no AVX2 with FMA");
    return;
  }
  // The number of rows comes from the Arg values at the registration, 1 to 48. One row is 2 · 1024
  // · 1024, about 2.1 million operations.
  const int64_t M = state.range(0), K = 1024, N = 1024;
  auto a = randomFloats(size_t(M * K), 1), w = randomFloats(size_t(N * K), 2);
  std::vector<float> c(size_t(M * N));
  // Packing is left out of the timing, which matters most here: with one row it touches as many
  // weights as the product itself.
  const packed::PackedPanels weights = packed::packRight(w.data(), K, true, K, N);
  const coreml::mil::Parallel one(1);
  for (auto _ : state) {
    packed::gemm(one, M, N, K, {a.data(), K, false, nullptr}, {nullptr, 0, false, &weights}, c.data(), N, {});
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(M * N * K) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_FewRowsSgemm(benchmark::State& state) {
  // Matches the single thread given to the AVX2 side, so the two can be compared row count by row
  // count.
  omp_set_num_threads(1);
  sgemm(state, state.range(0), 1024, 1024, 1, true);
}

// The core's clock while busy (bench/core_clock.h).
void BM_CoreClock(benchmark::State& state) { bench::measureCoreClock(state); }

// ---- the long program

constexpr int64_t kBlocks = 12, kModel = 1024, kHidden = 2816, kAdapter = 64, kAdapters = 9, kTokens = 128, kHeads = 16;

// Writes a shape as program text: {1, 128, 1024} gives "[1, 128, 1024]". A size above 1 means that
// something follows the opening bracket already, so a comma is due.
std::string dims(std::initializer_list<int64_t> d) {
  std::string text = "[";
  for (int64_t v : d) text += (text.size() > 1 ? ", " : "") + std::to_string(v);
  return text + "]";
}

// Generates the program text and its weights together. The helpers append to body_ and return the
// name of the value they declared, and the next operation takes that name as its input. An object
// is meant for one build(): the body, the weights and the counts all accumulate.
class LongProgram {
 public:
  std::string build() {
    std::string x = "x";
    // Chains the blocks: the name returned by one is the input of the next, and the last becomes
    // the program's output.
    for (int64_t b = 0; b < kBlocks; ++b) x = block(x);
    return "program(1.0)\n{\n  func main<ios17>(tensor<fp32, " + dims({1, kTokens, kModel}) + "> x) {\n" + body_ + "  } -> (" + x + ");\n}\n";
  }
  // Filled by build(), so it may be written out only afterwards.
  support::MLModelWriter writer;
  int64_t linears = 0;
  // Counts the linear layers and the attention products, about 47.1 GFLOP for the 12 blocks;
  // norms, activations and additions are left out.
  double flops = 0;

 private:
  // One counter serves all stems, so no name is used twice in the program.
  std::string name(const std::string& stem) { return stem + "_" + std::to_string(++count_); }
  // Declares one value and returns its name. The operands' text is complete before this body runs,
  // so with nested calls the inner operation is appended first and a value is declared before it
  // is used.
  std::string op(const std::string& type, const std::string& text) {
    std::string n = name("v");
    body_ += "    " + type + " " + n + " = " + text + ";\n";
    return n;
  }
  std::string seq(int64_t width) { return "tensor<fp32, " + dims({1, kTokens, width}) + ">"; }
  std::string linear(const std::string& x, int64_t in, int64_t out) {
    // The seed follows count_, which grows with the names, so the layers get different weights.
    // The biases share one seed. The offsets returned here go into the two constants below.
    uint64_t w = writer.addFloat16(randomFloats(size_t(in * out), uint32_t(count_ + 7))), b = writer.addFloat16(randomFloats(size_t(out), 5));
    std::string wn = name("w"), bn = name("b");
    // The shape is [out, in], the reverse of the parameter order.
    body_ += "    tensor<fp16, " + dims({out, in}) + "> " + wn + " = const()[val = tensor<fp16, " + dims({out, in}) + ">(" + blob(w) + ")];\n";
    body_ += "    tensor<fp16, " + dims({out}) + "> " + bn + " = const()[val = tensor<fp16, " + dims({out}) + ">(" + blob(b) + ")];\n";
    ++linears;
    // One multiplication and one addition for each weight and token; the bias is not counted.
    flops += 2.0 * double(kTokens * in * out);
    return op(seq(out), "linear(bias = " + bn + ", weight = " + wn + ", x = " + x + ")");
  }
  std::string norm(const std::string& x) {
    return op(seq(kModel), "layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp32(1e-5), x = " + x + ")");
  }
  // Emits one block, attention, adapters and gated feed-forward, and returns the name of its
  // result, which has the shape of the input. It makes 4 + 2 · 9 + 3 = 25 linear layers, so 12
  // blocks give 300.
  std::string block(const std::string& x) {
    // A converted model computes in fp16: the block's input is rounded.
    std::string h = op("tensor<fp16, " + dims({1, kTokens, kModel}) + ">", "cast(dtype = string(\"fp16\"), x = " + x + ")");
    h = op(seq(kModel), "cast(dtype = string(\"fp32\"), x = " + h + ")");
    std::string n = norm(h);
    // 1024 / 16 = 64 values for a head; kModel must be divisible by kHeads.
    int64_t dh = kModel / kHeads;
    std::string heads[3];
    const char* roles[3] = {"q", "k", "v"};
    for (int k = 0; k < 3; ++k) {
      std::string p = linear(n, kModel, kModel);
      // The 16 heads are split as 8 × 2, which makes the tensor rank 5: [1, 128, 8, 2, 64]. kHeads
      // has to be even for this.
      p = op("tensor<fp32, " + dims({1, kTokens, kHeads / 2, 2, dh}) + ">",
             "reshape(shape = tensor<int32, [5]>([1, " + std::to_string(kTokens) + ", " + std::to_string(kHeads / 2) + ", 2, " +
                 std::to_string(dh) + "]), x = " + p + ")");
      // Moves the tokens behind both head axes, to [1, 8, 2, 128, 64]. The two head axes are then
      // neighbours, so the next reshape can join them into [1, 16, 128, 64] without mixing values.
      p = op("tensor<fp32, " + dims({1, kHeads / 2, 2, kTokens, dh}) + ">", "transpose(perm = tensor<int32, [5]>([0, 2, 3, 1, 4]), x = " + p + ")");
      heads[k] = op("tensor<fp32, " + dims({1, kHeads, kTokens, dh}) + ">",
                    "reshape(shape = tensor<int32, [4]>([1, " + std::to_string(kHeads) + ", " + std::to_string(kTokens) + ", " +
                        std::to_string(dh) + "]), x = " + p + ")");
      (void)roles;
    }
    std::string a = op("tensor<fp32, " + dims({1, kHeads, kTokens, dh}) + ">",
                       "scaled_dot_product_attention(key = " + heads[1] + ", query = " + heads[0] + ", value = " + heads[2] + ")");
    // Queries times keys and scores times values take 2 · T · T · D operations each, with T = 128
    // tokens and D = 1024: together about 67 million.
    flops += 4.0 * double(kTokens * kTokens * kModel);
    // The token axis must come before the heads again; reshaping without this would join values of
    // different tokens into one row.
    a = op("tensor<fp32, " + dims({1, kTokens, kHeads, dh}) + ">", "transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = " + a + ")");
    a = op(seq(kModel), "reshape(shape = tensor<int32, [3]>([1, " + std::to_string(kTokens) + ", " + std::to_string(kModel) + "]), x = " + a + ")");
    a = linear(a, kModel, kModel);
    h = op(seq(kModel), "add(x = " + h + ", y = " + a + ")");
    // Adapters: small down and up projections, the long tail of a converted model.
    for (int64_t k = 0; k < kAdapters; ++k) {
      // Normalises the sum as the previous adapter left it, so the nine adapters form a chain and
      // can't be computed side by side.
      std::string down = linear(norm(h), kModel, kAdapter);
      std::string up = linear(op(seq(kAdapter), "relu(x = " + down + ")"), kAdapter, kModel);
      h = op(seq(kModel), "add(x = " + h + ", y = " + up + ")");
    }
    // A gated feed-forward: one product split into value and gate.
    n = norm(h);
    // One output of 5632 values, cut by the split into two halves of 2816.
    std::string both = linear(n, kModel, 2 * kHidden);
    // Named by hand because the split declares two values in one statement, while op() declares
    // one.
    std::string value = name("v"), gate = name("v");
    body_ += "    " + seq(kHidden) + " " + value + ", " + seq(kHidden) + " " + gate + " = split(axis = int32(-1), num_splits = int32(2), x = " + both + ");\n";
    std::string g = op(seq(kHidden), "mul(x = " + value + ", y = " + op(seq(kHidden), "silu(x = " + gate + ")") + ")");
    std::string f = linear(g, kHidden, kModel);
    // Starts from the same normalised input as the feed-forward, and its sigmoid scales the
    // feed-forward's result.
    std::string gated = linear(n, kModel, kModel);
    f = op(seq(kModel), "mul(x = " + f + ", y = " + op(seq(kModel), "sigmoid(x = " + gated + ")") + ")");
    return op(seq(kModel), "add(x = " + h + ", y = " + f + ")");
  }

  std::string body_;
  int count_ = 0;
};

struct Usage {
  double user = 0, system = 0;
  long faults = 0;
  // RUSAGE_SELF covers all threads of the process, so work on the executor's threads is included.
  // The faults are the minor ones, served without reading from disk.
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6, double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6,
            u.ru_minflt};
  }
};

void BM_LongProgram(benchmark::State& state) {
  // Static like the model: its linears and flops are read on every call of the benchmark, while
  // build() runs once.
  static LongProgram program;
  static std::shared_ptr<coreml::MLModel> model = [] {
    // Built in a statement of its own, before the write, because building is what adds the weights
    // to the writer.
    std::string text = program.build();
    program.writer.write(folder("Long"), text);
    return coreml::MLModel::load(folder("Long"));
  }();
  auto x = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kTokens, kModel}, MLMultiArrayDataType::float32);
  auto values = randomFloats(size_t(x->count()), 3);
  std::copy(values.begin(), values.end(), static_cast<float*>(x->dataPointer()));
  coreml::MLDictionaryFeatureProvider input({{"x", coreml::MLFeatureValue::featureValue(x)}});
  model->prediction(input);  // the first prediction takes its buffers
  // Taken after the warming prediction, so the cost of the first one stays out of the averages.
  Usage before = Usage::now();
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
  Usage after = Usage::now();
  double n = double(state.iterations());
  state.counters["linears"] = double(program.linears);
  state.counters["GFLOP/s"] = benchmark::Counter(program.flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["user_ms"] = (after.user - before.user) * 1e3 / n;
  state.counters["sys_ms"] = (after.system - before.system) * 1e3 / n;
  // The system's part of all CPU time, from 0 to 1; the small floor avoids a division by zero when
  // the clocks haven't moved.
  state.counters["sys_share"] = (after.system - before.system) / std::max(1e-9, after.user - before.user + after.system - before.system);
  // Minor faults for one prediction. A figure that stays high after the warm-up means that memory
  // is still being touched for the first time at each call.
  state.counters["minflt"] = double(after.faults - before.faults) / n;
}

// ---- the joint network's shape

constexpr int64_t kJointWidth = 640, kLogits = 1030, kDurations = 5;

// The three weight matrices, stored [out, in], and their biases. The model and the plain
// arithmetic both take them from here, so they compute on the same numbers.
struct JointWeights {
  std::vector<float> we = randomFloats(size_t(kJointWidth * kJointWidth), 11), wd = randomFloats(size_t(kJointWidth * kJointWidth), 12),
                     wo = randomFloats(size_t(kLogits * kJointWidth), 13), be = randomFloats(size_t(kJointWidth), 14),
                     bd = randomFloats(size_t(kJointWidth), 15), bo = randomFloats(size_t(kLogits), 16);
};

const JointWeights& jointWeights() {
  static JointWeights w;
  return w;
}

// Builds the joint: two projections added, relu, 1030 logits, then a split into 1025 tokens and 5
// durations. It returns the best token, that token's probability and the best duration.
std::shared_ptr<coreml::MLModel> jointModel() {
  support::MLModelWriter writer;
  const auto& w = jointWeights();
  // Stores one array in the weight file and returns the line declaring it. The offset travels in
  // the text, so the order in which the constants are added doesn't matter.
  auto constant = [&](const std::string& name, const std::vector<float>& v, std::initializer_list<int64_t> shape) {
    uint64_t offset = writer.addFloat32(v);
    return "    tensor<fp32, " + dims(shape) + "> " + name + " = const()[val = tensor<fp32, " + dims(shape) + ">(" + blob(offset) + ")];\n";
  };
  // The token count is derived from kDurations, but the text below spells the 5 out; a change of
  // the constant has to be made there too.
  std::string c = std::to_string(kJointWidth), tokens = std::to_string(kLogits - kDurations);
  std::string body = constant("we", w.we, {kJointWidth, kJointWidth}) + constant("wd", w.wd, {kJointWidth, kJointWidth}) +
                     constant("wo", w.wo, {kLogits, kJointWidth}) + constant("be", w.be, {kJointWidth}) +
                     constant("bd", w.bd, {kJointWidth}) + constant("bo", w.bo, {kLogits}) +
                     "    tensor<fp32, [1, " + c + "]> e = reshape(shape = tensor<int32, [2]>([1, " + c + "]), x = encoder_step);\n"
                     "    tensor<fp32, [1, " + c + "]> d = reshape(shape = tensor<int32, [2]>([1, " + c + "]), x = decoder_step);\n"
                     "    tensor<fp32, [1, " + c + "]> pe = linear(bias = be, weight = we, x = e);\n"
                     "    tensor<fp32, [1, " + c + "]> pd = linear(bias = bd, weight = wd, x = d);\n"
                     "    tensor<fp32, [1, " + c + "]> s = add(x = pe, y = pd);\n"
                     "    tensor<fp32, [1, " + c + "]> h = relu(x = s);\n"
                     "    tensor<fp32, [1, " + std::to_string(kLogits) + "]> logits = linear(bias = bo, weight = wo, x = h);\n"
                     "    tensor<fp32, [1, " + tokens + "]> tok, tensor<fp32, [1, 5]> dur = split(axis = int32(-1), split_sizes = tensor<int32, [2]>([" +
                     tokens + ", 5]), x = logits);\n"
                     "    tensor<int32, [1]> token_id = reduce_argmax(axis = int32(-1), keep_dims = bool(false), x = tok);\n"
                     "    tensor<fp32, [1, " + tokens + "]> probs = softmax(axis = int32(-1), x = tok);\n"
                     "    tensor<fp32, [1]> token_prob = reduce_max(axes = tensor<int32, [1]>([-1]), keep_dims = bool(false), x = probs);\n"
                     "    tensor<int32, [1]> duration = reduce_argmax(axis = int32(-1), keep_dims = bool(false), x = dur);\n";
  writer.write(folder("Joint"), "program(1.0)\n{\n  func main<ios17>(tensor<fp32, [1, " + c + ", 1]> encoder_step, tensor<fp32, [1, " + c +
                                    ", 1]> decoder_step) {\n" + body + "  } -> (token_id, token_prob, duration);\n}\n");
  return coreml::MLModel::load(folder("Joint"));
}

void BM_JointPrediction(benchmark::State& state) {
  static auto model = jointModel();
  auto enc = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kJointWidth, 1}, MLMultiArrayDataType::float32);
  auto dec = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, kJointWidth, 1}, MLMultiArrayDataType::float32);
  // Both inputs get the same values, made with the seed that BM_JointArithmetic uses.
  auto v = randomFloats(size_t(kJointWidth), 21);
  std::copy(v.begin(), v.end(), static_cast<float*>(enc->dataPointer()));
  std::copy(v.begin(), v.end(), static_cast<float*>(dec->dataPointer()));
  coreml::MLDictionaryFeatureProvider input(
      {{"encoder_step", coreml::MLFeatureValue::featureValue(enc)}, {"decoder_step", coreml::MLFeatureValue::featureValue(dec)}});
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}

// The joint's arithmetic alone: the same products and steps on plain arrays,
// on one thread as the executor runs products this small.
void BM_JointArithmetic(benchmark::State& state) {
  omp_set_num_threads(1);
  const auto& w = jointWeights();
  auto e = randomFloats(size_t(kJointWidth), 21);
  std::vector<float> pe(static_cast<size_t>(kJointWidth)), pd(static_cast<size_t>(kJointWidth)), logits(static_cast<size_t>(kLogits));
  for (auto _ : state) {
    // The outputs start as the biases and the products are added to them through beta 1. They have
    // to be copied again in each iteration, or the results would pile up.
    std::copy(w.be.begin(), w.be.end(), pe.begin());
    std::copy(w.bd.begin(), w.bd.end(), pd.begin());
    dnnl_sgemm('N', 'T', 1, kJointWidth, kJointWidth, 1.0f, e.data(), kJointWidth, w.we.data(), kJointWidth, 1.0f, pe.data(), kJointWidth);
    dnnl_sgemm('N', 'T', 1, kJointWidth, kJointWidth, 1.0f, e.data(), kJointWidth, w.wd.data(), kJointWidth, 1.0f, pd.data(), kJointWidth);
    // The addition and the relu of the program in a single pass, with pe reused for the result.
    for (int64_t k = 0; k < kJointWidth; ++k) pe[size_t(k)] = std::max(0.0f, pe[size_t(k)] + pd[size_t(k)]);
    std::copy(w.bo.begin(), w.bo.end(), logits.begin());
    dnnl_sgemm('N', 'T', 1, kLogits, kJointWidth, 1.0f, pe.data(), kJointWidth, w.wo.data(), kJointWidth, 1.0f, logits.data(), kLogits);
    int64_t tokens = kLogits - kDurations;
    auto best = std::max_element(logits.begin(), logits.begin() + tokens);
    double sum = 0;
    // The softmax value of the best token without the full softmax: 1 / sum of exp(logit - best).
    // Logits 2, 1 and 0 give 1 / (1 + 0.368 + 0.135), about 0.67. The largest exponent is 0, so
    // nothing overflows, and the sum is at least 1.
    for (int64_t k = 0; k < tokens; ++k) sum += std::exp(logits[size_t(k)] - *best);
    benchmark::DoNotOptimize(1.0 / sum);
    // The best duration, searched in the last five logits.
    benchmark::DoNotOptimize(std::max_element(logits.begin() + tokens, logits.end()));
  }
}

// The fixed cost of a prediction: one identity on four floats.
void BM_TinyPrediction(benchmark::State& state) {
  // With next to no arithmetic in the program, the time is that of entering and leaving a
  // prediction.
  static auto model = [] {
    support::MLModelWriter writer;
    writer.write(folder("Tiny"), "program(1.0)\n{\n  func main<ios17>(tensor<fp32, [1, 4]> x) {\n"
                                 "    tensor<fp32, [1, 4]> y = identity(x = x);\n  } -> (y);\n}\n");
    return coreml::MLModel::load(folder("Tiny"));
  }();
  auto x = std::make_shared<MLMultiArray>(std::vector<int64_t>{1, 4}, MLMultiArrayDataType::float32);
  coreml::MLDictionaryFeatureProvider input({{"x", coreml::MLFeatureValue::featureValue(x)}});
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}

BENCHMARK(BM_LinearStack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearStackOneDnn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearStackSgemm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1dOneDnn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1dSgemm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargestProductAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargestProductSgemm)->Unit(benchmark::kMillisecond);
// The argument is the row count; the same list follows for sgemm, so the results pair up.
BENCHMARK(BM_FewRowsAvx2)->Unit(benchmark::kMicrosecond)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(12)->Arg(24)->Arg(48);
BENCHMARK(BM_FewRowsSgemm)->Unit(benchmark::kMicrosecond)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(12)->Arg(24)->Arg(48);
BENCHMARK(BM_CoreClock)->Unit(benchmark::kMillisecond);
// Wall time is used here, so the rate is per elapsed second and work on other threads doesn't
// distort it.
BENCHMARK(BM_LongProgram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JointPrediction)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JointArithmetic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TinyPrediction)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the model files can be removed after the last
// benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The parent is the directory of this process, so this removes all the models, not just the
  // linear one. A failure lands in ec and doesn't throw; a run that never wrote a model has
  // nothing to remove.
  fs::remove_all(folder("Linear").parent_path(), ec);
  return 0;
}
