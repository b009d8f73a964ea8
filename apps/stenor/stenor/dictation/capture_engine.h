#pragma once
// What microphone capture asks of the platform's audio: a backend that opens
// an engine on one input device, and the engine that runs it. LiveAudioCapture
// (live_audio_capture.h) drives these from its own serial queue; the real
// backend is the session's sound server (PulseCaptureBackend), tests use a
// scripted one (scripted_capture_backend.h).
//
// An engine belongs to one device for its whole life: choosing another
// microphone means a new engine. Its tap runs on the engine's own thread;
// `onConfigurationChange` may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "audio/format.h"
#include "audio/pcm_buffer.h"
#include "foundation/error.h"
#include "stenor/dictation/audio_input_devices.h"

namespace stenor {

// The device could not be selected for recording; `status` is the sound
// system's own error code.
class MicrophoneActivationError : public foundation::Error {
 public:
  explicit MicrophoneActivationError(int status) : status_(status) {}
  int status() const { return status_; }
  std::string description() const override;
  std::string domain() const override { return "Stenor.MicrophoneActivation"; }
  int code() const override { return status_; }

 private:
  int status_;
};

class CaptureEngine {
 public:
  using Tap = std::function<void(const audio::PCMBuffer&)>;
  virtual ~CaptureEngine() = default;

  // The device's current format; a rate of 0 or no channels when it cannot
  // say (a device that is gone).
  virtual audio::AudioFormat inputFormat() = 0;
  // Starts delivering buffers of about 1024 frames in `format` to `tap`, on
  // the engine's thread. Throws the sound system's error.
  virtual void start(const audio::AudioFormat& format, Tap tap) = 0;
  virtual bool isRunning() = 0;
  // After it returns the tap is not running and is never called again.
  virtual void stop() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // An engine on `device`, not yet started. Throws MicrophoneActivationError
  // when the device cannot be selected, SpikeError::recorderCreationFailed
  // when no engine can be made at all.
  virtual std::unique_ptr<CaptureEngine> makeEngine(const AudioInputDeviceRecord& device,
                                                    std::function<void()> onConfigurationChange) = 0;
  // The microphones the choice is made from.
  virtual const AudioInputSource& inputs() = 0;
};

// The session's sound server (process-wide, stateless).
CaptureBackend& systemCaptureBackend();

}  // namespace stenor
