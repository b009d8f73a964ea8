#include "stenor/dictation/live_audio_capture.h"

#include <sys/stat.h>

#include <cmath>
#include <future>

#include <gtest/gtest.h>

#include "audio/audio_file.h"
#include "foundation/json.h"
#include "stenor/dictation/scripted_capture_backend.h"
#include "stenor/foundation/spike_error.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {

class LiveAudioCaptureTestPeer {
 public:
  // Returns once everything queued on the capture's queue so far has run.
  static void sync(LiveAudioCapture& capture) {
    capture.queue_->sync([] {});
  }
  // Once the configuration check's timer has fired: waits for it to post
  // its check, then for the check to run.
  static void settleConfigurationCheck(LiveAudioCapture& capture) {
    capture.queue_->sync([&] { capture.configurationCheck_.reset(); });
    sync(capture);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Peer = LiveAudioCaptureTestPeer;
using support::waitUntil;

const AudioInputDeviceRecord kUsb{1, "usb-mic-1", "USB Mic"};
const AudioInputDeviceRecord kHeadset{2, "headset-2", "Headset"};
const AudioInputDeviceRecord kBuiltIn{3, "alsa_input.internal", "Built-in Audio", true};

audio::AudioFormat interleaved(double rate, uint32_t channels) {
  return {rate, channels, audio::CommonFormat::float32, true};
}

// A 440 Hz tone of `frames` frames in `format`, starting at frame `offset`.
audio::PCMBuffer tone(const audio::AudioFormat& format, uint32_t frames, float amplitude = 0.5f, uint64_t offset = 0) {
  auto buffer = audio::PCMBuffer::make(format, frames);
  float* samples = buffer->floatChannelData(0);
  for (uint32_t i = 0; i < frames; ++i) {
    const float x = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * (offset + i) / format.sampleRate));
    for (uint32_t c = 0; c < format.channelCount; ++c) samples[static_cast<size_t>(i) * format.channelCount + c] = x;
  }
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

int64_t framesOnDisk(const fs::path& wav) {
  audio::AudioFile file(wav);
  EXPECT_EQ(file.processingFormat().sampleRate, 16000);
  EXPECT_EQ(file.processingFormat().channelCount, 1u);
  return file.length();
}

std::string statusMessage(const fs::path& statusDir) {
  const auto event = foundation::parseJSON(support::readText(statusDir / "current.json"));
  EXPECT_EQ(*event.member("stage")->asString(), "capture-stalled");
  return *event.member("message")->asString();
}

class LiveAudioCaptureTest : public support::TempHomeTest {
 protected:
  LiveAudioCaptureTest() { clock.setBlockingSleeps(true); }
  // Every test lets its hung calls return. A capture's queue may hold it a
  // moment after a call returned, so its last reference is dropped here,
  // after the queue is done with it: its watchdog ends before the backend
  // and the clock it uses.
  ~LiveAudioCaptureTest() override {
    for (const auto& capture : made_) Peer::sync(*capture);
    made_.clear();
  }

  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path wav() const { return tempHome.root() / "live" / "session.wav"; }

  std::shared_ptr<LiveAudioCapture> make(const std::string& runtime = "aurelo") {
    made_.push_back(LiveAudioCapture::create(wav(), "model", runtime, std::nullopt, statusDir(),
                                             {.backend = &mics, .clock = &clock}));
    return made_.back();
  }

  // Drops the test's reference once the queue is done with the capture, so
  // that it goes now, on this thread.
  void release(std::shared_ptr<LiveAudioCapture>& capture) {
    Peer::sync(*capture);
    std::erase(made_, capture);
    capture.reset();
  }

  // One watchdog period: the timer fires and the route check it posts runs.
  void tick(LiveAudioCapture& capture) {
    SCOPED_TRACE("tick " + std::to_string(++ticks_));
    waitUntil([&] { return clock.waiters() == 1; });  // the watchdog sleeps
    const int reads = mics.inputReads();
    clock.advance(LiveAudioCapture::kWatchdogInterval);
    waitUntil([&] {
      Peer::sync(capture);
      return mics.inputReads() > reads;
    });
    Peer::sync(capture);
  }

  // Delivers `count` buffers of `frames` frames, continuing the tone.
  void deliver(int count, uint32_t frames, const audio::AudioFormat& format) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(mics.deliver(tone(format, frames, 0.5f, delivered_)));
      delivered_ += frames;
    }
  }

  dispatch::FakeClock clock;
  ScriptedCaptureBackend mics;
  uint64_t delivered_ = 0;
  int ticks_ = 0;
  std::vector<std::shared_ptr<LiveAudioCapture>> made_;
};

