// bench_capture [benchmark flags]
//
// Capture: 60 s of 48 kHz stereo audio handed to a LiveAudioCapture in the
// 1024-frame buffers a microphone delivers (through the scripted backend, so
// the calling thread is the tap thread), measuring that thread's CPU time
// per second of audio: conversion to 16 kHz mono, the WAV writes and the
// level meter. The peer converts the same audio with the same resampler in
// one go and writes it with libsndfile.
//
// Stop to text: a 10 s recording is stopped and run through the pipeline,
// once with a speech command and once in process on the small
// Parakeet-shaped model (loaded while "recording"); what is reported is the
// pipeline's own time, the capture's stop included, without the recogniser's
// (the timing record's recognition and model-wait seconds).
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio_file.h"
#include "audio/resampler.h"
#include "foundation/json.h"
#include "stenor/dictation/agent_runtime_state.h"
#include "stenor/dictation/dictation_pipeline.h"
#include "stenor/dictation/live_audio_capture.h"
#include "stenor/dictation/scripted_capture_backend.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"
#include "support/token_speech.h"

namespace {

namespace fs = std::filesystem;
using stenor::LiveAudioCapture;

constexpr uint32_t kBufferFrames = 1024;
const audio::AudioFormat kDevice{48000, 2, audio::CommonFormat::float32, true};

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wallSeconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Speech-like audio: a few tones and noise, interleaved stereo at 48 kHz.
std::vector<float> deviceAudio(double seconds) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0, 0.02f);
  const auto frames = size_t(seconds * kDevice.sampleRate);
  std::vector<float> out(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / kDevice.sampleRate;
    const float x = float(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1330 * t)) + noise(random);
    out[2 * i] = out[2 * i + 1] = x;
  }
  return out;
}

audio::PCMBuffer bufferAt(const std::vector<float>& interleaved, size_t frame, uint32_t frames) {
  auto buffer = audio::PCMBuffer::make(kDevice, frames);
  std::copy(interleaved.begin() + long(frame * 2), interleaved.begin() + long((frame + frames) * 2),
            buffer->floatChannelData(0));
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

// A started capture on one scripted 48 kHz stereo microphone.
struct Rig {
  support::TempHome home;
  stenor::ScriptedCaptureBackend mics;
  std::shared_ptr<LiveAudioCapture> capture;
  fs::path wav = home.root() / "live-dictation" / "take.wav";

  Rig() {
    mics.setDevices({{1, "bench-mic", "Bench Mic"}}, 1);
    mics.setFormat(1, kDevice);
    capture = LiveAudioCapture::create(wav, "m", "aurelo", std::nullopt, std::nullopt, {.backend = &mics});
    capture->start();
  }
  void deliver(const std::vector<float>& audio) {
    const size_t frames = audio.size() / 2;
    for (size_t at = 0; at + kBufferFrames <= frames; at += kBufferFrames)
      mics.deliver(bufferAt(audio, at, kBufferFrames));
  }
};

void BM_CaptureTap(benchmark::State& state) {
  const double seconds = 60;
  const std::vector<float> audio = deviceAudio(seconds);
  double cpu = 0;
  for (auto _ : state) {
    Rig rig;
    const double before = threadCpuSeconds();
    rig.deliver(audio);
    cpu += threadCpuSeconds() - before;
    rig.capture->stop();
  }
  state.counters["cpu_s_per_audio_s"] = cpu / double(state.iterations()) / seconds;
}
BENCHMARK(BM_CaptureTap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PeerResampleAndWrite(benchmark::State& state) {
  const double seconds = 60;
  const std::vector<float> audio = deviceAudio(seconds);
  support::TempHome home;
  double cpu = 0;
  for (auto _ : state) {
    const double before = threadCpuSeconds();
    std::vector<float> mono(audio.size() / 2), out;
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (audio[2 * i] + audio[2 * i + 1]);
    auto resampler = audio::Resampler::make(48000, 16000, 1, audio::ResamplerQuality::high);
    resampler->process(mono.data(), mono.size(), out);
    resampler->flush(out);
    audio::writeAudioFile(home.root() / "peer.wav", out, 1, 16000, audio::AudioFileType::wav16);
    cpu += threadCpuSeconds() - before;
  }
  state.counters["cpu_s_per_audio_s"] = cpu / double(state.iterations()) / seconds;
}
BENCHMARK(BM_PeerResampleAndWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

double timingSeconds(const fs::path& statusDir, const char* key) {
  const auto record = foundation::parseJSON(support::readText(statusDir / "last-dictation-timing.json"));
  const auto* value = record.member(key);
  return value && value->asDouble() ? *value->asDouble() : 0.0;
}

// Stops a 10 s recording and runs the pipeline; reports the time that was
// not the recogniser's.
void stopToText(benchmark::State& state, bool inProcess) {
  support::TempHome home;
  const fs::path models = home.root() / "Models" / "parakeet-tdt-0.6b-v3";
  auto options = support::ParakeetModelBuilder::v3();
  options.vocabularyJson = support::tokenSpeechVocabularyJson();
  support::ParakeetModelBuilder::write(models, options);
  const std::vector<float> audio = deviceAudio(10);
  stenor::AureloModelRepository repository;
  double overhead = 0, recogniser = 0, stopping = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    stenor::ActiveLiveDictation dictation;
    dictation.mode = "talk";
    dictation.capture = rig.capture;
    dictation.audioOutput = rig.wav;
    dictation.transcriptOutput = rig.wav.parent_path() / "take.txt";
    dictation.statusDir = rig.home.root() / "status";
    dictation.preferences.cleanup = stenor::DictationPreferences::Cleanup::light;
    if (inProcess) {
      dictation.asrRuntimeId = "aurelo";
      dictation.asrArtifactPath = models.string();
      dictation.preparedSpeechModel =
          std::make_shared<stenor::PreparedSpeechModel>(models.string(), dictation.preferences, repository);
      dictation.preparedSpeechModel->models.wait();
    } else {
      dictation.asrRuntimeId = "whisper.cpp";
      dictation.commandTemplate = "printf 'so um this is what was said' > {output}";
    }
    rig.deliver(audio);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    rig.capture->stop();
    stopping += wallSeconds(start);
    try {
      benchmark::DoNotOptimize(stenor::DictationPipeline::process(dictation, [](const std::string&) {}, {},
                                                                  {.models = &repository}));
    } catch (const std::exception&) {
      // Token-free audio is heard as nothing by the small model: the same path, ending early.
    }
    const double total = wallSeconds(start);
    const double recognition = timingSeconds(*dictation.statusDir, "recognitionSeconds") +
                               timingSeconds(*dictation.statusDir, "modelWaitSeconds");
    overhead += total - recognition;
    recogniser += recognition;
  }
  state.counters["overhead_ms"] = 1000 * overhead / double(state.iterations());
  state.counters["recogniser_ms"] = 1000 * recogniser / double(state.iterations());
  state.counters["stop_ms"] = 1000 * stopping / double(state.iterations());
}

void BM_StopToTextCommand(benchmark::State& state) { stopToText(state, false); }
void BM_StopToTextInProcess(benchmark::State& state) { stopToText(state, true); }
BENCHMARK(BM_StopToTextCommand)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StopToTextInProcess)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
