#pragma once
// PulseRecordStream records one source (input device) of a PulseAudio or
// PipeWire Pulse server through libpulse's threaded main loop: the capture
// layer of the system, in place of the platform's audio engine.
//
//   PulseRecordStream stream({.source = "alsa_input.usb-..."}, onChange);
//   stream.start(stream.sourceFormat(), [](const PCMBuffer& b) { ... });
//   ...
//   stream.stop();
//
// The constructor connects and looks the source up; start() opens a record
// stream on it in the format given (32-bit float, interleaved), pinned to
// that source: when the source goes away the stream fails instead of moving
// to another device, so the owner notices and chooses again. Buffers of
// about `framesPerBuffer` frames reach the tap on the library's own thread
// (the "tap thread"), one at a time, in order. `onChange` runs on that thread
// too, whenever the source changes (format, suspension, removal) or the
// stream stops or fails. Neither callback may call back into the stream.
//
// Every wait for the server is bounded by `timeout`. No call blocks on the
// tap thread's work for longer than one callback. After stop() (or the
// destructor) returns, neither callback runs again. Public operations may be
// called from any thread but the tap thread.
//
// Errors: foundation::PlatformError, domain "PulseAudio", the server's error
// code and words (PA_ERR_NOENTITY, 5, for a source that does not exist).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/format.h"
#include "audio/pcm_buffer.h"

namespace audio {

inline constexpr const char* kPulseErrorDomain = "PulseAudio";

struct PulseRecordOptions {
  std::optional<std::string> server;  // absent: the default server
  std::string source;                 // the source's name
  uint32_t framesPerBuffer = 1024;
  std::string applicationName = "Vantle";
  std::string streamName = "Microphone";
  std::chrono::milliseconds timeout{3000};
};

class PulseRecordStream {
 public:
  using Tap = std::function<void(const PCMBuffer&)>;

  PulseRecordStream(PulseRecordOptions options, std::function<void()> onChange);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // The server's index of the source, fixed at construction.
  uint32_t sourceIndex() const;
  // The source's own format as the server reports it now: its rate and
  // channel count, as interleaved 32-bit float. Invalid once the source is gone.
  AudioFormat sourceFormat() const;

  // Opens the record stream and waits until it runs. Throws when the format
  // is not interleaved float or the server refuses.
  void start(const AudioFormat& format, Tap tap);
  // True while the stream is connected and recording (a suspended source
  // still counts: it only delivers nothing).
  bool isRunning() const;
  // Disconnects; harmless when not started or already stopped.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace audio
