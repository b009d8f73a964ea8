#pragma once
// PulseCaptureBackend: microphone capture from a PulseAudio or PipeWire Pulse
// server. Each engine is one record stream (audio::PulseRecordStream) pinned
// to the chosen source, at the source's own rate and channel count; the
// microphones come from the same server (PulseAudioInputSource).
// Immutable; engines may be made from any thread.

#include <optional>
#include <string>

#include "stenor/dictation/capture_engine.h"

namespace stenor {

class PulseCaptureBackend final : public CaptureBackend {
 public:
  // `server` absent: the session's server.
  explicit PulseCaptureBackend(std::optional<std::string> server = std::nullopt, host::LidSwitch lid = {})
      : server_(server), inputs_(std::move(server), std::move(lid)) {}

  std::unique_ptr<CaptureEngine> makeEngine(const AudioInputDeviceRecord& device,
                                            std::function<void()> onConfigurationChange) override;
  const AudioInputSource& inputs() override { return inputs_; }

 private:
  std::optional<std::string> server_;
  PulseAudioInputSource inputs_;
};

}  // namespace stenor
