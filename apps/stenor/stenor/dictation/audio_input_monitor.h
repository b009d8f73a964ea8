#pragma once
// AudioInputMonitor tells the main thread when the microphone choice may
// have changed: a source of the sound server came or went, the server's
// default source changed, the sound server itself appeared or went away, or
// the screens changed (a laptop lid closing switches its panel off, and the
// built-in microphone becomes unusable). `onChange` runs on the main queue.
//
// Listens from construction until destruction. A sound server that is not
// there yet (or goes away) is looked for again every two seconds, and
// finding it, or losing it, is a change too. Screens are watched through
// XRandR when an X display can be opened; otherwise only sound devices are.
// Thread-safe; `mainQueue` and the clock must outlive the monitor.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/clock.h"
#include "dispatch/serial_queue.h"
#include "dispatch/thread_annotations.h"
#include "dispatch/timer.h"

namespace audio {
class PulseDeviceMonitor;
}
namespace input {
class ScreenChangeWatcher;
}

namespace stenor {

struct AudioInputMonitorOptions {
  std::optional<std::string> server;   // the session's sound server when absent
  std::optional<std::string> display;  // $DISPLAY when absent
  dispatch::Clock* clock = nullptr;    // times the search for the server; system clock when null
};

class AudioInputMonitor {
 public:
  static constexpr auto kReconnectInterval = std::chrono::seconds(2);

  AudioInputMonitor(std::function<void()> onChange, dispatch::MainQueue& mainQueue,
                    AudioInputMonitorOptions options = {});
  ~AudioInputMonitor();
  AudioInputMonitor(const AudioInputMonitor&) = delete;
  AudioInputMonitor& operator=(const AudioInputMonitor&) = delete;

  // Connected to the sound server now.
  bool isListening() const;
  bool isWatchingScreens() const { return screens_ != nullptr; }

 private:
  // Connects when not connected; true when that changed the connection.
  bool reconnect() EXCLUDES(mu_);
  void notify();

  const std::function<void()> onChange_;
  dispatch::MainQueue& mainQueue_;
  const std::optional<std::string> server_;
  mutable std::mutex mu_;
  std::unique_ptr<audio::PulseDeviceMonitor> listener_ GUARDED_BY(mu_);
  std::unique_ptr<input::ScreenChangeWatcher> screens_;
  std::unique_ptr<dispatch::Timer> timer_;  // last: stopped first
};

}  // namespace stenor
