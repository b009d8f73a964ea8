// The live recogniser end to end on small Parakeet-shaped model folders:
// known speech fed in capture-sized buffers gives known window texts,
// confirmed and volatile text at every step and the whole text at the end.
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "aurelo/asr/asr_error.h"
#include "coreml/ml_model.h"
#include "support/live_speech_test_support.h"

namespace aurelo::live_test {
namespace {

// Where word n's timing starts: its first frame less one frame of emission delay.
double wordStart(int n) { return std::max(0, 4 * (n - 1) - 1) * 0.08; }

class SlidingWindowAsrManagerTest : public LiveSpeechTest {
 protected:
  // A started recogniser with the suite's models and its update channel.
  std::shared_ptr<SlidingWindowAsrManager::Updates> start(SlidingWindowAsrManager& live) {
    live.loadModels(*models_);
    live.startStreaming();
    return live.transcriptionUpdates();
  }
};

template <typename E, typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const E& error) {
    return error.description();
  }
  return "no failure";
}

TEST_F(SlidingWindowAsrManagerTest, KnownSpeechGivesTheExpectedTextAtEveryWindow) {
  const std::vector<float> speech = spokenWords(1, 50);  // 200 frames, 16 s
  SlidingWindowAsrManager live(frameWindows());
  auto updates = start(live);
  // Window k brings its own new words only; nothing is confirmed before 10 s
  // of audio (window 7 is the first decoded after 10.88 s), and the
  // unconfirmed windows all stay in the volatile text until a confident
  // window confirms them.
  struct Step {
    int window, first, last;
    bool confirmed;
    int confirmedLast, volatileFirst;
  } steps[] = {
      {0, 1, 6, false, 0, 1},    {1, 7, 10, false, 0, 1},    {2, 11, 14, false, 0, 1},
      {3, 15, 18, false, 0, 1},  {4, 19, 22, false, 0, 1},   {5, 23, 26, false, 0, 1},
      {6, 27, 30, false, 0, 1},  {7, 31, 34, true, 30, 31},  {8, 35, 38, true, 34, 35},
      {9, 39, 42, true, 38, 39}, {10, 43, 46, true, 42, 43}, {11, 47, 50, true, 46, 47},
  };
  size_t fed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.window);
    feed(live, speech, fed, windowRelease(step.window));
    fed = windowRelease(step.window);
    const Update update = nextUpdate(*updates);
    EXPECT_EQ(update.text, wordsText(step.first, step.last));
    EXPECT_EQ(update.isConfirmed, step.confirmed);
    EXPECT_FLOAT_EQ(update.confidence, ParakeetModelBuilder::kTokenProbability);
    EXPECT_EQ(update.tokenIds.size(), size_t(step.last - step.first + 1));
    EXPECT_EQ(live.confirmedTranscript(), wordsText(1, step.confirmedLast));
    EXPECT_EQ(live.volatileTranscript(), wordsText(step.volatileFirst, step.last));
    // Timings count from the start of the stream (one frame of emission delay).
    ASSERT_FALSE(update.tokenTimings.empty());
    EXPECT_DOUBLE_EQ(update.tokenTimings.front().startTime, wordStart(step.first));
    EXPECT_EQ(update.tokens().front(), " w" + std::to_string(step.first));
  }
  EXPECT_EQ(live.finish(), wordsText(1, 50));
  // The last 8 frames were already heard: the closing window adds nothing.
  const Update closing = nextUpdate(*updates);
  EXPECT_EQ(closing.text, "");
  EXPECT_FALSE(closing.isConfirmed);
  EXPECT_EQ(live.volatileTranscript(), wordsText(47, 50));
  EXPECT_TRUE(pendingUpdates(*updates).empty());
}

TEST_F(SlidingWindowAsrManagerTest, ConfirmationNeedsBothConfidenceAndContext) {
  const std::vector<float> speech =
      spokenWords(1, 26);  // windows 0 to 5 (3.2 s of context at window 1)
  struct Case {
    double threshold, minContext;
    int firstConfirmed;  // 6: none
  } cases[] = {
      {0.75, 0.0, 0},  // a confidence equal to the threshold confirms
      {0.75, 3.2, 1},  // so does exactly the minimum context
      {0.75, 3.21, 2},
      {0.8, 0.0, 6},  // 0.75 is below it: nothing ever confirms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minContext);
    SCOPED_TRACE(c.threshold);
    SlidingWindowAsrManager live(frameWindows(c.threshold, c.minContext));
    auto updates = start(live);
    feed(live, speech, 0, windowRelease(5));
    for (int k = 0; k <= 5; ++k)
      EXPECT_EQ(nextUpdate(*updates).isConfirmed, k >= c.firstConfirmed) << k;
    // However the windows were judged, no word is lost from the two texts.
    EXPECT_EQ(live.confirmedTranscript().empty()
                  ? live.volatileTranscript()
                  : live.confirmedTranscript() + " " + live.volatileTranscript(),
              wordsText(1, 26));
    EXPECT_EQ(live.finish(), wordsText(1, 26));
  }
}

