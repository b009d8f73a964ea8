#pragma once
// PulsePlayback plays interleaved 32-bit float frames into a sink of a
// PulseAudio (or PipeWire Pulse) server through the simple blocking API:
// what tests and tools use to feed a null sink whose monitor is recorded.
// One thread per object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio {

struct PulsePlaybackOptions {
  std::optional<std::string> server;  // absent: the default server
  std::optional<std::string> sink;    // absent: the default sink
  uint32_t sampleRate = 16000;
  uint32_t channels = 1;
  std::string applicationName = "Vantle";
  std::string streamName = "playback";
};

class PulsePlayback {
 public:
  // Connects; throws foundation::PlatformError (domain "PulseAudio") with
  // the server's words when it cannot.
  explicit PulsePlayback(const PulsePlaybackOptions& options);
  ~PulsePlayback();
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  // Queues interleaved frames; blocks while the server's buffer is full.
  void write(const std::vector<float>& interleaved);
  // Waits until everything written has been played.
  void drain();

 private:
  void* handle_ = nullptr;
};

}  // namespace audio
