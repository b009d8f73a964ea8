// bench_llama_speech [benchmark flags]
//
// Cuts a one-hour (and a ten-minute) 16 kHz mono recording into the chunks
// an audio language model is sent, and builds every chunk's WAV bytes one
// after another, as the transcriber does while it waits for each answer.
// Each run happens in a child process of its own, which reports its peak
// heap in use (sampled every millisecond) and its peak resident memory.
//
// The peer holds the whole recording first, the way the chunker did before
// it streamed: the file read into one buffer, copied into per-channel
// arrays, and every chunk built before the first would be sent. The file
// goes to a temporary folder that is removed at exit.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "audio/audio_file.h"
#include "stenor/runtimes/llama_speech_chunker.h"

namespace {

namespace fs = std::filesystem;
using stenor::LlamaSpeechChunker::Bytes;

constexpr int kRate = 16'000;

struct Workspace {
  fs::path root = fs::temp_directory_path() / ("vantle-bench-llama-speech-" + std::to_string(::getpid()));
  Workspace() { fs::create_directories(root); }
  ~Workspace() { fs::remove_all(root); }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// `seconds` of a tone broken by a short pause every 75 s, as 16-bit WAV.
const fs::path& recording(int seconds) {
  static std::map<int, fs::path> files;
  if (auto it = files.find(seconds); it != files.end()) return it->second;
  const fs::path path = workspace().root / (std::to_string(seconds) + "s.wav");
  std::vector<float> samples(static_cast<size_t>(seconds) * kRate);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = i % (75 * kRate) < kRate / 50 ? 0.0f : 0.3f * std::sin(0.05f * static_cast<float>(i % 10'000));
  audio::writeAudioFile(path, samples, 1, kRate, audio::AudioFileType::wav16);
  return files.emplace(seconds, path).first->second;
}

struct Measurement {
  double seconds = 0;
  double peakRssMB = 0;
  double peakHeapMB = 0;
  size_t chunks = 0;
};

template <class Cut>
Measurement measureInChild(const fs::path& file, Cut cut) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::atomic<bool> done = false;
    std::atomic<long> peakHeap = 0;
    std::thread sampler([&] {
      while (!done) {
        const struct mallinfo2 heap = ::mallinfo2();
        peakHeap = std::max(peakHeap.load(), static_cast<long>((heap.uordblks + heap.hblkhd) >> 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    Measurement m;
    m.chunks = cut(file);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    m.peakRssMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    m.peakHeapMB = static_cast<double>(peakHeap) / 1024.0;
    [[maybe_unused]] auto written = ::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measurement m;
  [[maybe_unused]] auto got = ::read(fds[0], &m, sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return m;
}

void report(benchmark::State& state, const Measurement& m, int seconds) {
  if (m.chunks == 0) state.SkipWithError("no chunks");
  state.SetIterationTime(m.seconds);
  state.counters["audio_s"] = seconds;
  state.counters["chunks"] = static_cast<double>(m.chunks);
  state.counters["x_realtime"] = seconds / m.seconds;
  state.counters["peak_rss_MB"] = m.peakRssMB;
  state.counters["peak_heap_MB"] = m.peakHeapMB;
}

void BM_ChunkStreamed(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const fs::path& file = recording(seconds);
  for (auto _ : state) {
    report(state, measureInChild(file, [](const fs::path& path) {
             auto chunks = stenor::LlamaSpeechChunker::chunks(path);
             size_t count = 0;
             while (auto chunk = chunks.next()) benchmark::DoNotOptimize(chunk->data()), ++count;
             return count;
           }),
           seconds);
  }
}
BENCHMARK(BM_ChunkStreamed)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The peer: everything in memory before the first chunk goes out.
void BM_ChunkWholeFile(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const fs::path& file = recording(seconds);
  for (auto _ : state) {
    report(state, measureInChild(file, [](const fs::path& path) {
             audio::AudioFile reader(path);
             const auto length = static_cast<uint32_t>(reader.length());
             auto buffer = audio::PCMBuffer::make(reader.processingFormat(), length);
             reader.read(*buffer, length);
             std::vector<std::vector<float>> samples(
                 1, std::vector<float>(buffer->floatChannelData(0), buffer->floatChannelData(0) + length));
             const size_t window = kRate / 50;
             std::vector<float> energies;
             for (size_t begin = 0; begin < length; begin += window) {
               const size_t end = std::min<size_t>(length, begin + window);
               float sum = 0;
               for (size_t f = begin; f < end; ++f) sum += samples[0][f] * samples[0][f];
               energies.push_back(sum / static_cast<float>(end - begin));
             }
             const auto cuts = stenor::LlamaSpeechChunker::boundaries(energies, window, kRate, length);
             std::vector<Bytes> chunks;
             for (size_t i = 0; i + 1 < cuts.size(); ++i)
               chunks.push_back(stenor::LlamaSpeechChunker::wav(samples, 1, kRate, cuts[i], cuts[i + 1]));
             benchmark::DoNotOptimize(chunks.data());
             return chunks.size();
           }),
           seconds);
  }
}
BENCHMARK(BM_ChunkWholeFile)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
