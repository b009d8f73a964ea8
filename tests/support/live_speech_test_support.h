#pragma once
// What the live recogniser's tests share: one Parakeet-shaped v3 model folder
// in token audio (support/parakeet_model_builder.h) whose token n reads "wn",
// speech made of such words, capture-sized buffers, and a way to know that
// the recogniser has taken in everything handed to it so far.
//
// Words last 2 encoder frames with 2 silent frames after each, so word n of
// spokenWords(1, ...) starts at frame 4(n − 1). Windows whose edges fall on
// whole frames see exactly these values; the dictation settings start windows
// at half frames, where two neighbouring frames blend into another token.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audio/format.h"
#include "audio/pcm_buffer.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_manager.h"
#include "log/log_sink.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"
#include "support/token_speech.h"
#include "support/wait_until.h"

namespace aurelo::live_test {

using support::ParakeetModelBuilder;
using Update = SlidingWindowTranscriptionUpdate;

constexpr int kFrame = ParakeetModelBuilder::kSamplesPerFrame;
constexpr size_t kCaptureBuffer = 1600;  // 0.1 s, as the capture hands them over

// Windows on whole frames: 16-frame chunks with 32 frames before and 8 after.
inline SlidingWindowAsrConfig frameWindows(double threshold = 0.75, double minContext = 10.0) {
  return {.chunkSeconds = 1.28,
          .hypothesisChunkSeconds = 1.28,
          .leftContextSeconds = 2.56,
          .rightContextSeconds = 0.64,
          .minContextForConfirmation = minContext,
          .confirmationThreshold = threshold};
}

// The sample count after which window k of frameWindows() is decoded: the
// end of its 8 frames of right context.
inline size_t windowRelease(int k) { return size_t(16 * k + 24) * kFrame; }

// The dictation's settings.
inline SlidingWindowAsrConfig dictationWindows() {
  return {.chunkSeconds = 1.2,
          .hypothesisChunkSeconds = 1.2,
          .leftContextSeconds = 3.0,
          .rightContextSeconds = 0.6,
          .minContextForConfirmation = 10.0,
          .confirmationThreshold = 0.8};
}

// Words `first` to `last` as the recogniser writes them ("w3 w4 w5"); empty when last < first.
inline std::string wordsText(int first, int last) {
  std::string text;
  for (int n = first; n <= last; ++n) text += (text.empty() ? "w" : " w") + std::to_string(n);
  return text;
}

// Words `first` to `last`, each 2 frames followed by 2 silent frames.
inline std::vector<float> spokenWords(int first, int last) {
  std::vector<std::pair<int, int>> segments;
  for (int n = first; n <= last; ++n) segments.insert(segments.end(), {{n, 2}, {0, 2}});
  return ParakeetModelBuilder::tokenWaveform(segments);
}

inline audio::PCMBuffer monoBuffer(const float* samples, size_t count) {
  auto buffer = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(16000), uint32_t(count));
  buffer->setFrameLength(uint32_t(count));
  std::copy(samples, samples + count, buffer->floatChannelData(0));
  return std::move(*buffer);
}

// Samples [from, to) of `samples` in capture-sized buffers.
inline void feed(SlidingWindowAsrManager& live, const std::vector<float>& samples, size_t from,
                 size_t to) {
  for (size_t at = from; at < to; at += kCaptureBuffer)
    live.streamAudio(monoBuffer(samples.data() + at, std::min(kCaptureBuffer, to - at)));
}

// A buffer no converter takes (three channels of 16-bit samples).
inline audio::PCMBuffer unconvertibleBuffer() {
  auto buffer = audio::PCMBuffer::make(
      audio::AudioFormat{
          .sampleRate = 16000, .channelCount = 3, .commonFormat = audio::CommonFormat::int16},
      16);
  buffer->setFrameLength(16);
  return std::move(*buffer);
}

// Counts the recogniser's "dropped buffer" lines, so that a test can hand
// over an unconvertible buffer and wait until it has been dropped: by then
// every buffer before it has been taken in and its windows decoded.
class InputMarker {
 public:
  InputMarker() : scoped_(sink_) {}

  void waitUntilTakenIn(SlidingWindowAsrManager& live) {
    const size_t target = ++marks_;
    live.streamAudio(unconvertibleBuffer());
    support::waitUntil([&] { return dropped() >= target; });
  }

  size_t dropped() const {
    size_t count = 0;
    for (const auto& entry : sink_->entries())
      if (entry.message.starts_with("Audio buffer processing error: ")) ++count;
    return count;
  }

  std::vector<oslog::LogEntry> entries() const { return sink_->entries(); }
  bool logged(const std::string& message) const {
    for (const auto& entry : sink_->entries())
      if (entry.message == message) return true;
    return false;
  }

 private:
  std::shared_ptr<oslog::CaptureSink> sink_ = std::make_shared<oslog::CaptureSink>();
  oslog::ScopedSink scoped_;
  size_t marks_ = 0;
};

// The next update, waiting for it (a hang becomes a failure).
inline Update nextUpdate(SlidingWindowAsrManager::Updates& updates) {
  std::optional<Update> update;
  support::waitUntil([&] { return (update = updates.tryReceive()).has_value(); });
  return update.value_or(Update{});
}

inline std::vector<Update> pendingUpdates(SlidingWindowAsrManager::Updates& updates) {
  std::vector<Update> all;
  while (auto update = updates.tryReceive()) all.push_back(std::move(*update));
  return all;
}

// One v3 folder for the whole suite, loaded once.
class LiveSpeechTest : public support::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    folders_ = new support::TempHome();
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = support::tokenSpeechVocabularyJson();
    ParakeetModelBuilder::write(modelFolder(), options);
    models_ = new AsrModels(AsrModels::load(modelFolder()));
  }
  static void TearDownTestSuite() {
    delete models_;
    delete folders_;
  }
  static std::filesystem::path modelFolder() {
    return folders_->root() / "models" / "parakeet-tdt-0.6b-v3";
  }

  static support::TempHome* folders_;
  static AsrModels* models_;
};

inline support::TempHome* LiveSpeechTest::folders_ = nullptr;
inline AsrModels* LiveSpeechTest::models_ = nullptr;

}  // namespace aurelo::live_test
