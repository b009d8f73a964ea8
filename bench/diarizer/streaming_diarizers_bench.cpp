// bench_streaming_diarizers [benchmark flags]
//
// Real-time factor of each diarizer on the marker-following test models:
// one minute of three marked voices, diarized whole by the online chunked
// diarizer, the streaming Sortformer (fed in 1 s pieces and finalized) and
// the offline Sortformer. "rtf" is processing time over audio time: below 1
// is faster than real time. The test models are tiny, so this measures the
// diarizers' own work around the executor more than any real network.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "aurelo/diarizer/lseend/lseend_diarizer.h"
#include "aurelo/diarizer/online/diarizer_manager.h"
#include "aurelo/diarizer/sortformer/offline/offline_sortformer_diarizer.h"
#include "aurelo/diarizer/sortformer/sortformer_diarizer.h"
#include "support/lseend_model_builder.h"
#include "support/online_diarizer_model_builder.h"
#include "support/sortformer_model_builder.h"
#include "support/speaker_marker_audio.h"

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 60;

std::string rootName() { return "vantle-bench-diarizers-" + std::to_string(::getpid()); }

fs::path root() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / rootName();
    fs::create_directories(p);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / rootName()); });
    return p;
  }();
  return path;
}

std::vector<float> recordingAt(int sampleRate) {
  std::vector<support::SpeakerTurn> turns;
  for (int k = 0; k * 4.0 + 3.5 <= kSeconds; ++k) turns.push_back({k % 3, k * 4.0 + 0.3, k * 4.0 + 3.5});
  return support::markerRecording(turns, kSeconds, sampleRate);
}

const std::vector<float>& recording() {
  static const std::vector<float> samples = recordingAt(16000);
  return samples;
}

void reportRtf(benchmark::State& state) {
  // Audio seconds per wall second, inverted: wall time over audio time.
  state.counters["rtf"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OnlineChunkedDiarizer(benchmark::State& state) {
  const fs::path folder = root() / "speaker-diarization";
  if (!fs::exists(folder)) support::OnlineDiarizerModelBuilder::write(folder);
  aurelo::DiarizerManager diarizer;
  diarizer.initialize(aurelo::DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc",
                                                   folder / "wespeaker_v2.mlmodelc"));
  for (auto _ : state) benchmark::DoNotOptimize(diarizer.performCompleteDiarization(recording()));
  reportRtf(state);
}
BENCHMARK(BM_OnlineChunkedDiarizer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamingSortformer(benchmark::State& state) {
  const fs::path folder = root() / "Sortformer.mlmodelc";
  if (!fs::exists(folder)) support::SortformerModelBuilder::writeStreaming(folder);
  aurelo::sortformer::SortformerDiarizer diarizer;
  diarizer.initialize(folder, coreml::MLComputeUnits::cpuOnly);
  const auto& audio = recording();
  for (auto _ : state) {
    diarizer.reset();
    for (size_t at = 0; at < audio.size(); at += 16000)
      benchmark::DoNotOptimize(diarizer.process(std::span(audio).subspan(at, std::min<size_t>(16000, audio.size() - at)), std::nullopt));
    benchmark::DoNotOptimize(diarizer.finalizeSession());
  }
  reportRtf(state);
}
BENCHMARK(BM_StreamingSortformer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OfflineSortformer(benchmark::State& state) {
  const fs::path folder = root() / "SortformerOffline.mlmodelc";
  if (!fs::exists(folder)) support::SortformerModelBuilder::writeOffline(folder);
  aurelo::sortformer::OfflineSortformerDiarizer diarizer;
  diarizer.initialize(folder, coreml::MLComputeUnits::cpuOnly);
  for (auto _ : state) benchmark::DoNotOptimize(diarizer.processComplete(recording()));
  reportRtf(state);
}
BENCHMARK(BM_OfflineSortformer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LSEEND(benchmark::State& state) {
  const fs::path folder = root() / "ls_eend.mlmodelc";
  if (!fs::exists(folder)) support::LSEENDModelBuilder::write(folder);
  aurelo::LSEENDDiarizer diarizer(std::make_shared<aurelo::LSEENDModel>(folder, coreml::MLComputeUnits::cpuOnly));
  const auto audio = recordingAt(support::LSEENDModelBuilder::kSampleRate);
  for (auto _ : state) benchmark::DoNotOptimize(diarizer.processComplete(audio, std::nullopt, false, true, {}));
  reportRtf(state);
}
BENCHMARK(BM_LSEEND)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
