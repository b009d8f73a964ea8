// bench_live [benchmark flags]
//
// Feeds 60 s of token speech (each encoder frame of the waveform names a
// token of the small Parakeet-shaped models) to the live sliding-window
// recogniser in 0.1 s buffers, as the capture does, and measures for every
// window the latency from the buffer that completes it to its update, and
// the CPU time (all threads) per second of audio. The next window's audio
// is handed over once the update has arrived, so the latencies are those of
// a recogniser that keeps up, without a queue in front of it. The peer is
// the batch recogniser transcribing the same 60 s at once.
//
// Two window settings: the dictation's (1.2 s hops, 3 s before, 0.6 s
// after), and windows on whole encoder frames (1.28 s hops), where token
// audio reads back exactly, so that run also checks the whole text.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_manager.h"
#include "support/parakeet_model_builder.h"
#include "support/token_speech.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::ParakeetModelBuilder;

constexpr int kSeconds = 60;
constexpr size_t kBuffer = 1600;

struct Workspace {
  fs::path root = fs::temp_directory_path() / ("vantle-bench-live-" + std::to_string(::getpid()));
  fs::path folder = root / "parakeet-tdt-0.6b-v3";
  aurelo::AsrModels models;
  support::TokenSpeech speech = support::tokenSpeech(kSeconds, 7);
  Workspace() {
    fs::create_directories(root);
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = support::tokenSpeechVocabularyJson();
    ParakeetModelBuilder::write(folder, options);
    models = aurelo::AsrModels::load(folder);
  }
  ~Workspace() { fs::remove_all(root); }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

double cpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

audio::PCMBuffer buffer(const std::vector<float>& samples, size_t at, size_t count) {
  auto b = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(16000), uint32_t(count));
  b->setFrameLength(uint32_t(count));
  std::copy(samples.begin() + long(at), samples.begin() + long(at + count), b->floatChannelData(0));
  return std::move(*b);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

void runLive(benchmark::State& state, const aurelo::SlidingWindowAsrConfig& config, bool checkText) {
  Workspace& w = workspace();
  const std::vector<float>& samples = w.speech.samples;
  const auto C = size_t(config.chunkSeconds * 16000), R = size_t(config.rightContextSeconds * 16000);
  for (auto _ : state) {
    aurelo::SlidingWindowAsrManager live(config);
    live.loadModels(w.models);
    live.startStreaming();
    auto updates = live.transcriptionUpdates();
    std::vector<double> latencies;
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    size_t fed = 0;
    for (size_t release = C + R; release <= samples.size(); release += C) {
      while (fed < release) {
        const size_t n = std::min(kBuffer, release - fed);
        live.streamAudio(buffer(samples, fed, n));
        fed += n;
      }
      const auto handed = Clock::now();
      updates->receive();
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - handed).count());
    }
    if (fed < samples.size()) live.streamAudio(buffer(samples, fed, samples.size() - fed));
    const std::string text = live.finish();
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double cpu = cpuSeconds() - cpu0;
    if (checkText && text != w.speech.text) state.SkipWithError("the live text differs from what was spoken");
    state.SetIterationTime(wall);
    state.counters["updates"] = double(latencies.size());
    state.counters["latency_p50_ms"] = percentile(latencies, 0.5);
    state.counters["latency_p90_ms"] = percentile(latencies, 0.9);
    state.counters["latency_max_ms"] = percentile(latencies, 1.0);
    state.counters["cpu_s_per_audio_s"] = cpu / kSeconds;
    state.counters["x_realtime"] = kSeconds / wall;
  }
}

void BM_LiveDictationWindows(benchmark::State& state) {
  runLive(state,
          {.chunkSeconds = 1.2,
           .hypothesisChunkSeconds = 1.2,
           .leftContextSeconds = 3.0,
           .rightContextSeconds = 0.6,
           .minContextForConfirmation = 10.0,
           .confirmationThreshold = 0.8},
          false);
}
BENCHMARK(BM_LiveDictationWindows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_LiveFrameAlignedWindows(benchmark::State& state) {
  runLive(state,
          {.chunkSeconds = 1.28,
           .hypothesisChunkSeconds = 1.28,
           .leftContextSeconds = 2.56,
           .rightContextSeconds = 0.64,
           .minContextForConfirmation = 10.0,
           .confirmationThreshold = 0.8},
          true);
}
BENCHMARK(BM_LiveFrameAlignedWindows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The peer: the same 60 s recognised at once (overlapping chunks, four workers).
void BM_BatchSameAudio(benchmark::State& state) {
  Workspace& w = workspace();
  aurelo::AsrManager manager(aurelo::ASRConfig::defaults(), w.models);
  for (auto _ : state) {
    aurelo::TdtDecoderState decoderState(manager.decoderLayerCount());
    const double cpu0 = cpuSeconds();
    const auto wall0 = Clock::now();
    const std::string text = manager.transcribe(w.speech.samples, decoderState).text;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    if (text != w.speech.text) state.SkipWithError("the batch text differs from what was spoken");
    state.SetIterationTime(wall);
    state.counters["cpu_s_per_audio_s"] = (cpuSeconds() - cpu0) / kSeconds;
    state.counters["x_realtime"] = kSeconds / wall;
  }
}
BENCHMARK(BM_BatchSameAudio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