TEST_F(SlidingWindowAsrManagerTest, DictationSettingsDecodeAfter1point8SecondsThenEvery1point2) {
  const std::vector<float> silence(90000, 0.0f);
  InputMarker marker;
  SlidingWindowAsrManager live(dictationWindows());
  auto updates = start(live);
  size_t fed = 0;
  for (size_t release : {28800, 48000, 67200, 86400}) {
    SCOPED_TRACE(release);
    feed(live, silence, fed, release - 1);
    marker.waitUntilTakenIn(live);
    EXPECT_TRUE(pendingUpdates(*updates).empty());
    feed(live, silence, release - 1, release);
    fed = release;
    const Update update = nextUpdate(*updates);
    EXPECT_EQ(update.text, "");
    EXPECT_FLOAT_EQ(update.confidence, 0.1f);
  }
  live.cancel();
}

// The second dictation window starts at the same sample as the first but
// reaches only 1.2 s further; audio between 1.8 s and 2.0 s is heard by it alone.
TEST_F(SlidingWindowAsrManagerTest, AudioAtTheSecondWindowsSeamIsHeard) {
  const std::vector<float> speech = ParakeetModelBuilder::tokenWaveform(
      {{0, 5}, {3, 2}, {0, 16}, {9, 2}, {0, 40}});  // w9 in frames 23-24
  SlidingWindowAsrManager live(dictationWindows());
  auto updates = start(live);
  feed(live, speech, 0, speech.size());
  EXPECT_EQ(live.finish(), "w3 w9");
  EXPECT_EQ(nextUpdate(*updates).text, "w3");
  EXPECT_EQ(nextUpdate(*updates).text, "w9");
}

TEST_F(SlidingWindowAsrManagerTest, ASecondStartIsRefusedWhileTheFirstReadsTheInput) {
  const std::vector<float> speech = spokenWords(1, 6);
  SlidingWindowAsrManager live(frameWindows());
  auto updates = start(live);
  EXPECT_EQ(failure<SlidingWindowAsrError>([&] { live.startStreaming(AudioSource::system); }),
            "A stream already exists for source: microphone");
  feed(live, speech, 0, windowRelease(0));
  EXPECT_EQ(nextUpdate(*updates).text, wordsText(1, 6));  // one reader took every buffer
  // A cancelled stream is waited for; the next one finds the input ended.
  live.cancel();
  EXPECT_NO_THROW(live.startStreaming(AudioSource::system));
  EXPECT_EQ(live.source(), AudioSource::system);
  EXPECT_EQ(live.finish(), wordsText(1, 6));
}

TEST_F(SlidingWindowAsrManagerTest, ANewUpdateChannelIsNeverSilencedByAnOldOne) {
  const std::vector<float> speech = spokenWords(1, 14);
  SlidingWindowAsrManager live(frameWindows());
  auto first = start(live);
  auto second = live.transcriptionUpdates();
  EXPECT_EQ(first->receive(), std::nullopt);  // replaced: its reader sees the end at once
  first.reset();                              // and lets go of it
  feed(live, speech, 0, windowRelease(0));
  EXPECT_EQ(nextUpdate(*second).text, wordsText(1, 6));

  // A reader that lets go of the current channel ends only its own.
  second.reset();
  feed(live, speech, windowRelease(0), windowRelease(1));
  InputMarker marker;
  marker.waitUntilTakenIn(live);
  auto third = live.transcriptionUpdates();
  feed(live, speech, windowRelease(1), windowRelease(2));
  EXPECT_EQ(nextUpdate(*third).text, wordsText(11, 14));

  // finish() leaves the channel open; cancel() ends it after what was sent.
  EXPECT_EQ(live.finish(), wordsText(1, 14));
  EXPECT_EQ(nextUpdate(*third).text, "");  // the closing window
  EXPECT_FALSE(third->closed());
  live.cancel();
  EXPECT_EQ(third->receive(), std::nullopt);
}