TEST_F(LiveAudioCaptureTest, RecordsAValidWavAtEveryMomentAndAcrossAFormatChange) {
  mics.setDevices({kUsb}, 1);
  mics.setFormat(1, interleaved(48000, 2));
  auto capture = make();
  capture->start();
  EXPECT_TRUE(capture->liveRunning());
  EXPECT_EQ(capture->activeInputId(), "usb-mic-1");
  deliver(50, 1024, interleaved(48000, 2));
  // A reader looking now finds a complete file holding what was written.
  EXPECT_GT(capture->frameCount(), 16000);
  EXPECT_EQ(framesOnDisk(wav()), capture->frameCount());
  EXPECT_GT(capture->normalizedLevel(), 0);
  EXPECT_GT(capture->meterBands().back(), 0.0f);

  // The device switches to 44.1 kHz mono: the engine restarts on it after
  // the change settles, and the file keeps its one format.
  mics.setFormat(1, interleaved(44100, 1));
  mics.notifyConfigurationChange();
  Peer::sync(*capture);
  waitUntil([&] { return clock.waiters() == 2; });
  clock.advance(LiveAudioCapture::kConfigurationSettle);
  waitUntil([&] { return clock.waiters() == 1; });
  Peer::settleConfigurationCheck(*capture);
  EXPECT_EQ(mics.enginesStarted(), 2);
  delivered_ = 0;
  deliver(44, 1000, interleaved(44100, 1));

  capture->stop();
  EXPECT_FALSE(capture->liveRunning());
  EXPECT_EQ(capture->normalizedLevel(), 0);
  EXPECT_EQ(capture->meterBands(), RuntimeCapture::silentMeterBands());
  // Both parts, the old converter's tail included.
  const double expected = (51200.0 / 48000 + 44000.0 / 44100) * 16000;
  EXPECT_NEAR(static_cast<double>(framesOnDisk(wav())), expected, 4);
  EXPECT_EQ(framesOnDisk(wav()), capture->frameCount());
  capture->stop();  // a second stop finds nothing more to do
  EXPECT_EQ(framesOnDisk(wav()), capture->frameCount());
}

// A recording is the user's alone, like the transcripts and the store: the
// file is 0600 and its folder 0700, also a folder an earlier run left open.
TEST_F(LiveAudioCaptureTest, TheRecordingAndItsFolderAreTheOwnersOnly) {
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  for (const bool folderExists : {false, true}) {
    SCOPED_TRACE(folderExists ? "an existing folder" : "a new folder");
    fs::remove_all(wav().parent_path());
    if (folderExists) {
      fs::create_directories(wav().parent_path());
      ::chmod(wav().parent_path().c_str(), 0755);
    }
    mics.setDevices({kUsb}, 1);
    auto capture = make();
    capture->start();
    deliver(4, 1024, interleaved(48000, 1));
    capture->stop();
    EXPECT_EQ(mode(wav()), 0600u);
    EXPECT_EQ(mode(wav().parent_path()), 0700u);
    release(capture);
  }
}

TEST_F(LiveAudioCaptureTest, ReleasedWithoutStopTheFileIsStillFinished) {
  mics.setDevices({kUsb}, 1);
  auto capture = make();
  capture->start();
  deliver(30, 1024, interleaved(48000, 1));
  release(capture);
  // The converter's tail was drained too, not only the header kept valid.
  EXPECT_NEAR(static_cast<double>(framesOnDisk(wav())), 30 * 1024 / 3.0, 2);
  EXPECT_EQ(mics.runningDevice(), std::nullopt);
}

