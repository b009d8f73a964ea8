#include "stenor/dictation/audio_input_monitor.h"

#include "audio/pulse_devices.h"
#include "foundation/error.h"

namespace stenor {

AudioInputMonitor::AudioInputMonitor(std::function<void()> onChange, dispatch::MainQueue& mainQueue,
                                     const std::optional<std::string>& server) {
  try {
    listener_ = std::make_unique<audio::PulseDeviceMonitor>(
        [onChange = std::move(onChange), &mainQueue] { mainQueue.async(onChange); }, server);
  } catch (const foundation::Error&) {
    // No sound server: nothing to watch.
  }
}

AudioInputMonitor::~AudioInputMonitor() = default;

}  // namespace stenor
