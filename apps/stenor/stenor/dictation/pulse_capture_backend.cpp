/*
 * Adapts a Pulse record stream to the CaptureEngine interface: makeEngine() builds one stream for
 * the given device's id on the backend's server, and the engine passes its calls straight to that
 * stream. Each engine owns its stream, so the stream ends with it.
 */
#include "stenor/dictation/pulse_capture_backend.h"

#include "audio/pulse_capture.h"

namespace stenor {
namespace {

class PulseCaptureEngine final : public CaptureEngine {
 public:
  PulseCaptureEngine(audio::PulseRecordOptions options, std::function<void()> onChange)
      : stream_(std::move(options), std::move(onChange)) {}

  audio::AudioFormat inputFormat() override { return stream_.sourceFormat(); }
  void start(const audio::AudioFormat& format, Tap tap) override { stream_.start(format, std::move(tap)); }
  bool isRunning() override { return stream_.isRunning(); }
  void stop() override { stream_.stop(); }

 private:
  audio::PulseRecordStream stream_;
};

}  // namespace

std::unique_ptr<CaptureEngine> PulseCaptureBackend::makeEngine(const AudioInputDeviceRecord& device,
                                                               std::function<void()> onConfigurationChange) {
  try {
    return std::make_unique<PulseCaptureEngine>(audio::PulseRecordOptions{.server = server_, .source = device.id},
                                                std::move(onConfigurationChange));
  } catch (const foundation::PlatformError& e) {
    // Only errors of the Pulse domain become MicrophoneActivationError, with their code kept;
    // other platform errors go on unchanged. This covers building the engine, not a later start().
    if (e.domain() == audio::kPulseErrorDomain) throw MicrophoneActivationError(e.code());
    throw;
  }
}

CaptureBackend& systemCaptureBackend() {
  static PulseCaptureBackend backend;
  return backend;
}

}  // namespace stenor
