// bench_streaming [benchmark flags]
//
// Per-chunk latency of the streaming recognisers: each iteration hands the
// recogniser one chunk's advance of tone speech (the recording loops), so
// every call decodes exactly one chunk: features, encoder with caches,
// greedy decoding, bookkeeping and the partial text. The peer is the same
// encoder called alone with ready inputs, the floor any chunk pays; the
// difference is what the recogniser adds around its models. The stream is
// reset (outside the timing) every 200 chunks so the text stays short.
//
// End-of-utterance: 160, 320 and 1280 ms chunks, reference and fused
// decoding. English Nemotron: 560, 1120 and 2240 ms chunks. Multilingual
// Nemotron (1120 ms): the greedy frame loop beside speculative blank windows,
// which score up to eight blank frames in one batched call.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/pcm_buffer.h"
#include "aurelo/asr/multilingual/streaming_nemotron_multilingual_asr_manager.h"
#include "aurelo/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "aurelo/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "coreml/ml_model.h"
#include "support/streaming_model_builder.h"

namespace {

namespace fs = std::filesystem;
using aurelo::NemotronChunkSize;
using aurelo::StreamingChunkSize;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int kResetEvery = 200;

fs::path root() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("vantle-bench-streaming-" + std::to_string(::getpid()));
    fs::create_directories(p);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("vantle-bench-streaming-" + std::to_string(::getpid()))); });
    return p;
  }();
  return path;
}

// Words of three units with one unit of silence between, over 12.8 s.
const std::vector<float>& recording() {
  static const std::vector<float> samples = [] {
    std::vector<std::pair<int, int>> segments;
    for (int k = 0; k < 40; ++k) segments.push_back({k % 15 + 1, 3}), segments.push_back({0, 1});
    return support::toneSpeech(segments);
  }();
  return samples;
}

audio::PCMBuffer buffer(size_t at, size_t count) {
  auto pcm = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(16000), uint32_t(count));
  const auto& audio = recording();
  for (size_t k = 0; k < count; ++k) pcm->floatChannelData(0)[k] = audio[(at + k) % audio.size()];
  pcm->setFrameLength(uint32_t(count));
  return std::move(*pcm);
}

int eouMs(StreamingChunkSize size) { return size.durationMs() == 630 ? 320 : int(size.durationMs()); }

fs::path eouBase(StreamingChunkSize size) {
  const fs::path base = root() / "eou";
  const fs::path folder = base / size.repo().folderName();
  if (!fs::exists(folder)) support::StreamingModelBuilder::writeEou(folder, support::eouModel(eouMs(size)));
  return base;
}

fs::path nemotronModels(NemotronChunkSize size) {
  const fs::path models = root() / "nemotron";
  const fs::path folder = models / size.repo().folderName();
  if (!fs::exists(folder)) support::StreamingModelBuilder::writeNemotron(folder, support::nemotronModel(int(size.rawValue())));
  return models;
}

