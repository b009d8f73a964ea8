// bench_long_audio [benchmark flags]
//
// Transcribes one- and ten-minute files of token audio (each encoder frame
// of the waveform names a token of the small Parakeet-shaped models) with
// the default configuration: four chunk workers, files above 30 s read
// through the disk-backed source. Each run happens in a child process of its
// own, which reports its peak memory three ways: heap bytes in use (what the
// transcription holds at once), anonymous resident memory (also what the
// allocator keeps for reuse after freeing) and all resident memory (also the
// sample file's mapped pages, page cache the kernel may drop), and checks the
// text. Files and models go to a temporary folder that
// is removed at exit.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio/audio_file.h"
#include "aurelo/asr/parakeet/asr_manager.h"
#include "aurelo/audio/audio_converter.h"
#include "support/parakeet_model_builder.h"
#include "support/token_speech.h"

namespace {

namespace fs = std::filesystem;
using support::ParakeetModelBuilder;

struct Workspace {
  fs::path root =
      fs::temp_directory_path() / ("vantle-bench-long-audio-" + std::to_string(::getpid()));
  fs::path models = root / "parakeet-tdt-0.6b-v3";
  Workspace() {
    fs::create_directories(root);
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = support::tokenSpeechVocabularyJson();
    ParakeetModelBuilder::write(models, options);
  }
  ~Workspace() { fs::remove_all(root); }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

struct SpokenFile {
  fs::path path;
  std::string text;
};

// `seconds` of token speech, written once.
const SpokenFile& spokenFile(int seconds) {
  static std::map<int, SpokenFile> files;
  if (auto it = files.find(seconds); it != files.end()) return it->second;
  const support::TokenSpeech spoken = support::tokenSpeech(seconds, static_cast<unsigned>(seconds));
  SpokenFile file{workspace().root / (std::to_string(seconds) + "s.wav"), spoken.text};
  audio::writeAudioFile(file.path, spoken.samples, 1, 16'000, audio::AudioFileType::wavFloat);
  return files.emplace(seconds, file).first->second;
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
  bool textMatches = false;
};

// Runs one transcription in a child process and reports what it measured.
template <class Transcribe>
Measurement measureInChild(const SpokenFile& file, Transcribe transcribe) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::atomic<bool> done = false;
    std::atomic<long> peakAnon = 0, peakHeap = 0;
    std::thread sampler([&] {
      while (!done) {
        peakAnon = std::max(peakAnon.load(), statusKilobytes("RssAnon"));
        const struct mallinfo2 heap = ::mallinfo2();
        peakHeap =
            std::max(peakHeap.load(), static_cast<long>((heap.uordblks + heap.hblkhd) >> 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    aurelo::AsrManager manager(aurelo::ASRConfig::defaults(),
                               aurelo::AsrModels::load(workspace().models));
    const auto start = std::chrono::steady_clock::now();
    const std::string text = transcribe(manager, file.path);
    Measurement m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    m.peakRssMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m.peakAnonMB = static_cast<double>(peakAnon) / 1024.0;
    m.peakHeapMB = static_cast<double>(peakHeap) / 1024.0;
    m.textMatches = text == file.text;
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

void report(benchmark::State& state, const Measurement& m, int seconds) {
  if (!m.textMatches) state.SkipWithError("the transcript differs from what was spoken");
  state.SetIterationTime(m.seconds);
  state.counters["audio_s"] = seconds;
  state.counters["x_realtime"] = seconds / m.seconds;
  state.counters["peak_rss_MB"] = m.peakRssMB;
  state.counters["peak_anon_MB"] = m.peakAnonMB;
  state.counters["peak_heap_MB"] = m.peakHeapMB;
}

void BM_TranscribeFileDiskBacked(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const SpokenFile& file = spokenFile(seconds);
  for (auto _ : state) {
    report(state,
           measureInChild(file,
                          [](aurelo::AsrManager& manager, const fs::path& path) {
                            aurelo::TdtDecoderState decoderState(manager.decoderLayerCount());
                            return manager.transcribe(path, decoderState).text;
                          }),
           seconds);
  }
}
BENCHMARK(BM_TranscribeFileDiskBacked)
    ->Arg(60)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The peer: the whole file converted into memory first, then chunked.
void BM_TranscribeFileInMemory(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const SpokenFile& file = spokenFile(seconds);
  for (auto _ : state) {
    report(state,
           measureInChild(file,
                          [](aurelo::AsrManager& manager, const fs::path& path) {
                            aurelo::TdtDecoderState decoderState(manager.decoderLayerCount());
                            return manager
                                .transcribe(aurelo::AudioConverter().resampleAudioFile(path),
                                            decoderState)
                                .text;
                          }),
           seconds);
  }
}
BENCHMARK(BM_TranscribeFileInMemory)
    ->Arg(60)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
