#pragma once
// LiveAudioCapture records the microphone for one dictation or meeting into a
// WAV file (16-bit, mono, 16 kHz; valid on disk at every moment), keeps the
// level meter the bar shows, hands every buffer to the live partial
// transcriber when one is attached, and watches the audio route: when the
// microphone disappears, changes or stops delivering audio it restarts on the
// microphone now chosen (audio_input_devices.h), and after 5 seconds without
// recovery it stops the recording and leaves a failure message for its owner.
//
//   auto capture = LiveAudioCapture::create(wav, modelId, runtimeId, artifact, statusDir);
//   capture->start();          // at most 6 s; throws CaptureStartupStalled on a hung microphone
//   ... capture->normalizedLevel(), capture->failure() ...
//   capture->stop();           // at most 3 s; the file is complete afterwards
//
// Microphone calls can hang, so every engine operation runs on the capture's
// own serial queue and start()/stop() wait for it only so long; a call that
// does not return in time is abandoned and stays in the process-wide
// CaptureStall record until it does. The route watchdog runs on that queue
// every 500 ms (and 150 ms after the engine reports a configuration change).
//
// Threads: create(), start(), stop() and the readers are for the owner's
// thread (the main thread); the readers take the state lock and may be
// called from any thread. The engine's tap thread converts, writes, meters
// and feeds the partial transcriber under the same lock. The capture is
// shared (create() gives a shared_ptr); its queue, timers and tap hold it
// weakly or not at all, so the owner decides its life. Releasing it without
// stop() still finishes the file.
//
// Errors: SpikeError (socketFailed with the texts below, recorderCreationFailed),
// CaptureStartupStalled (runtime_capture.h), the file system's PlatformError,
// the sound system's errors.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/serial_queue.h"
#include "dispatch/thread_annotations.h"
#include "dispatch/timer.h"
#include "stenor/dictation/audio_input_devices.h"
#include "stenor/dictation/capture_audio_writer.h"
#include "stenor/dictation/capture_engine.h"
#include "stenor/dictation/capture_stall.h"
#include "stenor/dictation/dictation_meter.h"
#include "stenor/dictation/live_partial_transcriber.h"
#include "stenor/dictation/runtime_capture.h"

namespace stenor {

// Where a capture gets its microphone and its time; defaults are the process's own.
struct LiveAudioCaptureServices {
  CaptureBackend* backend = nullptr;  // systemCaptureBackend() when null; must outlive the capture
  dispatch::Clock* clock = nullptr;   // uptime, the watchdog and the bounded waits; system clock when null
};

class LiveAudioCapture final : public RuntimeCapture, public std::enable_shared_from_this<LiveAudioCapture> {
 public:
  static constexpr size_t kMeterBandCount = 9;

  static constexpr auto kStartTimeout = std::chrono::seconds(6);
  static constexpr auto kStopTimeout = std::chrono::seconds(3);
  static constexpr auto kWatchdogInterval = std::chrono::milliseconds(500);
  static constexpr auto kConfigurationSettle = std::chrono::milliseconds(150);
  static constexpr auto kSilenceLimit = std::chrono::seconds(2);
  static constexpr auto kRecoveryLimit = std::chrono::seconds(5);

  // Accepts the runtimes "aurelo", "whisper.cpp", "llama.cpp" and
  // "openai-compatible:..." (any letter case), else throws
  // SpikeError::socketFailed("Selected runtime <id> is not supported for
  // desktop dictation"). Creates the output's folder and the file (the file
  // system's errors). `modelId` and `artifactPath` are not used by the capture.
  static std::shared_ptr<LiveAudioCapture> create(const std::filesystem::path& output, const std::string& modelId,
                                                  const std::string& runtimeId,
                                                  const std::optional<std::string>& artifactPath,
                                                  const std::optional<std::filesystem::path>& statusDir,
                                                  const LiveAudioCaptureServices& services = {});
  // What the agent's runtime state makes its captures with.
  static CaptureFactory factory(const LiveAudioCaptureServices& services = {});

  ~LiveAudioCapture() override;
  LiveAudioCapture(const LiveAudioCapture&) = delete;
  LiveAudioCapture& operator=(const LiveAudioCapture&) = delete;

