// The live recognition session: one bundle loaded once from the models
// folder and shared, one recogniser and one streaming engine per source,
// creation serialised per source, and clean-up.
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "support/live_speech_test_support.h"

namespace aurelo::live_test {
namespace {

// The cache on disk, counting its requests; the first one can be held
// until released, and made to fail.
class CountingStore : public AsrModelStore {
 public:
  // Counts every request, including one that then fails. wait() gives up mu_ while the first
  // request is held, so the test thread can still call requests(), waitUntilHeld() and release().
  Models loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                        const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                        const std::optional<std::string>& variant,
                        const ProgressHandler& progressHandler) override {
    std::unique_lock lock(mu_);
    const int call = ++requests_;
    if (call == 1 && holdFirst_) {
      // The flag is set before the notification, so a test that starts waiting only afterwards
      // still sees that the request has arrived.
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holdFirst_; });
      if (failFirst_) throw AsrModelsError::loadingFailed("first request fails");
    }
    // The real load runs without the lock, so the counter stays readable and other requests can
    // enter meanwhile.
    lock.unlock();
    return local_.loadModelsOnce(repo, modelNames, directory, computeUnits, variant,
                                 progressHandler);
  }
  bool offlineMode() const override { return true; }
  std::string fetchFile(const net::URL& url, const std::string& description, int maxAttempts,
                        double minBackoff) override {
    return local_.fetchFile(url, description, maxAttempts, minBackoff);
  }

  // Has to be called before the store's first request, because the hold applies to call number 1
  // alone. With thenFail the held request throws once it is released; later requests go straight
  // to the local store.
  void holdFirstRequest(bool thenFail) {
    std::lock_guard lock(mu_);
    holdFirst_ = true;
    failFirst_ = thenFail;
  }
  // Returns at once if the first request is already held, and held_ is never cleared again.
  void waitUntilHeld() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    holdFirst_ = false;
    changed_.notify_all();
  }
  int requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  LocalModelStore local_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool holdFirst_ = false, failFirst_ = false, held_ = false;
};

// A streaming engine that only counts what is asked of it.
class ScriptedEngine : public StreamingAsrManager {
 public:
  ScriptedEngine(bool failingLoad, bool failingReset)
      : failingLoad_(failingLoad), failingReset_(failingReset) {}
  std::string displayName() const override { return "Scripted"; }
  void loadModels() override {
    // Counted before the possible throw, so a refused load still shows as an attempt; reset() does
    // the same.
    ++loads;
    if (failingLoad_) throw std::runtime_error("no engine models");
  }
  void appendAudio(const audio::PCMBuffer&) override {}
  void processBufferedAudio() override {}
  std::string finish() override { return ""; }
  void reset() override {
    ++resets;
    if (failingReset_) throw std::runtime_error("reset refused");
  }
  void cleanup() override {}
  void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
  std::string getPartialTranscript() override { return ""; }

  std::atomic<int> loads{0}, resets{0};

 private:
  bool failingLoad_, failingReset_;
};

// A factory for scripted engines that remembers what it made. `made` shares ownership, so an
// engine's counters can still be read after the session has let go of it.
struct ScriptedVariant {
  bool failing = false;
  std::vector<std::shared_ptr<ScriptedEngine>> made;
  std::vector<bool> configured;  // whether createManager was given a configuration

  StreamingEngineVariant variant(std::string name) {
    // The lambda captures this, so the ScriptedVariant has to outlive the variant it returns.
    // `failing` is read when an engine is made, not when variant() is called.
    return {.displayName = std::move(name), .createManager = [this](const auto& configuration) {
              configured.push_back(configuration.has_value());
              made.push_back(std::make_shared<ScriptedEngine>(failing, false));
              return made.back();
            }};
  }
};

class SlidingWindowAsrSessionTest : public LiveSpeechTest {
 protected:
  // The fixture's session already exists here but loads nothing until it is asked, so writing the
  // folder now is early enough. The version has to be v3, the one the session requests.
  void SetUp() override {
    // The session loads from the engine's default models folder.
    auto options = ParakeetModelBuilder::v3();
    options.vocabularyJson = support::tokenSpeechVocabularyJson();
    ParakeetModelBuilder::write(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), options);
  }

  // The session's requests for one bundle.
  int requestsPerLoad() {
    CountingStore once;
    SlidingWindowAsrSession counting(&once);
    counting.loadModels();
    return once.requests();
  }

  // Compares whole messages, so the session's log texts have to match the expected ones exactly.
  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const auto& entry : log.entries()) n += entry.message == message;
    return n;
  }

  // The order matters: the log is in place before the session's constructor writes to it, and the
  // store is built before the session and destroyed after it, as the session keeps a plain pointer
  // to it.
  InputMarker log;
  CountingStore store;
  SlidingWindowAsrSession session{&store};
};

