// Voice activity speed: what the detector adds around its model, and the
// cost of segmenting an hour of speech probabilities.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aurelo/vad/vad_manager.h"
#include "aurelo/vad/vad_test_model.h"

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

}  // namespace

BENCHMARK_MAIN();
