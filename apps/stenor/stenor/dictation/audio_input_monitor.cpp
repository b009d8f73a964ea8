/*
 * Funnels device events, screen changes and the outcome of a periodic connection check into one
 * callback on the main queue. The mutex guards the listener, which the timer's action may replace
 * while isListening reads it.
 */
#include "stenor/dictation/audio_input_monitor.h"

#include "audio/pulse_devices.h"
#include "foundation/error.h"
#include "foundation/paths.h"
#include "input/x11_screen_changes.h"

namespace stenor {

AudioInputMonitor::AudioInputMonitor(std::function<void()> onChange, dispatch::MainQueue& mainQueue,
                                     AudioInputMonitorOptions options)
    : onChange_(std::move(onChange)), mainQueue_(mainQueue), server_(std::move(options.server)) {
  // The result is dropped: finding the server during construction is not reported as a change.
  reconnect();
  const auto display = options.display ? options.display : foundation::paths::environment("DISPLAY");
  // An empty display string given in the options turns screen watching off without consulting the
  // environment.
  if (display && !display->empty()) {
    try {
      screens_ = std::make_unique<input::ScreenChangeWatcher>([this] { notify(); }, display);
    } catch (const foundation::Error&) {
      // No display to watch: the sound devices are still watched.
    }
  }
  timer_ = std::make_unique<dispatch::Timer>(options.clock ? *options.clock : dispatch::systemClock(),
                                             kReconnectInterval, [this] {
                                               if (reconnect()) notify();
                                             });
}

AudioInputMonitor::~AudioInputMonitor() {
  // The timer goes first because its action can create a new listener.
  timer_.reset();
  screens_.reset();
  std::lock_guard lock(mu_);
  listener_.reset();
}

bool AudioInputMonitor::isListening() const {
  std::lock_guard lock(mu_);
  return listener_ && listener_->connected();
}

bool AudioInputMonitor::reconnect() {
  std::lock_guard lock(mu_);
  bool changed = false;
  // A lost listener is replaced within the same call if possible, so a server that restarted
  // between two ticks makes this return true once, not twice.
  if (listener_ && !listener_->connected()) {
    // The server went away: its devices with it.
    listener_.reset();
    changed = true;
  }
  if (!listener_) {
    try {
      listener_ = std::make_unique<audio::PulseDeviceMonitor>([this] { notify(); }, server_);
      changed = true;
    } catch (const foundation::Error&) {
      // Not there (yet): looked for again at the next tick.
    }
  }
  return changed;
}

void AudioInputMonitor::notify() { mainQueue_.async(onChange_); }

}  // namespace stenor