TEST_F(LiveAudioCaptureTest, RefusesUnsupportedRuntimesAndMissingMicrophones) {
  for (const std::string runtime : {"aurelo", "AURELO", "whisper.cpp", "Llama.CPP", "openai-compatible:groq"}) {
    SCOPED_TRACE(runtime);
    EXPECT_NO_THROW(make(runtime));
  }
  for (const std::string runtime : {"whisper", "sonobench", ""}) {
    SCOPED_TRACE(runtime);
    try {
      make(runtime);
      ADD_FAILURE();
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.text(), "Selected runtime " + runtime + " is not supported for desktop dictation");
    }
  }
  support::writeText(tempHome.root() / "plain", "");
  EXPECT_THROW(LiveAudioCapture::create(tempHome.root() / "plain" / "x.wav", "m", "aurelo", std::nullopt,
                                        std::nullopt, {.backend = &mics, .clock = &clock}),
               foundation::PlatformError);

  struct Row {
    std::string name;
    std::vector<AudioInputDeviceRecord> devices;
    bool lidClosed;
    std::string message;
  };
  mics.failActivation(kHeadset.audioObjectId, 5);
  const std::vector<Row> rows = {
      {"no microphone", {}, false, "No microphone is available. Connect one to begin dictation."},
      {"lid closed on the only built-in", {kBuiltIn}, true,
       "No usable microphone is available. Open the laptop lid or connect a microphone."},
      {"the device cannot be selected", {kHeadset}, false, "Microphone could not be activated (PulseAudio error 5)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mics.setDevices(row.devices, std::nullopt);
    mics.setLidClosed(row.lidClosed);
    auto capture = make();
    try {
      capture->start();
      ADD_FAILURE();
    } catch (const SpikeError& e) {
      EXPECT_EQ(e.text(), row.message);
    }
    EXPECT_FALSE(capture->liveRunning());
    EXPECT_FALSE(capture->activeInputId());
  }

  // Starting a started capture does nothing.
  mics.setDevices({kUsb}, 1);
  mics.setLidClosed(false);
  auto capture = make();
  capture->start();
  capture->start();
  EXPECT_EQ(mics.enginesStarted(), 1);
}

TEST_F(LiveAudioCaptureTest, AStartThatDoesNotAnswerIsAbandonedAndUndoneWhenItReturns) {
  mics.setDevices({kUsb}, 1);
  mics.setHanging(true);
  auto capture = make();
  auto started = std::async(std::launch::async, [&] { capture->start(); });
  waitUntil([&] { return mics.openCallsWaiting() == 1 && clock.waiters() == 1; });
  EXPECT_TRUE(CaptureStall::oldestOutstanding());
  clock.advance(LiveAudioCapture::kStartTimeout - 1ms);
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_THROW(started.get(), CaptureStartupStalled);
  EXPECT_EQ(statusMessage(statusDir()),
            "Microphone startup didn't return within 6 s; abandoned it and kept Vantle running.");
  // The microphone is stuck until the call returns; then its late start is undone.
  EXPECT_TRUE(CaptureStall::oldestOutstanding());
  mics.setHanging(false);
  waitUntil([] { return !CaptureStall::oldestOutstanding(); });
  Peer::sync(*capture);
  EXPECT_EQ(mics.runningDevice(), std::nullopt);
  EXPECT_FALSE(capture->liveRunning());
}

TEST_F(LiveAudioCaptureTest, AStopThatDoesNotAnswerStillClosesTheRecording) {
  mics.setDevices({kUsb}, 1);
  auto capture = make();
  capture->start();
  deliver(20, 1024, interleaved(48000, 1));
  // The device vanishes and reopening it hangs the queue.
  mics.failRunningEngine();
  mics.setHanging(true);
  waitUntil([&] { return clock.waiters() >= 1; });
  clock.advance(LiveAudioCapture::kWatchdogInterval);
  waitUntil([&] { return mics.openCallsWaiting() == 1; });

  auto stopped = std::async(std::launch::async, [&] { capture->stop(); });
  waitUntil([&] { return clock.waiters() == 2; });  // the watchdog and the stop's wait
  clock.advance(LiveAudioCapture::kStopTimeout);
  stopped.get();
  EXPECT_EQ(statusMessage(statusDir()),
            "Microphone shutdown didn't return within 3 s; closed the recording and kept Vantle running.");
  EXPECT_FALSE(capture->liveRunning());
  EXPECT_NEAR(static_cast<double>(framesOnDisk(wav())), 20 * 1024 / 3.0, 2);
  // The stuck call returns at last; the stop queued behind it ends what it started.
  mics.setHanging(false);
  Peer::sync(*capture);
  EXPECT_EQ(mics.runningDevice(), std::nullopt);
  EXPECT_FALSE(CaptureStall::oldestOutstanding());
}

