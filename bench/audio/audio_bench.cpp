// bench_audio [benchmark flags]
//
// VANTLE_BENCH_AUDIO_SECONDS sets the length of the conversion file
// (default 3600: one hour of 44.1 kHz mono 16-bit WAV, written once to the
// temporary folder and removed at exit). Everything runs on one core.
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "accelerate/vector.h"
#include "audio/audio_file.h"
#include "aurelo/audio/audio_converter.h"
#include "aurelo/audio/audio_mel_spectrogram.h"
#include "aurelo/audio/audio_sample_source.h"
#include "aurelo/audio/mel_reference.h"
#include "foundation/error.h"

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

// ---- the wave check in front of the library --------------------------------

std::string le32(uint32_t value) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[size_t(k)] = char(value >> (8 * k));
  return out;
}

const std::string kFmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) +
                         std::string("\x02\x00\x10\x00", 4);

// 200 MiB of empty chunks after the fmt chunk, then a second of samples: as
// top-level JUNK chunks, or as the sub-chunks of one LIST.
const fs::path& emptyChunksFile(bool inAList) {
  static std::map<bool, fs::path> files;
  auto found = files.find(inAList);
  if (found != files.end()) return found->second;
  constexpr uint32_t kChunks = (200u << 20) / 8;
  const fs::path folder = fs::temp_directory_path() / ("vantle-bench-audio-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path path = folder / (inAList ? "empty-list-items.wav" : "empty-junk.wav");
  std::ofstream out(path, std::ios::binary);
  const std::string data = "data" + le32(32000) + std::string(32000, '\0');
  const uint32_t chunkBytes = kChunks * 8 + (inAList ? 12 : 0);
  out << "RIFF" << le32(4 + uint32_t(kFmt.size()) + chunkBytes + uint32_t(data.size())) << "WAVE" << kFmt;
  if (inAList) out << "LIST" << le32(4 + kChunks * 8) << "INFO";
  const std::string block = [&] {
    std::string one = (inAList ? "ISBJ" : "JUNK") + le32(0), many;
    for (int k = 0; k < 8192; ++k) many += one;
    return many;
  }();
  for (uint32_t done = 0; done < kChunks; done += 8192) out.write(block.data(), std::streamsize(std::min<uint32_t>(8192, kChunks - done) * 8));
  out << data;
  return files.emplace(inAList, path).first->second;
}

// Opening through AudioFile (the check, then libsndfile on the same
// descriptor) beside plain sf_open of the same file; "frames" is what each
// found, -1 for a refusal, so the two verdicts can be compared.
void BM_OpenEmptyChunks(benchmark::State& state) {
  const bool inAList = state.range(0) & 1, plain = state.range(0) & 2;
  const fs::path& path = emptyChunksFile(inAList);
  double frames = 0;
  for (auto _ : state) {
    if (plain) {
      SF_INFO info{};
      SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
      frames = file ? double(info.frames) : -1;
      if (file) sf_close(file);
    } else {
      try {
        frames = double(audio::AudioFile(path).length());
      } catch (const foundation::Error&) {
        frames = -1;
      }
    }
  }
  state.counters["frames"] = frames;
  state.SetLabel(std::string(inAList ? "LIST of empty sub-chunks" : "empty JUNK chunks") +
                 (plain ? ", plain sf_open" : ", AudioFile"));
}
BENCHMARK(BM_OpenEmptyChunks)->Arg(0)->Arg(2)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes the process holds in anonymous in-memory files (memfd), which
// its resident count leaves out while they are not mapped.
uint64_t anonymousFileBytes() {
  uint64_t bytes = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    struct stat st {};
    if (!error && target.starts_with("/memfd:") && ::stat(entry.path().c_str(), &st) == 0)
      bytes += uint64_t(st.st_blocks) * 512;
  }
  return bytes;
}

// A stream of a 500 MB WAV (16 kHz mono 16-bit) through the /dev/fd name of
// a pipe that a thread fills from a small block, opened and read to its end
// in a child: its peak resident memory plus the anonymous file the reader
// holds the stream in, beside the stream's size.
void BM_OpenStreamPeakMemory(benchmark::State& state) {
  constexpr uint32_t kStreamBytes = 500'000'000;
  double peak = 0, held = 0;
  for (auto _ : state) {
    int report[2];
    if (::pipe(report) != 0) state.SkipWithError("no pipe");
    peak = peakMegabytesOf([&] {
      int ends[2];
      if (::pipe(ends) != 0) ::_exit(1);
      std::thread writer([&] {
        const uint32_t dataBytes = kStreamBytes - 44;
        std::string block = "RIFF" + le32(kStreamBytes - 8) + "WAVE" + kFmt + "data" + le32(dataBytes);
        block.resize(1 << 16, '\0');
        for (size_t done = 0; done < kStreamBytes;) {
          const size_t n = std::min<size_t>(block.size(), kStreamBytes - done);
          const ssize_t wrote = ::write(ends[1], block.data(), n);
          if (wrote <= 0) break;
          done += size_t(wrote);
          if (done == size_t(wrote)) std::memset(block.data(), 0, 44);  // samples from here on
        }
        ::close(ends[1]);
      });
      {
        audio::AudioFile file("/dev/fd/" + std::to_string(ends[0]));
        const uint64_t bytes = anonymousFileBytes();
        if (::write(report[1], &bytes, sizeof bytes) != sizeof bytes) ::_exit(1);
        auto buffer = audio::PCMBuffer::make(file.processingFormat(), 16000);
        while (file.framePosition() < file.length()) {
          file.read(*buffer, 16000);
          if (buffer->frameLength() == 0) break;
        }
      }
      writer.join();
    });
    uint64_t bytes = 0;
    if (::read(report[0], &bytes, sizeof bytes) != sizeof bytes) bytes = 0;
    ::close(report[0]);
    ::close(report[1]);
    held = double(bytes) / double(1 << 20);
  }
  const double stream = kStreamBytes / double(1 << 20);
  state.counters["peak_rss_MB"] = peak;
  state.counters["anonymous_file_MB"] = held;
  state.counters["stream_MB"] = stream;
  state.counters["peak_per_stream"] = (peak + held) / stream;
}
BENCHMARK(BM_OpenStreamPeakMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
