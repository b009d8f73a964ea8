#include "stenor/dictation/live_partial_transcriber.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "support/parakeet_model_builder.h"
#include "support/temp_home.h"
#include "support/token_speech.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;
using support::waitUntil;

// A live recogniser that answers every buffer with one update naming its
// frame count, and can be held inside streamAudio. Shared between the test
// and the job, which may still be finishing with it when the test ends.
struct ScriptedRecognizer : std::enable_shared_from_this<ScriptedRecognizer> {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<uint32_t> frames;     // of every buffer taken in
  std::vector<float> firstSamples;  // the first sample of each
  bool held = false;
  bool inside = false;  // a buffer is being processed
  bool loaded = false, started = false, cancelled = false;
  std::optional<aurelo::SlidingWindowAsrConfig> config;
  std::shared_ptr<LiveRecognizer::Updates> updates = std::make_shared<LiveRecognizer::Updates>();

  void hold(bool on) {
    {
      std::lock_guard lock(mu);
      held = on;
    }
    changed.notify_all();
  }

  LiveRecognizerFactory factory() {
    return [self = shared_from_this()](
               const aurelo::SlidingWindowAsrConfig& c) -> std::unique_ptr<LiveRecognizer> {
      std::lock_guard lock(self->mu);
      self->config = c;
      return std::make_unique<Handle>(self);
    };
  }

  struct Handle final : LiveRecognizer {
    explicit Handle(std::shared_ptr<ScriptedRecognizer> shared) : shared(shared), r(*shared) {}
    void loadModels(aurelo::AsrModels) override {
      std::lock_guard lock(r.mu);
      r.loaded = true;
    }
    void startStreaming(aurelo::AudioSource source) override {
      EXPECT_EQ(source, aurelo::AudioSource::microphone);
      std::lock_guard lock(r.mu);
      r.started = true;
    }
    void streamAudio(audio::PCMBuffer buffer) override {
      std::unique_lock lock(r.mu);
      r.inside = true;
      r.changed.notify_all();
      r.changed.wait(lock, [&] { return !r.held; });
      r.frames.push_back(buffer.frameLength());
      r.firstSamples.push_back(buffer.floatChannelData(0)[0]);
      r.inside = false;
      r.updates->send(
          {.text = " w" + std::to_string(buffer.frameLength()) + " ", .confidence = 0.5f});
    }
    std::shared_ptr<Updates> transcriptionUpdates() override { return r.updates; }
    void cancel() override {
      std::lock_guard lock(r.mu);
      r.cancelled = true;
      r.updates->close();
    }
    std::shared_ptr<ScriptedRecognizer> shared;
    ScriptedRecognizer& r;
  };
};

audio::PCMBuffer floats(uint32_t frames, float value) {
  auto buffer = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(48000), frames);
  std::fill(buffer->floatChannelData(0), buffer->floatChannelData(0) + frames, value);
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

class LivePartialTranscriberTest : public support::TempHomeTest {
 protected:
  std::shared_ptr<PreparedSpeechModel> prepared(bool loadable) {
    const fs::path folder = tempHome.root() / "Models" / "parakeet-v3";
    auto options = support::ParakeetModelBuilder::v3();
    options.vocabularyJson = R"(["a", "b"])";
    if (loadable) support::ParakeetModelBuilder::write(folder, options);
    return held(std::make_shared<PreparedSpeechModel>(folder.string(), DictationPreferences{}));
  }

  // The job lets go of its prepared model as its last step; a test waits for
  // that, so no job is still running when the process exits.
  std::shared_ptr<PreparedSpeechModel> held(std::shared_ptr<PreparedSpeechModel> prepared) {
    held_.push_back(prepared);
    return prepared;
  }
  void TearDown() override {
    for (const auto& prepared : held_) waitUntil([&] { return prepared.expired(); });
  }
  std::vector<std::weak_ptr<PreparedSpeechModel>> held_;

  // The job may outlive a test by a moment, and the prepared model it holds
  // must not outlive its repository: the process's own never goes.
  std::shared_ptr<ScriptedRecognizer> script_ = std::make_shared<ScriptedRecognizer>();
  ScriptedRecognizer& recognizer = *script_;
};

TEST(LivePartialTranscriberJoin, TrimsDropsEmptyPiecesAndJoinsWithSpaces) {
  EXPECT_EQ(LivePartialTranscriber::join({"hello", "   \n", "world  "}), "hello world");
  EXPECT_EQ(LivePartialTranscriber::join({}), "");
  EXPECT_EQ(LivePartialTranscriber::join({" ", "\t"}), "");
  EXPECT_EQ(LivePartialTranscriber::join({"\nclose ", " together"}), "close together");
}

