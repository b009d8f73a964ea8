// GFLOP/s of the executor on a random-weight stack of linear layers and a
// 1-D convolution at speech sizes, beside OpenBLAS's sgemm on the shapes the
// executor hands it (the ceiling). Run: build/bin/bench_coreml
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "coreml/ml_model.h"
#include "foundation/file_io.h"
#include "support/ml_model_writer.h"

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int64_t kFrames = 200, kWidth = 512, kLayers = 4;          // encoder-sized linear stack
constexpr int64_t kChannels = 256, kSteps = 400, kKernel = 3;         // 1-D conv over a mel-rate sequence

std::vector<float> randomFloats(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = (float(seed >> 8) / float(1 << 24) - 0.5f) * 0.1f;
  }
  return v;
}

std::string blob(uint64_t offset) {
  return "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + "))";
}

fs::path folder(const std::string& name) {
  return fs::temp_directory_path() / ("vantle-bench-" + std::to_string(::getpid())) / (name + ".mlmodelc");
}

std::shared_ptr<coreml::MLModel> linearStack() {
  support::MLModelWriter writer;
  std::string shape = "[1, " + std::to_string(kFrames) + ", " + std::to_string(kWidth) + "]";
  std::string w = "[" + std::to_string(kWidth) + ", " + std::to_string(kWidth) + "]";
  std::string body;
  std::string last = "x";
  for (int64_t k = 0; k < kLayers; ++k) {
    uint64_t offset = writer.addFloat16(randomFloats(size_t(kWidth * kWidth), uint32_t(k + 1)));
    std::string n = std::to_string(k);
    body += "    tensor<fp16, " + w + "> w" + n + " = const()[val = tensor<fp16, " + w + ">(" + blob(offset) + ")];\n";
    body += "    tensor<fp32, " + shape + "> l" + n + " = linear(weight = w" + n + ", x = " + last + ");\n";
    body += "    tensor<fp32, " + shape + "> a" + n + " = relu(x = l" + n + ");\n";
    last = "a" + n;
  }
  writer.write(folder("Linear"), "program(1.0)\n{\n  func main<ios17>(tensor<fp32, " + shape + "> x) {\n" + body + "  } -> (" + last + ");\n}\n");
  return coreml::MLModel::load(folder("Linear"));
}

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

void runModel(benchmark::State& state, const coreml::MLModel& model, std::vector<int64_t> shape, double flops) {
  auto x = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
  auto values = randomFloats(size_t(x->count()), 3);
  std::copy(values.begin(), values.end(), static_cast<float*>(x->dataPointer()));
  coreml::MLDictionaryFeatureProvider input({{"x", coreml::MLFeatureValue::featureValue(x)}});
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input));
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void sgemm(benchmark::State& state, int64_t M, int64_t N, int64_t K, int64_t repeats, CBLAS_TRANSPOSE transB) {
  auto a = randomFloats(size_t(M * K), 1), b = randomFloats(size_t(K * N), 2);
  std::vector<float> c(size_t(M * N));
  for (auto _ : state)
    for (int64_t r = 0; r < repeats; ++r) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, transB, int(M), int(N), int(K), 1.0f, a.data(), int(K), b.data(),
                  transB == CblasTrans ? int(K) : int(N), 0.0f, c.data(), int(N));
      benchmark::DoNotOptimize(c.data());
    }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(M * N * K * repeats) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LinearStack(benchmark::State& state) {
  static auto model = linearStack();
  runModel(state, *model, {1, kFrames, kWidth}, 2.0 * double(kFrames * kWidth * kWidth * kLayers));
}
void BM_LinearStackSgemm(benchmark::State& state) { sgemm(state, kFrames, kWidth, kWidth, kLayers, CblasTrans); }
void BM_Conv1d(benchmark::State& state) {
  static auto model = conv1d();
  runModel(state, *model, {1, kChannels, kSteps}, 2.0 * double(kChannels * kChannels * kKernel * kSteps));
}
void BM_Conv1dSgemm(benchmark::State& state) { sgemm(state, kChannels, kSteps, kChannels * kKernel, 1, CblasNoTrans); }

BENCHMARK(BM_LinearStack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearStackSgemm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1dSgemm)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder("Linear").parent_path(), ec);
  return 0;
}
