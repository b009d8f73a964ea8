// bench_audio [benchmark flags]
//
// VANTLE_BENCH_AUDIO_SECONDS sets the length of the conversion file
// (default 3600: one hour of 44.1 kHz mono 16-bit WAV, written once to the
// temporary folder and removed at exit). Everything runs on one core.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "accelerate/vector.h"
#include "audio/audio_file.h"
#include "aurelo/audio/audio_converter.h"
#include "aurelo/audio/audio_mel_spectrogram.h"
#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/audio/mel_reference.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFileRate = 44100;

double fileSeconds() {
  const char* value = std::getenv("VANTLE_BENCH_AUDIO_SECONDS");
  return value && *value ? std::atof(value) : 3600.0;
}

std::vector<float> speechLike(size_t n, int rate) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0, 0.02f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    out[i] = static_cast<float>(envelope * (0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1800 * t))) +
             noise(rng);
  }
  return out;
}

// One file per length, written in pieces so that writing needs little memory.
const fs::path& benchFile(double seconds) {
  static std::map<double, fs::path> files;
  auto found = files.find(seconds);
  if (found != files.end()) return found->second;
  const fs::path folder = fs::temp_directory_path() / ("vantle-bench-audio-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path path = folder / ("input-" + std::to_string(static_cast<long>(seconds)) + ".wav");
  const auto total = static_cast<size_t>(seconds * kFileRate);
  // A one-minute pattern repeated: writing an hour in one call would need
  // the whole hour in memory.
  const auto minute = speechLike(std::min<size_t>(total, static_cast<size_t>(60) * kFileRate), kFileRate);
  std::vector<float> all;
  all.reserve(total);
  while (all.size() < total) all.insert(all.end(), minute.begin(), minute.begin() + std::min(minute.size(), total - all.size()));
  audio::writeAudioFile(path, all, 1, kFileRate, audio::AudioFileType::wav16);
  return files.emplace(seconds, path).first->second;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("vantle-bench-audio-" + std::to_string(::getpid())), ignored);
  }
} cleanupAtExit;

// ---- log-mel ---------------------------------------------------------------

constexpr double kMelSeconds = 60;

void BM_LogMelFloat32(benchmark::State& state) {
  accelerate::setBLASThreads(1);
  aurelo::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                  aurelo::LogFloorMode::additive, false);
  const auto audio = speechLike(static_cast<size_t>(kMelSeconds * 16000), 16000);
  int64_t frames = 0;
  for (auto _ : state) {
    auto result = mel.computeFlatTransposed(audio);
    benchmark::DoNotOptimize(result.mel.data());
    frames += result.melLength;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(kMelSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelFloat32)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogMelDoubleReference(benchmark::State& state) {
  const double seconds = 1;
  const auto audio = speechLike(static_cast<size_t>(seconds * 16000), 16000);
  const aurelo::testing::MelRecipe recipe{16000, 128, 512, 160, 400, 0.97, std::ldexp(1.0, -24), false, false};
  int64_t frames = 0;
  for (auto _ : state) {
    auto result = aurelo::testing::referenceLogMel(recipe, audio, 0, true);
    benchmark::DoNotOptimize(result.data());
    frames += static_cast<int64_t>(result.size());
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMelDoubleReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- file conversion --------------------------------------------------------

void BM_ConvertFileInMemory(benchmark::State& state) {
  const double seconds = fileSeconds();
  const fs::path& path = benchFile(seconds);
  for (auto _ : state) {
    auto samples = aurelo::AudioConverter().resampleAudioFile(path);
    benchmark::DoNotOptimize(samples.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertFileInMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Runs `work` in a child process and returns its peak resident memory in MB,
// so that each measurement starts from a fresh process.
template <class Work>
double peakMegabytesOf(Work work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ConvertFileDiskBacked(benchmark::State& state) {
  const double seconds = state.range(0) ? static_cast<double>(state.range(0)) : fileSeconds();
  const fs::path& path = benchFile(seconds);
  double peak = 0;
  for (auto _ : state) {
    peak = peakMegabytesOf([&] {
      auto result = aurelo::AudioSourceFactory().makeDiskBackedSource(path, 16000);
      result.source.cleanup();
    });
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak;
  state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_ConvertFileDiskBacked)->Arg(600)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_SoxVeryHighQuality(benchmark::State& state) {
  const double seconds = fileSeconds();
  const fs::path& path = benchFile(seconds);
  const fs::path out = path.parent_path() / "sox-out.raw";
  const std::string command =
      "sox '" + path.string() + "' -t f32 -c 1 '" + out.string() + "' rate -v 16000 2>/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sox failed");
      return;
    }
  }
  fs::remove(out);
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SoxVeryHighQuality)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
