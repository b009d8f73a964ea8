#pragma once
// ScriptedCaptureBackend: a capture backend for tests that plays the part of
// the sound system. The test decides which microphones exist, what format
// each reports, whether opening one fails or hangs, and delivers buffers to
// the running engine itself (the calling thread acts as the tap thread).
//
//   ScriptedCaptureBackend mics;
//   mics.setDevices({{1, "usb-mic", "USB Mic"}}, 1);
//   auto capture = LiveAudioCapture::create(wav, "m", "aurelo", {}, {}, {.backend = &mics, .clock = &clock});
//   capture->start();
//   mics.deliver(tone);
//
// Thread-safe. Header-only: used by the tests of the capture and of what
// drives it.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "stenor/dictation/capture_engine.h"

namespace stenor {

class ScriptedCaptureBackend final : public CaptureBackend {
 public:
  ScriptedCaptureBackend() : inputs_(*this) {}

  // The microphones the choice sees, and the default's device id.
  void setDevices(std::vector<AudioInputDeviceRecord> records, std::optional<uint32_t> defaultId) {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
    defaultId_ = defaultId;
  }
  void setLidClosed(bool closed) {
    std::lock_guard lock(mu_);
    lidClosed_ = closed;
  }
  // The format device `id` reports (interleaved float at 48 kHz mono unless set).
  void setFormat(uint32_t id, audio::AudioFormat format) {
    std::lock_guard lock(mu_);
    formats_[id] = format;
  }
  // Opening device `id` fails with this sound-system status.
  void failActivation(uint32_t id, int status) {
    std::lock_guard lock(mu_);
    activationFailures_[id] = status;
  }
  // While set, opening a device blocks (a microphone that does not answer).
  void setHanging(bool hanging) {
    {
      std::lock_guard lock(mu_);
      hanging_ = hanging;
    }
    changed_.notify_all();
  }
  // The running engine stops as if its device went away (no more audio, not running).
  void failRunningEngine() {
    std::lock_guard lock(mu_);
    if (running_) running_->failed = true;
  }
  // Calls the configuration-change notice of the running engine.
  void notifyConfigurationChange() {
    std::function<void()> notice;
    {
      std::lock_guard lock(mu_);
      if (running_) notice = running_->onChange;
    }
    if (notice) notice();
  }

  // Hands `buffer` to the running engine's tap; false when none runs.
  bool deliver(const audio::PCMBuffer& buffer) {
    std::lock_guard lock(mu_);
    if (!running_ || running_->failed || !running_->tap) return false;
    running_->tap(buffer);
    return true;
  }
  std::optional<uint32_t> runningDevice() const {
    std::lock_guard lock(mu_);
    if (!running_ || running_->failed) return std::nullopt;
    return running_->device;
  }
  int enginesStarted() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // How often the microphone list was read (once per start and per route check).
  int inputReads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int openCallsWaiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  std::unique_ptr<CaptureEngine> makeEngine(const AudioInputDeviceRecord& device,
                                            std::function<void()> onConfigurationChange) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.wait(lock, [this] { return !hanging_; });
    --waiting_;
    if (auto failure = activationFailures_.find(device.audioObjectId); failure != activationFailures_.end())
      throw MicrophoneActivationError(failure->second);
    return std::make_unique<Engine>(*this, device.audioObjectId, std::move(onConfigurationChange));
  }
  const AudioInputSource& inputs() override { return inputs_; }

 private:
  struct Engine final : CaptureEngine {
    Engine(ScriptedCaptureBackend& backend, uint32_t device, std::function<void()> onChange)
        : backend(backend), device(device), onChange(std::move(onChange)) {}
    ~Engine() override { stop(); }

    audio::AudioFormat inputFormat() override {
      std::lock_guard lock(backend.mu_);
      if (failed) return {};
      return backend.formatOf(device);
    }
    void start(const audio::AudioFormat&, Tap newTap) override {
      std::lock_guard lock(backend.mu_);
      tap = std::move(newTap);
      backend.running_ = this;
      ++backend.started_;
    }
    bool isRunning() override {
      std::lock_guard lock(backend.mu_);
      return backend.running_ == this && !failed;
    }
    void stop() override {
      std::lock_guard lock(backend.mu_);
      if (backend.running_ == this) backend.running_ = nullptr;
      tap = nullptr;
    }

    ScriptedCaptureBackend& backend;
    const uint32_t device;
    const std::function<void()> onChange;
    Tap tap;              // guarded by the backend's lock
    bool failed = false;  // guarded by the backend's lock
  };

  struct Inputs final : AudioInputSource {
    explicit Inputs(ScriptedCaptureBackend& backend) : backend(backend) {}
    AudioInputHardware read() const override {
      std::lock_guard lock(backend.mu_);
      ++backend.reads_;
      return {backend.records_, backend.defaultId_, backend.lidClosed_};
    }
    ScriptedCaptureBackend& backend;
  };

  audio::AudioFormat formatOf(uint32_t id) const {
    auto found = formats_.find(id);
    return found != formats_.end() ? found->second : audio::AudioFormat{48000, 1, audio::CommonFormat::float32, true};
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<AudioInputDeviceRecord> records_;
  std::optional<uint32_t> defaultId_;
  bool lidClosed_ = false;
  std::map<uint32_t, audio::AudioFormat> formats_;
  std::map<uint32_t, int> activationFailures_;
  bool hanging_ = false;
  int waiting_ = 0;
  int started_ = 0;
  mutable int reads_ = 0;
  Engine* running_ = nullptr;
  Inputs inputs_;
};

}  // namespace stenor