  // Starts recording on the chosen microphone; does nothing when started.
  // Throws SpikeError::socketFailed with the device choice's reason when no
  // microphone is usable, the engine's errors, and CaptureStartupStalled
  // (after a "capture-stalled" status event) when the queue does not answer
  // within 6 s.
  void start() override;
  // Stops and closes the file; never throws. Waits at most 3 s for the queue,
  // then closes the file itself.
  void stop() override;

  // Attaches the live partial text; a LivePartialTranscriber gets every
  // buffer from now on (any other source is only read).
  void setPartials(std::shared_ptr<PartialTextSource> partials) override;

  // The published state, each read under the state lock.
  std::int64_t normalizedLevel() const override;                  // 0 to 100
  std::vector<float> meterBands() const override;                 // the last nine levels, oldest first
  std::optional<std::string> failure() const override;            // what ended or damaged the recording
  bool liveRunning() const override;                              // audio is going into the file
  std::optional<std::string> activeInputId() const override;      // the running engine's microphone
  std::optional<std::string> lastActiveInputName() const override;  // kept across restarts
  std::shared_ptr<PartialTextSource> partials() const override;
  std::int64_t frameCount() const override;                       // 16 kHz frames written so far
  const std::filesystem::path& output() const { return output_; }

 private:
  friend class LiveAudioCaptureTestPeer;

  // The fields the tap thread and the readers share, behind one lock. The
  // tap holds this, not the capture, so no tap ever keeps the capture alive.
  struct Recording {
    mutable std::mutex stateLock;
    std::optional<CaptureAudioWriter> writer GUARDED_BY(stateLock);
    std::optional<std::string> activeInputId GUARDED_BY(stateLock);
    std::optional<std::string> lastActiveInputName GUARDED_BY(stateLock);
    std::shared_ptr<PartialTextSource> partials GUARDED_BY(stateLock);
    std::shared_ptr<LivePartialTranscriber> feed GUARDED_BY(stateLock);  // `partials` when it takes buffers
    bool liveRunning GUARDED_BY(stateLock) = false;
    dispatch::SteadyTime lastBuffer GUARDED_BY(stateLock){};
    std::optional<std::string> failure GUARDED_BY(stateLock);
    int normalizedLevel GUARDED_BY(stateLock) = 0;
    DictationMeter meter GUARDED_BY(stateLock);
    std::array<float, kMeterBandCount> meterBands GUARDED_BY(stateLock){};

    void tap(const audio::PCMBuffer& buffer, dispatch::SteadyTime now) EXCLUDES(stateLock);
    void updateLevel(const audio::PCMBuffer& buffer) REQUIRES(stateLock);
    void closeRecording() REQUIRES(stateLock);
  };

  LiveAudioCapture(std::filesystem::path output, std::optional<std::filesystem::path> statusDir,
                   const LiveAudioCaptureServices& services);

  // Runs `operation` on the queue and waits at most `timeout`; nothing when abandoned.
  // A late success of an abandoned call is undone with stopOnQueue when
  // `undoLateSuccess` is set.
  std::optional<BoundedCaptureCall::Outcome> bounded(dispatch::Duration timeout, void (LiveAudioCapture::*operation)(),
                                                     bool undoLateSuccess);
  void emitStalled(const std::string& message) const;

  // On the queue.
  void startOnQueue();
  void stopOnQueue();
  void startEngine(const AudioInputDeviceRecord& device);
  void tearDownEngine();
  void refreshRoute();
  void giveUp();
  void configurationChanged(std::uint64_t generation);

  const std::filesystem::path output_;
  const std::optional<std::filesystem::path> statusDir_;
  CaptureBackend& backend_;
  dispatch::Clock& clock_;
  const std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
  std::shared_ptr<dispatch::SerialQueue> queue_ = std::make_shared<dispatch::SerialQueue>();

  // Touched only on the queue (and by the destructor, when nothing else runs).
  std::unique_ptr<CaptureEngine> engine_;
  std::unique_ptr<dispatch::Timer> timer_;
  std::unique_ptr<dispatch::Timer> configurationCheck_;
  // Raised at every tear-down, so notices of an engine that is gone are ignored.
  std::atomic<std::uint64_t> generation_{0};
  std::optional<audio::AudioFormat> tapFormat_;
  bool running_ = false;
  std::optional<uint32_t> deviceId_;
  std::optional<dispatch::SteadyTime> recoveryStarted_;
  dispatch::SteadyTime lastStart_{};
};

}  // namespace stenor
