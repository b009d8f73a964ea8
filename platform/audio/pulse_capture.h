#pragma once
// PulseCapture: records 32-bit float frames from a PulseAudio (or PipeWire
// Pulse) source, and PulsePlayback plays them into a sink, through the
// simple blocking API. Each read hands back a PCMBuffer in the stream's
// format, ready for the live audio stream. One thread per object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/format.h"
#include "audio/pcm_buffer.h"

namespace audio {

struct PulseStreamOptions {
  std::optional<std::string> server;  // absent: the default server
  std::optional<std::string> device;  // absent: the default source or sink
  uint32_t sampleRate = 16000;
  uint32_t channels = 1;
  std::string applicationName = "Vantle";
  std::string streamName = "capture";
};

class PulseCapture {
 public:
  // Connects and starts recording; throws foundation::PlatformError with the
  // server's words when it cannot.
  explicit PulseCapture(const PulseStreamOptions& options);
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Interleaved float32 at the chosen rate and channel count.
  const AudioFormat& format() const { return format_; }

  // Blocks until `frames` frames are recorded.
  PCMBuffer read(uint32_t frames);

 private:
  void* handle_ = nullptr;
  AudioFormat format_;
};

class PulsePlayback {
 public:
  explicit PulsePlayback(const PulseStreamOptions& options);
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
