#include "stenor/dictation/live_partial_transcriber.h"

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <thread>

#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_manager.h"
#include "foundation/text_trimming.h"

namespace stenor {
namespace {

// A copy of `buffer`, or none when it holds no float samples.
std::optional<audio::PCMBuffer> copyOf(const audio::PCMBuffer& buffer) {
  auto copy = audio::PCMBuffer::make(buffer.format(), buffer.frameLength());
  if (!copy) return std::nullopt;
  copy->setFrameLength(buffer.frameLength());
  const size_t perPlane = static_cast<size_t>(buffer.frameLength()) * buffer.stride();
  for (uint32_t plane = 0; plane < buffer.planeCount(); ++plane) {
    const float* from = buffer.floatChannelData(plane);
    float* to = copy->floatChannelData(plane);
    if (!from || !to) return std::nullopt;
    std::copy(from, from + perPlane, to);
  }
  return copy;
}

}  // namespace

aurelo::SlidingWindowAsrConfig LivePartialTranscriber::liveConfig() {
  return {.chunkSeconds = 1.2,
          .hypothesisChunkSeconds = 1.2,
          .leftContextSeconds = 3.0,
          .rightContextSeconds = 0.6,
          .minContextForConfirmation = 10.0,
          .confirmationThreshold = 0.8,
          .tdtConfig = std::nullopt};
}

std::shared_ptr<LivePartialTranscriber> LivePartialTranscriber::create(std::shared_ptr<PreparedSpeechModel> prepared,
                                                                       LiveRecognizerFactory factory) {
  std::shared_ptr<LivePartialTranscriber> transcriber(new LivePartialTranscriber());
  std::thread(&LivePartialTranscriber::recognize, std::weak_ptr(transcriber), transcriber->input_,
              std::move(prepared), std::move(factory))
      .detach();
  return transcriber;
}

LivePartialTranscriber::~LivePartialTranscriber() { input_->close(); }

void LivePartialTranscriber::append(const audio::PCMBuffer& buffer) {
  if (auto copy = copyOf(buffer)) input_->send(std::move(*copy));
}

void LivePartialTranscriber::finishInput() { input_->close(); }

std::string LivePartialTranscriber::partialText() const {
  std::lock_guard lock(lock_);
  return join(pieces_);
}

std::string LivePartialTranscriber::join(const std::vector<std::string>& pieces) {
  std::string joined;
  for (const auto& piece : pieces) {
    const std::string trimmed = foundation::trimmingWhitespaceAndNewlines(piece);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += trimmed;
  }
  return joined;
}

void LivePartialTranscriber::collect(const std::string& text) {
  std::lock_guard lock(lock_);
  pieces_.push_back(text);
}

// The recognition job. It owns the recogniser and the update collector and
// reaches the transcriber only weakly, so it never keeps it alive.
void LivePartialTranscriber::recognize(std::weak_ptr<LivePartialTranscriber> self,
                                       std::shared_ptr<dispatch::Channel<audio::PCMBuffer>> input,
                                       std::shared_ptr<PreparedSpeechModel> prepared, LiveRecognizerFactory factory) {
  std::unique_ptr<LiveRecognizer> recognizer;
  try {
    recognizer = factory ? factory(liveConfig()) : nullptr;
    if (!recognizer || !prepared) return;
    recognizer->loadModels(prepared->models.get());
    recognizer->startStreaming(aurelo::AudioSource::microphone);
  } catch (...) {
    // Live text is a courtesy: without it the dictation records and is
    // recognised at stop all the same.
    return;
  }
  std::jthread collector([updates = recognizer->transcriptionUpdates(), self](std::stop_token stop) {
    if (!updates) return;
    try {
      while (auto update = updates->receive(stop)) {
        if (stop.stop_requested()) return;
        if (auto transcriber = self.lock()) transcriber->collect(update->text);
      }
    } catch (...) {
      // A failed update stream ends the collection, nothing more.
    }
  });
  try {
    while (auto buffer = input->receive()) recognizer->streamAudio(std::move(*buffer));
  } catch (...) {
    // A failing recogniser ends live text; the recording goes on.
  }
  collector.request_stop();
  try {
    recognizer->cancel();
  } catch (...) {
    // Stopping a failed recogniser has nothing left to report.
  }
}

}  // namespace stenor

namespace stenor {
namespace {

// The engine's recogniser behind the transcriber's view of it.
class EngineLiveRecognizer final : public LiveRecognizer {
 public:
  explicit EngineLiveRecognizer(const aurelo::SlidingWindowAsrConfig& config) : manager_(config) {}
  void loadModels(aurelo::AsrModels models) override { manager_.loadModels(std::move(models)); }
  void startStreaming(aurelo::AudioSource source) override { manager_.startStreaming(source); }
  void streamAudio(audio::PCMBuffer buffer) override { manager_.streamAudio(std::move(buffer)); }
  std::shared_ptr<Updates> transcriptionUpdates() override { return manager_.transcriptionUpdates(); }
  void cancel() override { manager_.cancel(); }

 private:
  aurelo::SlidingWindowAsrManager manager_;
};

}  // namespace

LiveRecognizerFactory defaultLiveRecognizerFactory() {
  return [](const aurelo::SlidingWindowAsrConfig& config) -> std::unique_ptr<LiveRecognizer> {
    return std::make_unique<EngineLiveRecognizer>(config);
  };
}

}  // namespace stenor
