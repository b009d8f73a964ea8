#pragma once
// What the agent's runtime state asks of one microphone recording, and of
// the live partial text beside it. LiveAudioCapture is the agent's capture;
// tests script their own.
//
//   std::shared_ptr<RuntimeCapture> capture = makeCapture({.output = wav, ...});
//   capture->start();            // throws; CaptureStartupStalled after its time limit
//   ... capture->normalizedLevel(), capture->partials() ...
//   capture->stop();             // the recording file is complete when it returns
//
// start() and stop() are called on the main thread; the readers below may be
// called from any thread, each taking the capture's own state lock, since the
// capture's queue and audio thread write what they read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace stenor {

namespace fs = std::filesystem;

// The text recognised so far while a capture records (the live partial
// transcriber). Thread-safe.
class PartialTextSource {
 public:
  virtual ~PartialTextSource() = default;
  // The pieces received so far, joined; empty before the first.
  virtual std::string partialText() const = 0;
};

class RuntimeCapture {
 public:
  virtual ~RuntimeCapture() = default;

  // Starts recording into the output file; returns when audio flows.
  // Throws the capture's errors; CaptureStartupStalled when the microphone
  // did not answer in time (the stalled call is then the capture's to end).
  virtual void start() = 0;
  // Ends the recording and closes the file. Never throws.
  virtual void stop() = 0;

  // Why the recording ended early or lost audio (a vanished microphone, a
  // failed write), or none.
  virtual std::optional<std::string> failure() const = 0;
  // The level now, 0 to 100.
  virtual std::int64_t normalizedLevel() const = 0;
  // The last nine meter levels, oldest first.
  virtual std::vector<float> meterBands() const = 0;
  // The microphone the recording runs on, and the name of the last one it ran on.
  virtual std::optional<std::string> activeInputId() const = 0;
  virtual std::optional<std::string> lastActiveInputName() const = 0;
  // Audio is being written into the file.
  virtual bool liveRunning() const = 0;
  // Frames of 16 kHz audio written so far.
  virtual std::int64_t frameCount() const = 0;

  // The live partial text fed from this capture's buffers, or none.
  virtual std::shared_ptr<PartialTextSource> partials() const = 0;
  virtual void setPartials(std::shared_ptr<PartialTextSource> partials) = 0;

  // Nine zero levels: the meter of no capture.
  static const std::vector<float>& silentMeterBands();
};

// What a capture is made for. `modelId` and `artifactPath` name the selected
// speech model; the capture only checks `runtimeId` (runtimes it cannot feed
// are refused).
struct CaptureRequest {
  fs::path output;
  std::string modelId;
  std::string runtimeId;
  std::optional<std::string> artifactPath;
  std::optional<fs::path> statusDir;
};

// Makes a capture, not yet started; throws when the runtime is refused or
// the output cannot be opened.
using CaptureFactory = std::function<std::shared_ptr<RuntimeCapture>(const CaptureRequest& request)>;

// The microphone did not start within its time limit.
class CaptureStartupStalled : public foundation::Error {
 public:
  std::string description() const override { return "The microphone didn't respond."; }
  std::string domain() const override { return "Stenor.CaptureStartupStalled"; }
  int code() const override { return 1; }
};

}  // namespace stenor
