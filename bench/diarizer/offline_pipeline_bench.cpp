// bench_diarizer_pipeline [benchmark flags]
//
// The offline diarizer's whole pipeline, as a meeting runs it (up to ten
// speakers, overlaps kept), on 10-, 30- and 60-minute WAV files of three
// marked speakers and the small marker-following test models. Each run
// happens in a child process of its own, which reports the real-time factor
// and its peak memory: heap bytes in use and anonymous resident memory
// (sampled every millisecond) and the peak resident set; beside them the
// bytes of the run's embeddings (256 floats and 128 doubles each), the one
// part that must grow with the recording. The files are written in pieces,
// never held whole, to a temporary folder removed at exit; the error rate
// against the known turns is reported beside (a run above 10 % is broken).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "aurelo/diarizer/diarization_der.h"
#include "aurelo/diarizer/offline/offline_diarizer_manager.h"
#include "support/diarizer_model_builder.h"

namespace {

namespace fs = std::filesystem;
using support::DiarizerModelBuilder;

struct Workspace {
  fs::path root = fs::temp_directory_path() / ("vantle-bench-diarizer-" + std::to_string(::getpid()));
  fs::path models = root / "speaker-diarization";
  Workspace() { DiarizerModelBuilder::write(models); }
  ~Workspace() { fs::remove_all(root); }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void writeLittleEndian(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(char((value >> (8 * i)) & 0xff));
}

struct MeetingFile {
  fs::path path;
  std::vector<support::MarkerTurn> turns;
};

// `minutes` of a three-speaker conversation as 16-bit mono WAV, a minute at a time.
const MeetingFile& meetingFile(int minutes) {
  static std::map<int, MeetingFile> files;
  if (auto it = files.find(minutes); it != files.end()) return it->second;
  MeetingFile file{workspace().root / (std::to_string(minutes) + "min.wav"),
                   support::markerConversation(minutes * 60.0, 3, unsigned(minutes))};
  const std::int64_t total = std::int64_t(minutes) * 60 * DiarizerModelBuilder::kSampleRate;
  std::ofstream out(file.path, std::ios::binary);
  out.write("RIFF", 4);
  writeLittleEndian(out, std::uint32_t(36 + total * 2), 4);
  out.write("WAVEfmt ", 8);
  writeLittleEndian(out, 16, 4);
  writeLittleEndian(out, 1, 2);  // PCM
  writeLittleEndian(out, 1, 2);  // mono
  writeLittleEndian(out, DiarizerModelBuilder::kSampleRate, 4);
  writeLittleEndian(out, DiarizerModelBuilder::kSampleRate * 2, 4);
  writeLittleEndian(out, 2, 2);
  writeLittleEndian(out, 16, 2);
  out.write("data", 4);
  writeLittleEndian(out, std::uint32_t(total * 2), 4);
  const std::int64_t piece = 60 * DiarizerModelBuilder::kSampleRate;
  for (std::int64_t begin = 0; begin < total; begin += piece) {
    for (float s : support::markerRecordingPart(file.turns, begin, std::min(total, begin + piece), 0, 1)) {
      const auto value = std::int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
      writeLittleEndian(out, std::uint16_t(value), 2);
    }
  }
  return files.emplace(minutes, std::move(file)).first->second;
}

// Kilobytes of one "Name:   123 kB" line of /proc/self/status.
long statusKilobytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

struct Measurement {
  double seconds = 0;
  double peakRssMB = 0;
  double peakAnonMB = 0;
  double peakHeapMB = 0;
  double embeddingsMB = 0;
  double der = 1;
  bool ran = false;
};

aurelo::OfflineDiarizerModels models() {
  const fs::path folder = workspace().models;
  aurelo::OfflineDiarizerModels m;
  m.segmentationModel = coreml::MLModel::load(folder / "Segmentation.mlmodelc");
  m.fbankModel = coreml::MLModel::load(folder / "FBank.mlmodelc",
                                       {.computeUnits = coreml::MLComputeUnits::cpuOnly});
  m.embeddingModel = coreml::MLModel::load(folder / "Embedding.mlmodelc");
  m.pldaRhoModel = coreml::MLModel::load(folder / "PldaRho.mlmodelc");
  m.pldaPsi = aurelo::OfflineDiarizerModels::loadPLDAPsi(folder);
  return m;
}

// Diarizes `file` in a child process and reports what it measured.
Measurement measureInChild(const MeetingFile& file) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto config = aurelo::OfflineDiarizerConfig::defaultConfig();
    config.clustering.maxSpeakers = 10;
    config.postProcessing.exclusiveSegments = false;
    config.exposeChunkEmbeddings = true;  // to count them
    aurelo::OfflineDiarizerManager manager(config);
    manager.initialize(models());
    std::atomic<bool> done = false;
    std::atomic<long> peakAnon = 0, peakHeap = 0;
    std::thread sampler([&] {
      while (!done) {
        peakAnon = std::max(peakAnon.load(), statusKilobytes("RssAnon"));
        const struct mallinfo2 heap = ::mallinfo2();
        peakHeap = std::max(peakHeap.load(), static_cast<long>((heap.uordblks + heap.hblkhd) >> 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const aurelo::DiarizationResult result = manager.process(file.path);
    Measurement m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    m.peakRssMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m.peakAnonMB = static_cast<double>(peakAnon) / 1024.0;
    m.peakHeapMB = static_cast<double>(peakHeap) / 1024.0;
    const size_t embeddings = result.chunkEmbeddings ? result.chunkEmbeddings->size() : 0;
    m.embeddingsMB = double(embeddings * (256 * sizeof(float) + 128 * sizeof(double))) / (1024.0 * 1024.0);
    std::vector<aurelo::DERSpeakerSegment> reference, hypothesis;
    for (const auto& t : file.turns) reference.push_back({"speaker" + std::to_string(t.marker), t.start, t.end});
    for (const auto& s : result.segments) hypothesis.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    m.der = aurelo::DiarizationDER::compute(reference, hypothesis, 0.01, 0.0).der;
    m.ran = true;
    [[maybe_unused]] auto written = ::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measurement m;
  [[maybe_unused]] auto read = ::read(fds[0], &m, sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return m;
}

void BM_DiarizeMeetingFile(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const MeetingFile& file = meetingFile(minutes);
  for (auto _ : state) {
    const Measurement m = measureInChild(file);
    if (!m.ran) state.SkipWithError("the run failed");
    if (m.der > 0.1) state.SkipWithError("the error rate is above 10 %: the run is broken");
    state.SetIterationTime(m.seconds);
    state.counters["audio_min"] = minutes;
    state.counters["x_realtime"] = minutes * 60.0 / m.seconds;
    state.counters["peak_rss_MB"] = m.peakRssMB;
    state.counters["peak_anon_MB"] = m.peakAnonMB;
    state.counters["peak_heap_MB"] = m.peakHeapMB;
    state.counters["embeddings_MB"] = m.embeddingsMB;
    state.counters["der_pct"] = m.der * 100;
  }
}
BENCHMARK(BM_DiarizeMeetingFile)
    ->Arg(10)
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