TEST_F(SlidingWindowAsrManagerTest, FinishAfterOneSecondDecodesOneClosingWindow) {
  const std::vector<float> speech =
      ParakeetModelBuilder::tokenWaveform({{0, 2}, {4, 2}, {0, 9}});  // 0.96 s
  dispatch::FakeClock clock;
  SlidingWindowAsrManager live(dictationWindows(), clock);
  auto updates = start(live);
  feed(live, speech, 0, speech.size());
  EXPECT_EQ(live.finish(), "w4");
  const Update update = nextUpdate(*updates);
  EXPECT_EQ(update.text, "w4");
  EXPECT_EQ(update.timestamp, clock.wallNow());  // stamped by the recogniser's clock
  EXPECT_TRUE(pendingUpdates(*updates).empty());
}

TEST_F(SlidingWindowAsrManagerTest, BuffersBeforeTheStartAreKeptAndAfterTheEndDropped) {
  const std::vector<float> speech = spokenWords(1, 6);
  SlidingWindowAsrManager live(frameWindows());
  feed(live, speech, 0, speech.size());  // before models and start
  auto updates = start(live);
  EXPECT_EQ(live.finish(), wordsText(1, 6));
  feed(live, spokenWords(7, 12), 0, windowRelease(0));
  EXPECT_EQ(live.finish(), wordsText(1, 6));
}

TEST_F(SlidingWindowAsrManagerTest, CapturedFormatsAreConvertedToTheModelRate) {
  const std::vector<float> speech = spokenWords(1, 10);
  // The same speech at 48 kHz in interleaved stereo, 0.1 s a buffer.
  const audio::AudioFormat stereo{.sampleRate = 48000, .channelCount = 2, .interleaved = true};
  SlidingWindowAsrManager live(frameWindows());
  auto updates = start(live);
  for (size_t at = 0; at < speech.size(); at += kCaptureBuffer) {
    const size_t n = std::min(kCaptureBuffer, speech.size() - at);
    auto buffer = audio::PCMBuffer::make(stereo, uint32_t(3 * n));
    buffer->setFrameLength(uint32_t(3 * n));
    float* out = buffer->floatChannelData(0);
    for (size_t i = 0; i < 3 * n; ++i) out[2 * i] = out[2 * i + 1] = speech[at + i / 3];
    live.streamAudio(std::move(*buffer));
  }
  EXPECT_EQ(live.finish(), wordsText(1, 10));
}

// A buffer holding samples that are not numbers is dropped whole before it
// reaches the window, as one that cannot be converted is: the text is the
// one the stream would have given without them.
TEST_F(SlidingWindowAsrManagerTest, BuffersThatAreNotNumbersAreDroppedAndTheStreamGoesOn) {
  const std::vector<float> speech = spokenWords(1, 10);
  const size_t half = speech.size() / 2 / kCaptureBuffer * kCaptureBuffer;
  SlidingWindowAsrManager live(frameWindows());
  auto updates = start(live);
  feed(live, speech, 0, half);
  std::vector<float> oneNaN(speech.begin() + long(half), speech.begin() + long(half + kCaptureBuffer));
  oneNaN[5] = NAN;
  live.streamAudio(monoBuffer(oneNaN.data(), oneNaN.size()));
  const std::vector<float> second(16000, NAN);
  feed(live, second, 0, second.size());
  live.streamAudio(unconvertibleBuffer());
  feed(live, speech, half, speech.size());
  EXPECT_EQ(live.finish(), wordsText(1, 10));
}

TEST_F(SlidingWindowAsrManagerTest, ResetStartsTheStreamOverWithoutStoppingIt) {
  SlidingWindowAsrManager live(frameWindows());
  auto updates = start(live);
  InputMarker marker;
  feed(live, spokenWords(1, 6), 0, windowRelease(0));
  marker.waitUntilTakenIn(live);  // the window is decoded and the schedule moved on
  EXPECT_EQ(nextUpdate(*updates).text, wordsText(1, 6));
  live.reset();
  EXPECT_EQ(live.volatileTranscript(), "");
  const std::vector<float> later = spokenWords(101, 106);
  feed(live, later, 0, windowRelease(0));  // a whole first window again
  EXPECT_EQ(nextUpdate(*updates).text, wordsText(101, 106));
  EXPECT_EQ(live.finish(), wordsText(101, 106));
}

