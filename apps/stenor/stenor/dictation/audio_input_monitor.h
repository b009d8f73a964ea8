#pragma once
// AudioInputMonitor tells the main thread when the microphone choice may
// have changed: a source of the sound server came or went, or the server's
// default source changed. `onChange` runs on the main queue, posted from the
// sound server's thread.
//
// Listens from construction until destruction. Without a reachable sound
// server at construction it stays silent (the choice then already reports
// that no microphone is available). Display changes are not watched here.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/serial_queue.h"

namespace audio {
class PulseDeviceMonitor;
}

namespace stenor {

class AudioInputMonitor {
 public:
  // `mainQueue` must outlive the monitor. `server` absent: the session's server.
  AudioInputMonitor(std::function<void()> onChange, dispatch::MainQueue& mainQueue,
                    const std::optional<std::string>& server = std::nullopt);
  ~AudioInputMonitor();
  AudioInputMonitor(const AudioInputMonitor&) = delete;
  AudioInputMonitor& operator=(const AudioInputMonitor&) = delete;

  bool isListening() const { return listener_ != nullptr; }

 private:
  std::unique_ptr<audio::PulseDeviceMonitor> listener_;
};

}  // namespace stenor
