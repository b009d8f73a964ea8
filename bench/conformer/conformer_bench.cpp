// Time per call of the conformer-sized encoder written by make_conformer.py,
// and oneDNN's sgemm on the encoder's feed-forward shape (the ceiling), our
// AVX2 kernel on the same shape, and the clock of the core.
//
//   bench/conformer/make_conformer.py /tmp/conformer
//   VANTLE_EXECUTOR_THREADS=8 VANTLE_CONFORMER=/tmp/conformer build/bin/bench_conformer --benchmark_repetitions=5
// (without VANTLE_EXECUTOR_THREADS, the executor's default count).
// or bench/conformer/compare.py, which runs it beside ONNX Runtime.
#include <benchmark/benchmark.h>

#include "bench/core_clock.h"
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "coreml/mil/packed_products.h"
#include "coreml/mil/parallel.h"
#include "coreml/ml_model.h"

namespace {

namespace fs = std::filesystem;

fs::path root() {
  const char* dir = std::getenv("VANTLE_CONFORMER");
  return dir ? fs::path(dir) : fs::path("/tmp/conformer");
}

// GFLOP per call and seconds of audio per call, as the generator wrote them.
std::pair<double, double> call() {
  std::ifstream in(root() / "call.txt");
  double gflop = 0, seconds = 0;
  in >> gflop >> seconds;
  return {gflop, seconds};
}

void BM_Conformer(benchmark::State& state) {
  // Loaded once for all repetitions, as the engine keeps its encoder.
  static std::shared_ptr<coreml::MLModel> model;
  static std::string error;
  if (!model && error.empty()) {
    try {
      model = coreml::MLModel::load(root() / "Conformer.mlmodelc");
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!model) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto& input = model->modelDescription().inputDescriptionsByName.at("mel");
  auto mel = std::make_shared<coreml::MLMultiArray>(input.multiArrayConstraint->shape, coreml::MLMultiArrayDataType::float32);
  for (int64_t k = 0; k < mel->count(); ++k) mel->setValue(k, double((k * 7919) % 1000) / 500.0 - 1.0);
  coreml::MLDictionaryFeatureProvider features({{"mel", coreml::MLFeatureValue::featureValue(mel)}});
  static bool warm = false;  // the first call after loading, once: buffers and pages
  if (!warm) model->prediction(features);
  warm = true;
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(features));
  auto [gflop, seconds] = call();
  state.counters["GFLOP/s"] = benchmark::Counter(gflop * 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["xRealTime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
// One call per repetition: compare.py asks for several and reads each.
BENCHMARK(BM_Conformer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The feed-forward up-projection of one block at 15 s: [188 × 1024]·[1024 × 4096],
// oneDNN threading it itself on as many threads as the executor computes on.
void BM_SgemmCeiling(benchmark::State& state) {
  omp_set_num_threads(coreml::mil::executorThreads());
  const int M = 188, K = 1024, N = 4096;
  std::vector<float> a(size_t(M) * K, 0.5f), b(size_t(K) * N, 0.25f), c(size_t(M) * N);
  for (auto _ : state) {
    dnnl_sgemm('N', 'T', M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), N);
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SgemmCeiling)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same product through the executor's AVX2 kernel (where the processor
// has AVX2 and FMA, whichever path it would choose), the weights packed
// once as at load, on the executor's threads.
void BM_PackedProduct(benchmark::State& state) {
  namespace packed = coreml::mil::packed;
  if (!packed::avx2Available()) {
    state.SkipWithError("the processor has no AVX2 with FMA");
    return;
  }
  const int M = 188, K = 1024, N = 4096;
  std::vector<float> a(size_t(M) * K), b(size_t(K) * N), c(size_t(M) * N);
  for (size_t k = 0; k < a.size(); ++k) a[k] = float(k % 17) / 17.0f - 0.5f;
  for (size_t k = 0; k < b.size(); ++k) b[k] = float(k % 13) / 13.0f - 0.5f;
  const packed::PackedPanels weights = packed::packRight(b.data(), K, true, K, N);
  const coreml::mil::Parallel parallel(coreml::mil::executorThreads());
  packed::Operand x{a.data(), K, false, nullptr}, w{nullptr, 0, false, &weights};
  for (auto _ : state) {
    packed::gemm(parallel, M, N, K, x, w, c.data(), N, {});
    benchmark::DoNotOptimize(c.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PackedProduct)->Unit(benchmark::kMillisecond)->UseRealTime();

// The core's clock while busy (bench/core_clock.h).
void BM_CoreClock(benchmark::State& state) { bench::measureCoreClock(state); }
BENCHMARK(BM_CoreClock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