TEST_F(SlidingWindowAsrManagerTest, StartNeedsAValidConfigurationThenModels) {
  SlidingWindowAsrConfig tooLong = frameWindows();
  tooLong.chunkSeconds = 14.0;
  SlidingWindowAsrManager invalid(tooLong);
  EXPECT_EQ(failure<SlidingWindowAsrError>([&] { invalid.startStreaming(); }).substr(0, 22),
            "Invalid configuration:");
  invalid.loadModels(*models_);
  EXPECT_THROW(invalid.startStreaming(), SlidingWindowAsrError);

  SlidingWindowAsrManager live(frameWindows());
  EXPECT_EQ(failure<ASRError>([&] { live.startStreaming(); }),
            ASRError::notInitialized().description());
  live.loadModels(*models_);
  live.cleanup();  // releases the models again
  EXPECT_EQ(failure<ASRError>([&] { live.startStreaming(); }),
            ASRError::notInitialized().description());
}

TEST_F(SlidingWindowAsrManagerTest, LoadsTheCachedModelsFromAFolder) {
  SlidingWindowAsrManager live(frameWindows());
  LocalModelStore local;
  live.loadModels(modelFolder(), {}, &local);
  live.startStreaming();
  feed(live, spokenWords(1, 6), 0, windowRelease(0));
  EXPECT_EQ(live.finish(), wordsText(1, 6));
}

// An encoder that fails the calls whose numbers it is given and otherwise
// runs the real one.
class FailingEncoder : public coreml::MLModelImplementation {
 public:
  FailingEncoder(std::shared_ptr<coreml::MLModel> real, std::set<int> failing)
      : real_(std::move(real)), failing_(std::move(failing)) {}
  const coreml::MLModelDescription& description() const override {
    return real_->modelDescription();
  }
  std::shared_ptr<coreml::MLFeatureProvider> predict(
      const coreml::MLFeatureProvider& input,
      const coreml::MLPredictionOptions& options) const override {
    if (failing_.count(++calls_))
      throw std::runtime_error("encoder fault " + std::to_string(calls_.load()));
    return real_->prediction(input, options);
  }

 private:
  std::shared_ptr<coreml::MLModel> real_;
  std::set<int> failing_;
  mutable std::atomic<int> calls_{0};
};

AsrModels withFailingEncoder(const AsrModels& models, std::set<int> failing) {
  AsrModels copy = models;
  copy.encoder = std::make_shared<coreml::MLModel>(
      "Encoder", coreml::MLModelConfiguration{},
      std::make_shared<FailingEncoder>(models.encoder, std::move(failing)));
  return copy;
}

TEST_F(SlidingWindowAsrManagerTest, FailedWindowsAreSkippedAndTheRestStillGiveEveryWord) {
  InputMarker log;
  const std::vector<float> speech = spokenWords(1, 26);
  SlidingWindowAsrManager live(frameWindows());
  live.loadModels(withFailingEncoder(*models_, {2, 3}));  // windows 1 and 2
  live.startStreaming();
  auto updates = live.transcriptionUpdates();
  feed(live, speech, 0, speech.size());
  // Window 3 starts from a fresh decoder state over its whole 56 frames; the
  // words it shares with window 0 are removed at the seam.
  EXPECT_EQ(live.finish(), wordsText(1, 26));
  EXPECT_EQ(pendingUpdates(*updates).size(), 7u - 2u);
  EXPECT_TRUE(log.logged(
      "Model processing error (window failure #2): Model processing failed: encoder fault 3"));
  EXPECT_TRUE(log.logged("Successfully reset decoder state during error recovery"));
  EXPECT_TRUE(
      log.logged("2 window(s) failed during streaming; transcript may be missing segments"));
}

TEST_F(SlidingWindowAsrManagerTest, FinishFailsWhenEveryWindowFailed) {
  SlidingWindowAsrManager live(frameWindows());
  live.loadModels(withFailingEncoder(*models_, {1, 2}));  // the one window and the closing one
  live.startStreaming();
  auto updates = live.transcriptionUpdates();
  const std::vector<float> speech = spokenWords(1, 6);
  feed(live, speech, 0, speech.size());
  EXPECT_EQ(failure<SlidingWindowAsrError>([&] { live.finish(); }),
            "Model processing failed: encoder fault 2");
  EXPECT_TRUE(pendingUpdates(*updates).empty());
}

}  // namespace
}  // namespace aurelo::live_test