TEST_F(LivePartialTranscriberTest, FeedsCopiesInOrderAndCollectsEveryUpdate) {
  auto partials = LivePartialTranscriber::create(prepared(true), recognizer.factory());
  EXPECT_EQ(partials->partialText(), "");
  audio::PCMBuffer buffer = floats(100, 0.25f);
  partials->append(buffer);
  // The capture reuses its buffer at once: the transcriber must have copied it.
  std::fill(buffer.floatChannelData(0), buffer.floatChannelData(0) + 100, -1.0f);
  partials->append(floats(200, 0.5f));
  // Integer samples cannot be fed and are dropped.
  auto integers = audio::PCMBuffer::make({48000, 1, audio::CommonFormat::int16, false}, 50);
  integers->setFrameLength(50);
  partials->append(*integers);
  partials->append(floats(300, 0.75f));
  waitUntil([&] { return partials->partialText() == "w100 w200 w300"; });
  partials->finishInput();
  waitUntil([&] {
    std::lock_guard lock(recognizer.mu);
    return recognizer.cancelled;
  });
  std::lock_guard lock(recognizer.mu);
  EXPECT_EQ(recognizer.frames, (std::vector<uint32_t>{100, 200, 300}));
  EXPECT_EQ(recognizer.firstSamples, (std::vector<float>{0.25f, 0.5f, 0.75f}));
  ASSERT_TRUE(recognizer.config);
  EXPECT_EQ(recognizer.config->chunkSeconds, 1.2);
  EXPECT_EQ(recognizer.config->leftContextSeconds, 3.0);
  EXPECT_EQ(recognizer.config->rightContextSeconds, 0.6);
  EXPECT_EQ(recognizer.config->minContextForConfirmation, 10.0);
  EXPECT_EQ(recognizer.config->confirmationThreshold, 0.8);
  EXPECT_FALSE(recognizer.config->tdtConfig);
}

TEST_F(LivePartialTranscriberTest, AModelThatFailsToLoadLeavesTheTextEmpty) {
  const auto failing = prepared(false);
  auto partials = LivePartialTranscriber::create(failing, recognizer.factory());
  for (int i = 0; i < 300; ++i)
    partials->append(floats(10, 0.1f));  // beyond the 256 kept: never blocks
  failing->models.wait();
  EXPECT_THROW(failing->models.get(), foundation::Error);
  partials->finishInput();
  EXPECT_EQ(partials->partialText(), "");
  std::lock_guard lock(recognizer.mu);
  EXPECT_FALSE(recognizer.started);
  EXPECT_TRUE(recognizer.frames.empty());
}

TEST_F(LivePartialTranscriberTest, FinishingWhileBusyEndsAfterThatBufferAndDropsLateUpdates) {
  recognizer.hold(true);
  auto partials = LivePartialTranscriber::create(prepared(true), recognizer.factory());
  partials->append(floats(100, 0.1f));
  waitUntil([&] {
    std::lock_guard lock(recognizer.mu);
    return recognizer.inside;
  });
  partials->append(floats(200, 0.1f));  // waits in the stream behind the busy one
  partials->finishInput();
  recognizer.hold(false);
  waitUntil([&] {
    std::lock_guard lock(recognizer.mu);
    return recognizer.cancelled;
  });
  {
    std::lock_guard lock(recognizer.mu);
    // What was already in the stream is still fed before the end.
    EXPECT_EQ(recognizer.frames, (std::vector<uint32_t>{100, 200}));
  }
  // An update arriving after the cancel is not collected.
  recognizer.updates->send({.text = "late"});
  const std::string text = partials->partialText();
  EXPECT_EQ(text.find("late"), std::string::npos);
}

// The engine's own live recogniser on a small Parakeet-shaped model whose
// token n reads "wn": the words spoken show up as the partial text.
TEST_F(LivePartialTranscriberTest, TheEnginesRecogniserWritesThePartialText) {
  const fs::path folder = tempHome.root() / "Models" / "token-speech";
  auto options = support::ParakeetModelBuilder::v3();
  options.vocabularyJson = support::tokenSpeechVocabularyJson();
  support::ParakeetModelBuilder::write(folder, options);
  auto partials = LivePartialTranscriber::create(
      held(std::make_shared<PreparedSpeechModel>(folder.string(), DictationPreferences{})));
  std::vector<std::pair<int, int>> segments;
  for (int n = 1; n <= 12; ++n) segments.insert(segments.end(), {{n, 2}, {0, 2}});
  const std::vector<float> speech = support::ParakeetModelBuilder::tokenWaveform(segments);
  for (size_t at = 0; at < speech.size(); at += 1600) {
    const auto count = static_cast<uint32_t>(std::min<size_t>(1600, speech.size() - at));
    auto buffer = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(16000), count);
    std::copy(speech.begin() + at, speech.begin() + at + count, buffer->floatChannelData(0));
    buffer->setFrameLength(count);
    partials->append(*buffer);
  }
  // The first window starts with the stream, on whole frames: its words are exact.
  waitUntil([&] { return partials->partialText().rfind("w1 w2 w3", 0) == 0; });
  partials->finishInput();
}

}  // namespace
}  // namespace stenor
