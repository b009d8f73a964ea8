#pragma once
// The sound server's input devices, read through libpulse's introspection
// API in place of the platform's audio hardware properties:
//
//   PulseSourceList list = listPulseSources();        // sources and the default
//   PulseDeviceMonitor monitor([] { ... });           // source added/removed, default changed
//
// Every source is listed, monitors of output sinks included (they carry
// `monitorOfSink`); choosing among them is the caller's business.
// listPulseSources connects anew for each call and waits at most
// `timeout` for the answers. Both are safe from any thread.
// Errors: foundation::PlatformError (domain "PulseAudio", the server's words).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio {

struct PulseSourceInfo {
  uint32_t index = 0;                 // the server's object index, valid while the source exists
  std::string name;                   // persistent identifier ("alsa_input.usb-...")
  std::string description;            // the name people read
  std::optional<uint32_t> monitorOfSink;  // set for a sink's monitor, which records what is played
  std::string formFactor;             // "device.form_factor" ("internal", "headset", ...), may be empty
  std::optional<std::string> activePort;  // e.g. "analog-input-internal-mic"

  friend bool operator==(const PulseSourceInfo&, const PulseSourceInfo&) = default;
};

struct PulseSourceList {
  std::vector<PulseSourceInfo> sources;  // in the server's order
  std::optional<std::string> defaultSourceName;
};

// `server` absent: the default server (PULSE_SERVER, then the user's own).
PulseSourceList listPulseSources(const std::optional<std::string>& server = std::nullopt,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Calls `onChange` on its own thread whenever a source appears or goes away
// or the server's default source changes. Listens from construction until
// destruction; once the destructor returns, `onChange` is never called again.
// Throws PlatformError when the server cannot be reached. When the server
// goes away later, the monitor falls silent and connected() says so.
class PulseDeviceMonitor {
 public:
  explicit PulseDeviceMonitor(std::function<void()> onChange,
                              const std::optional<std::string>& server = std::nullopt);
  ~PulseDeviceMonitor();
  PulseDeviceMonitor(const PulseDeviceMonitor&) = delete;
  PulseDeviceMonitor& operator=(const PulseDeviceMonitor&) = delete;

  // True while the server is still there.
  bool connected() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace audio
