// Voice activity speed: what the detector adds around its model, the cost
// of segmenting an hour of speech probabilities, and the trained Silero
// network through our executor beside ONNX Runtime on the same windows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aurelo/audio/audio_converter.h"
#include "aurelo/vad/vad_manager.h"
#include "aurelo/vad/vad_test_model.h"
#include "coreml/ml_model.h"
#include "support/silero_vad_network.h"

namespace {

using aurelo::VadManager;
using aurelo::testing::ScriptedVadModel;

constexpr int64_t kHourChunks = 3600 * 16000 / 4096 + 1;

// Speech bursts of a few seconds between pauses, with some noise.
std::vector<float> hourOfProbabilities() {
  std::vector<float> p(kHourChunks);
  uint32_t seed = 7;
  for (int64_t i = 0; i < kHourChunks; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = float(seed >> 8) / float(1 << 24) * 0.2f;
    p[i] = (std::sin(double(i) / 20.0) > -0.2 ? 0.8f : 0.05f) + noise;
  }
  return p;
}

void BM_SegmentHour(benchmark::State& state) {
  const std::vector<float> p = hourOfProbabilities();
  const aurelo::VadSegmentationConfig config;
  for (auto _ : state)
    benchmark::DoNotOptimize(VadManager::detectSpeechSampleRanges(p, kHourChunks * 4096, 0.85f, config));
  state.SetItemsProcessed(state.iterations() * kHourChunks);
}
BENCHMARK(BM_SegmentHour)->Unit(benchmark::kMillisecond);

// Peer: the floor of any segmentation, one comparison per chunk.
void BM_ThresholdScanHour(benchmark::State& state) {
  const std::vector<float> p = hourOfProbabilities();
  for (auto _ : state) {
    int64_t voiced = 0;
    for (float v : p) voiced += v >= 0.85f;
    benchmark::DoNotOptimize(voiced);
  }
  state.SetItemsProcessed(state.iterations() * kHourChunks);
}
BENCHMARK(BM_ThresholdScanHour)->Unit(benchmark::kMillisecond);

void BM_ProcessChunk(benchmark::State& state) {
  VadManager manager(aurelo::VadConfig{}, ScriptedVadModel::model(std::make_shared<ScriptedVadModel>()));
  const std::vector<float> chunk(4096, 0.5f);
  aurelo::VadState vadState;
  for (auto _ : state) vadState = manager.processChunk(chunk, vadState).outputState;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessChunk);

void BM_StreamingChunk(benchmark::State& state) {
  VadManager manager(aurelo::VadConfig{}, ScriptedVadModel::model(std::make_shared<ScriptedVadModel>()));
  const std::vector<float> chunk(4096, 0.5f);
  aurelo::VadStreamState streamState;
  for (auto _ : state) streamState = manager.processStreamingChunk(chunk, streamState).state;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamingChunk);

// Peer: the stand-in model called directly with ready inputs.
void BM_ModelAlone(benchmark::State& state) {
  auto model = ScriptedVadModel::model(std::make_shared<ScriptedVadModel>());
  auto audio = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 4160},
                                                      coreml::MLMultiArrayDataType::float32);
  auto hidden = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 128},
                                                       coreml::MLMultiArrayDataType::float32);
  auto cell = std::make_shared<coreml::MLMultiArray>(std::vector<int64_t>{1, 128},
                                                     coreml::MLMultiArrayDataType::float32);
  const coreml::MLDictionaryFeatureProvider inputs({
      {"audio_input", coreml::MLFeatureValue::featureValue(audio)},
      {"hidden_state", coreml::MLFeatureValue::featureValue(hidden)},
      {"cell_state", coreml::MLFeatureValue::featureValue(cell)},
  });
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModelAlone);

// The trained network, converted once into a scratch folder, and one
// LibriVox reading (7.1 s, zeros up to a whole chunk) for both runtimes.
struct RealNetwork {
  std::optional<support::SileroVadNetwork> network;
  std::string whyNot;
  std::filesystem::path scratch;
  std::shared_ptr<coreml::MLModel> model;
  std::vector<float> samples;

  RealNetwork() {
    network = support::SileroVadNetwork::find(whyNot);
    if (!network) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-vad-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      whyNot = "cannot create " + pattern;
      network.reset();
      return;
    }
    scratch = pattern;
    const std::filesystem::path folder = scratch / "silero-vad-unified-256ms-v6.2.1.mlmodelc";
    network->convert(folder);
    model = coreml::MLModel::load(folder);
    samples = aurelo::AudioConverter().resampleAudioFile(
        "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
    samples.resize((samples.size() + 4095) / 4096 * 4096, 0.0f);
  }
  ~RealNetwork() {
    std::error_code ec;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
  }
};

RealNetwork& realNetwork() {
  static RealNetwork real;
  return real;
}

// Every chunk of the reading through the manager, the state carried.
void BM_SileroChunk(benchmark::State& state) {
  RealNetwork& real = realNetwork();
  if (!real.network) {
    state.SkipWithError(real.whyNot.c_str());
    return;
  }
  VadManager manager(aurelo::VadConfig{}, real.model);
  const std::span<const float> samples(real.samples);
  int64_t chunks = 0;
  for (auto _ : state) {
    aurelo::VadState vadState;
    for (size_t at = 0; at < samples.size(); at += 4096, ++chunks)
      vadState = manager.processChunk(samples.subspan(at, 4096), vadState).outputState;
  }
  state.SetItemsProcessed(chunks);
}
BENCHMARK(BM_SileroChunk)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RealNetwork& real = realNetwork();
  if (real.network) {
    // The peer: the same chunks, eight windows each, one session call per
    // window as the network is built to be run, one thread.
    const double rate = real.network->referenceChunksPerSecond(real.samples, real.scratch, 3.0);
    std::printf("ONNX Runtime (onnxruntime-node, 1 thread) on the same windows: %.1f chunks/s\n", rate);
  } else {
    std::printf("Silero network not measured: %s\n", real.whyNot.c_str());
  }
  return 0;
}