TEST_F(LiveAudioCaptureTest, AnUnpluggedMicrophoneMovesToTheNextOrGivesUpAfterFiveSeconds) {
  mics.setDevices({kHeadset, kUsb}, 1);
  microphone::saveAudioInputPreference("headset-2", statusDir());
  auto capture = make();
  capture->start();
  EXPECT_EQ(mics.runningDevice(), 2u);
  deliver(10, 1024, interleaved(48000, 1));

  // The headset goes: at the next check the default microphone takes over.
  mics.setDevices({kUsb}, 1);
  mics.failRunningEngine();
  tick(*capture);
  EXPECT_EQ(mics.runningDevice(), 1u);
  EXPECT_EQ(capture->activeInputId(), "usb-mic-1");
  EXPECT_EQ(capture->lastActiveInputName(), "USB Mic");
  tick(*capture);
  deliver(10, 1024, interleaved(48000, 1));
  tick(*capture);  // audio flows again since the restart: recovered

  // Then every microphone goes: five seconds after the loss was first seen
  // the recording ends, keeping what it holds.
  mics.setDevices({}, std::nullopt);
  mics.failRunningEngine();
  for (int i = 0; i < 10; ++i) {
    tick(*capture);
    EXPECT_FALSE(capture->failure()) << "gave up early, at tick " << i;
    EXPECT_FALSE(capture->activeInputId());
  }
  tick(*capture);
  EXPECT_EQ(capture->failure(),
            "Microphone disconnected or stopped responding. Recording stopped; audio already recorded remains in "
            "history. Connect a microphone and start again.");
  EXPECT_FALSE(capture->liveRunning());
  EXPECT_EQ(capture->lastActiveInputName(), "USB Mic");
  EXPECT_NEAR(static_cast<double>(framesOnDisk(wav())), 20 * 1024 / 3.0, 2);
  EXPECT_EQ(framesOnDisk(wav()), capture->frameCount());
}

TEST_F(LiveAudioCaptureTest, AMicrophoneThatFallsSilentForTwoSecondsIsRestarted) {
  mics.setDevices({kUsb}, 1);
  auto capture = make();
  capture->start();
  for (int i = 0; i < 4; ++i) {
    deliver(1, 1024, interleaved(48000, 1));
    tick(*capture);  // audio keeps coming: healthy
  }
  EXPECT_EQ(mics.enginesStarted(), 1);
  for (int i = 0; i < 3; ++i) tick(*capture);  // up to two seconds without a buffer: still healthy
  EXPECT_EQ(mics.enginesStarted(), 1);
  tick(*capture);
  EXPECT_EQ(mics.enginesStarted(), 2);
  deliver(1, 1024, interleaved(48000, 1));
  EXPECT_FALSE(capture->failure());
}

TEST_F(LiveAudioCaptureTest, AMicrophoneThatStaysSilentEndsTheRecordingFiveSecondsAfterItWasFirstSeen) {
  mics.setDevices({kUsb}, 1);
  auto capture = make();
  capture->start();
  deliver(10, 1024, interleaved(48000, 1));  // at 0 s, then nothing more
  // Unhealthy first at 2.5 s; every restart gets two seconds to deliver and
  // does not; at 7.5 s, five seconds after the problem was first seen, the
  // recording ends.
  for (int i = 1; i < 15; ++i) {
    tick(*capture);
    ASSERT_FALSE(capture->failure()) << "gave up at " << i * 0.5 << " s";
  }
  EXPECT_EQ(mics.enginesStarted(), 3);
  tick(*capture);
  EXPECT_EQ(capture->failure(),
            "Microphone disconnected or stopped responding. Recording stopped; audio already recorded remains in "
            "history. Connect a microphone and start again.");
  EXPECT_FALSE(capture->liveRunning());
  EXPECT_EQ(mics.runningDevice(), std::nullopt);
  EXPECT_NEAR(static_cast<double>(framesOnDisk(wav())), 10 * 1024 / 3.0, 2);
}

TEST_F(LiveAudioCaptureTest, ANoticeFromATornDownEngineDoesNothing) {
  mics.setDevices({kHeadset, kUsb}, 1);
  auto capture = make();
  capture->start();
  // The default changes: the watchdog moves to the new default.
  mics.setDevices({kHeadset, kUsb}, 2);
  tick(*capture);
  EXPECT_EQ(mics.enginesStarted(), 2);
  deliver(1, 1024, interleaved(48000, 1));
  tick(*capture);
  // A notice of the first engine, arriving late, is ignored.
  mics.notifyConfigurationChange();  // the running engine: checked
  Peer::sync(*capture);
  waitUntil([&] { return clock.waiters() == 2; });
  clock.advance(LiveAudioCapture::kConfigurationSettle);
  waitUntil([&] { return clock.waiters() == 1; });
  Peer::settleConfigurationCheck(*capture);
  EXPECT_EQ(mics.enginesStarted(), 2);  // healthy: nothing restarted
}

}  // namespace
}  // namespace stenor