TEST_F(SlidingWindowAsrSessionTest, OneRecogniserPerSourceAllOnOneBundle) {
  const int perLoad = requestsPerLoad();
  auto microphone = session.createStream(AudioSource::microphone, frameWindows());
  EXPECT_EQ(store.requests(), perLoad);
  auto system = session.createStream(AudioSource::system, frameWindows());
  // The different window settings are ignored here, because the microphone already has a
  // recogniser and the held one is returned as it is.
  EXPECT_EQ(session.createStream(AudioSource::microphone, dictationWindows()), microphone);
  EXPECT_EQ(count("Stream already exists for source: microphone. Returning existing stream."), 1u);
  EXPECT_NE(system, microphone);
  EXPECT_EQ(store.requests(), perLoad);  // downloaded and loaded once
  EXPECT_EQ(session.activeStreams().size(), 2u);
  EXPECT_EQ(system->source(), AudioSource::system);

  // Each recogniser is started and hears only its own audio.
  feed(*microphone, spokenWords(1, 6), 0, windowRelease(0));
  // The two sources get separate word ranges, 1 to 6 and 101 to 106, so audio that reached the
  // wrong recogniser would show in the text.
  feed(*system, spokenWords(101, 106), 0, windowRelease(0));
  EXPECT_EQ(microphone->finish(), wordsText(1, 6));
  EXPECT_EQ(system->finish(), wordsText(101, 106));
}

// The bad configuration is rejected only after the bundle has loaded, which is why the request
// count is above zero although no stream is kept. The second creation then leaves that count
// unchanged.
TEST_F(SlidingWindowAsrSessionTest, AFailedCreationKeepsNothingButTheModels) {
  SlidingWindowAsrConfig tooLong = frameWindows();
  tooLong.leftContextSeconds = 14.0;
  EXPECT_THROW(session.createStream(AudioSource::microphone, tooLong), SlidingWindowAsrError);
  EXPECT_TRUE(session.activeStreams().empty());
  const int loaded = store.requests();
  EXPECT_GT(loaded, 0);
  session.createStream(AudioSource::microphone, frameWindows());
  EXPECT_EQ(store.requests(), loaded);
  session.loadModels();
  EXPECT_TRUE(log.logged("Models already loaded, skipping initialization"));
}

TEST_F(SlidingWindowAsrSessionTest, OverlappingRequestsForOneSourceShareOneRecogniser) {
  const int perLoad = requestsPerLoad();
  store.holdFirstRequest(false);
  std::shared_ptr<SlidingWindowAsrManager> first, second;
  std::thread a([&] { first = session.createStream(AudioSource::microphone, frameWindows()); });
  // The second thread starts only when the first is held inside the store. By then the first
  // creation is registered as pending, so the second caller is certain to find it.
  store.waitUntilHeld();
  std::thread b([&] { second = session.createStream(AudioSource::microphone, frameWindows()); });
  // Releasing earlier could let the first creation finish before the second caller looks, which
  // would then test the held map and not the wait.
  support::waitUntil(
      [&] { return log.logged("Waiting for the stream being created for source: microphone"); });
  store.release();
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(session.activeStreams().size(), 1u);
  EXPECT_EQ(store.requests(), perLoad);
  EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
  // The shared recogniser is the one running: nothing is left waiting on its input.
  feed(*first, spokenWords(1, 6), 0, windowRelease(0));
  EXPECT_EQ(first->finish(), wordsText(1, 6));
}

// The first request fails after its release, so thread a gets the error as creator. Thread b
// receives the same error from the shared future, swallows it, loops and becomes the creator
// itself. Its requests are numbered 2 and up, so they are neither held nor failed.
TEST_F(SlidingWindowAsrSessionTest, AWaitingRequestTriesAgainWhenTheFirstFails) {
  store.holdFirstRequest(true);
  std::shared_ptr<SlidingWindowAsrManager> second;
  std::thread a([&] {
    EXPECT_THROW(session.createStream(AudioSource::system, frameWindows()), AsrModelsError);
  });
  store.waitUntilHeld();
  std::thread b([&] { second = session.createStream(AudioSource::system, frameWindows()); });
  support::waitUntil(
      [&] { return log.logged("Waiting for the stream being created for source: system"); });
  store.release();
  a.join();
  b.join();
  // Checked after both joins, since `second` is written by thread b.
  ASSERT_TRUE(second);
  EXPECT_EQ(session.getStream(AudioSource::system), second);
}

