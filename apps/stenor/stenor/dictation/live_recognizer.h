#pragma once
// What live partial text needs of the engine's sliding-window live
// recogniser: install a loaded model bundle, start a stream, feed it PCM
// buffers in order, read one update per processed window, and cancel without
// a final flush. The engine's recogniser stands behind LiveRecognizer; until
// it is part of this build, the default factory makes none and dictations
// show no live text (their final text never depended on it).
//
// A recogniser is used by one job at a time; transcriptionUpdates() may be
// read from another thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/pcm_buffer.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/parakeet/tdt_config.h"
#include "dispatch/channel.h"

namespace stenor {

struct SlidingWindowAsrConfig {
  double chunkSeconds = 0;
  double hypothesisChunkSeconds = 0;
  double leftContextSeconds = 0;
  double rightContextSeconds = 0;
  double minContextForConfirmation = 0;
  double confirmationThreshold = 0;
  std::optional<aurelo::TdtConfig> tdtConfig;  // absent: the engine's default decoder settings
};

// One processed window: `text` is that window's own text, not the running total.
struct SlidingWindowTranscriptionUpdate {
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
};

class LiveRecognizer {
 public:
  using Updates = dispatch::Channel<SlidingWindowTranscriptionUpdate>;
  virtual ~LiveRecognizer() = default;

  virtual void loadModels(const aurelo::AsrModels& models) = 0;  // throws when the bundle cannot be used
  virtual void startStreaming(const std::string& source) = 0;    // throws, e.g. when a stream exists
  virtual void streamAudio(const audio::PCMBuffer& buffer) = 0;   // returns once the buffer is taken in
  // The update stream, closed when the recogniser is cancelled.
  virtual std::shared_ptr<Updates> transcriptionUpdates() = 0;
  // Ends the input and the update stream; buffered audio is not flushed.
  virtual void cancel() = 0;
};

// Makes a recogniser with a configuration; may give none.
using LiveRecognizerFactory = std::function<std::unique_ptr<LiveRecognizer>(const SlidingWindowAsrConfig&)>;

// The engine's recogniser (none while the engine offers no live recogniser).
LiveRecognizerFactory defaultLiveRecognizerFactory();

}  // namespace stenor