template <typename Recogniser>
void perChunk(benchmark::State& state, Recogniser& recogniser, size_t lead, size_t advance) {
  size_t at = 0;
  recogniser.process(buffer(at, lead));
  at += lead;
  int chunks = 0;
  for (auto _ : state) {
    recogniser.process(buffer(at, advance));
    at += advance;
    if (++chunks % kResetEvery == 0) {
      state.PauseTiming();
      recogniser.reset();
      recogniser.process(buffer(at, lead));
      at += lead;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["audio_ms_per_chunk"] = double(advance) / 16.0;
}

void BM_EouChunk(benchmark::State& state) {
  const StreamingChunkSize size = StreamingChunkSize::allCases()[size_t(state.range(0))];
  const bool fused = state.range(1) != 0;
  if (fused) setenv("AURELO_EOU_FUSED", "1", 1);
  aurelo::StreamingEouAsrManager eou(std::nullopt, size);
  eou.loadModels(eouBase(size), std::nullopt, {});
  unsetenv("AURELO_EOU_FUSED");
  state.SetLabel(eou.displayName() + (fused ? " fused" : " reference"));
  // After the first chunk's lead, every shift completes one more chunk.
  perChunk(state, eou, size_t(size.chunkSamples() - size.shiftSamples()), size_t(size.shiftSamples()));
}
BENCHMARK(BM_EouChunk)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Peer: the end-of-utterance encoder alone on one chunk's ready inputs.
void BM_EouEncoderAlone(benchmark::State& state) {
  const StreamingChunkSize size = StreamingChunkSize::allCases()[size_t(state.range(0))];
  const auto encoder = coreml::MLModel::load(eouBase(size) / size.repo().folderName() / "streaming_encoder.mlmodelc");
  auto array = [](std::vector<int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return MLFeatureValue::featureValue(std::make_shared<MLMultiArray>(std::move(shape), type));
  };
  const coreml::MLDictionaryFeatureProvider input({
      {"audio_signal", array({1, 128, size.melFrames()})},
      {"audio_length", array({1}, MLMultiArrayDataType::int32)},
      {"pre_cache", array({1, 128, size.preCacheSize()})},
      {"cache_last_channel", array({17, 1, 70, 512})},
      {"cache_last_time", array({17, 1, 512, 8})},
      {"cache_last_channel_len", array({1}, MLMultiArrayDataType::int32)},
  });
  for (auto _ : state) benchmark::DoNotOptimize(encoder->prediction(input));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(eouMs(size)) + "ms encoder");
}
BENCHMARK(BM_EouEncoderAlone)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_NemotronChunk(benchmark::State& state) {
  const NemotronChunkSize size = NemotronChunkSize::allCases()[size_t(state.range(0))];
  aurelo::StreamingNemotronAsrManager nemotron(std::nullopt, size);
  nemotron.loadModels(nemotronModels(size), std::nullopt, {});
  state.SetLabel(nemotron.displayName());
  perChunk(state, nemotron, 0, size_t(nemotron.config().chunkSamples()));
}
BENCHMARK(BM_NemotronChunk)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Peer: the Nemotron encoder alone on one chunk's ready inputs.
void BM_NemotronEncoderAlone(benchmark::State& state) {
  const NemotronChunkSize size = NemotronChunkSize::allCases()[size_t(state.range(0))];
  const auto options = support::nemotronModel(int(size.rawValue()));
  const auto encoder =
      coreml::MLModel::load(nemotronModels(size) / size.repo().folderName() / "encoder/encoder_int8.mlmodelc");
  auto array = [](std::vector<int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return MLFeatureValue::featureValue(std::make_shared<MLMultiArray>(std::move(shape), type));
  };
  const coreml::MLDictionaryFeatureProvider input({
      {"mel", array({1, 128, options.chunkMelFrames + options.preEncodeCache})},
      {"mel_length", array({1}, MLMultiArrayDataType::int32)},
      {"cache_channel", array(options.cacheChannelShape)},
      {"cache_time", array(options.cacheTimeShape)},
      {"cache_len", array({1}, MLMultiArrayDataType::int32)},
  });
  for (auto _ : state) benchmark::DoNotOptimize(encoder->prediction(input));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(size.rawValue()) + "ms encoder");
}
BENCHMARK(BM_NemotronEncoderAlone)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_MultilingualChunk(benchmark::State& state) {
  const bool windows = state.range(0) != 0;
  const fs::path folder = root() / "multilingual";
  if (!fs::exists(folder)) {
    support::MultilingualModelOptions options;
    options.models = {"decoder", "joint", "joint_noencproj_batched"};
    support::StreamingModelBuilder::writeMultilingual(folder, options);
  }
  if (!windows) setenv("AURELO_ENABLE_SMART_SPECULATIVE", "0", 1);
  aurelo::StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(folder);
  state.SetLabel(windows ? "speculative blank windows" : "greedy frames");
  perChunk(state, asr, 0, size_t(asr.config().chunkSamples()));
  unsetenv("AURELO_ENABLE_SMART_SPECULATIVE");
}
BENCHMARK(BM_MultilingualChunk)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