TEST_F(SlidingWindowAsrSessionTest, RemovedRecognisersRunOnAndCleanUpStopsTheRest) {
  auto removed = session.createStream(AudioSource::microphone, frameWindows());
  auto kept = session.createStream(AudioSource::system, frameWindows());
  // The channel is taken before the clean-up so that its end can be observed afterwards.
  auto keptUpdates = kept->transcriptionUpdates();
  session.removeStream(AudioSource::microphone);
  // The second removal finds nothing to erase and logs nothing, hence the single message expected
  // below.
  session.removeStream(AudioSource::microphone);
  EXPECT_EQ(count("Removed stream for source: microphone"), 1u);
  EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);

  ScriptedVariant working;
  // The system source now has both a recogniser and an engine, which live in separate maps and do
  // not displace each other.
  session.createEngine(working.variant("Scripted A"), AudioSource::system);

  const int loaded = store.requests();
  session.cleanup();
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  EXPECT_EQ(keptUpdates->receive(), std::nullopt);  // cancelled: its updates end
  EXPECT_EQ(working.made.front()->resets, 1);
  EXPECT_TRUE(log.logged("Reset engine for source: system"));
  // The removed one was not the session's to stop.
  feed(*removed, spokenWords(1, 6), 0, windowRelease(0));
  EXPECT_EQ(removed->finish(), wordsText(1, 6));
  // The bundle went with the clean-up.
  session.createStream(AudioSource::microphone, frameWindows());
  // One load before the clean-up and one after it: if a bundle takes n requests, the counter goes
  // from n to 2n.
  EXPECT_EQ(store.requests(), 2 * loaded);
}

TEST_F(SlidingWindowAsrSessionTest, EnginesArePerSourceAndLoadedBeforeTheyAreKept) {
  ScriptedVariant first, second, failing;
  failing.failing = true;
  // loadModels() throws before the engine is stored, so the source stays empty and the next
  // createEngine call for it makes a new engine.
  EXPECT_THROW(session.createEngine(failing.variant("Broken"), AudioSource::microphone),
               std::runtime_error);
  EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);

  auto engine = session.createEngine(first.variant("Scripted A"), AudioSource::microphone);
  EXPECT_TRUE(log.logged("Creating Scripted A engine for source: microphone"));
  // The session passes no configuration to the factory, so the one recorded call holds false.
  EXPECT_EQ(first.configured, std::vector<bool>{false});
  EXPECT_EQ(first.made.front()->loads, 1);
  EXPECT_EQ(session.createEngine(second.variant("Scripted B"), AudioSource::microphone), engine);
  // The second factory was never run, as the source's engine was found before any creation began.
  EXPECT_TRUE(second.made.empty());
  EXPECT_TRUE(
      log.logged("Engine already exists for source: microphone. Returning existing engine."));
  EXPECT_EQ(store.requests(), 0);  // engines bring their own models

  // A source can have a recogniser and an engine; a failing reset is no failure of the clean-up.
  session.createStream(AudioSource::microphone, frameWindows());
  // This engine loads normally but throws from reset(). The test keeps its own pointer so that the
  // counter can be read once the session has forgotten the engine.
  auto broken = std::make_shared<ScriptedEngine>(false, true);
  // Taken out first so that the clean-up meets only the stubborn engine; the removed one must end
  // with no resets.
  session.removeEngine(AudioSource::microphone);
  EXPECT_TRUE(log.logged("Removed engine for source: microphone"));
  session.createEngine(
      {.displayName = "Stubborn", .createManager = [&](const auto&) { return broken; }},
      AudioSource::system);
  EXPECT_NO_THROW(session.cleanup());
  EXPECT_EQ(broken->resets, 1);
  EXPECT_EQ(first.made.front()->resets, 0);  // removed before the clean-up
}

// Two sessions use the same source and the same store one after the other. Different word ranges,
// 1 to 6 and then 101 to 110, show which stream a text came from.
TEST_F(SlidingWindowAsrSessionTest, ASessionAfterAnotherHearsOnlyItsOwnAudio) {
  auto earlier = session.createStream(AudioSource::microphone, frameWindows());
  auto earlierUpdates = earlier->transcriptionUpdates();
  feed(*earlier, spokenWords(1, 6), 0, windowRelease(0));
  EXPECT_EQ(nextUpdate(*earlierUpdates).text, wordsText(1, 6));
  // Cancelling the earlier recogniser also ends its update channel, and the receive loop at the
  // end of the test relies on that to stop.
  session.cleanup();

  SlidingWindowAsrSession next(&store);
  auto later = next.createStream(AudioSource::microphone, frameWindows());
  auto laterUpdates = later->transcriptionUpdates();
  // Feeds exactly two windows: the first brings six words, 101 to 106, and the second only its
  // four new ones, 107 to 110.
  feed(*later, spokenWords(101, 110), 0, windowRelease(1));
  EXPECT_EQ(nextUpdate(*laterUpdates).text, wordsText(101, 106));
  EXPECT_EQ(nextUpdate(*laterUpdates).text, wordsText(107, 110));
  EXPECT_EQ(later->finish(), wordsText(101, 110));
  // The earlier stream ended with the earlier session: what it may still have
  // sent (a window decoded before the clean-up) is of its own audio, nothing
  // of the later one.
  while (auto update = earlierUpdates->receive())
    EXPECT_NE(wordsText(1, 6).find(update->text), std::string::npos) << update->text;
}

}  // namespace
}  // namespace aurelo::live_test
