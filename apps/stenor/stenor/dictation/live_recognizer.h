#pragma once
// What live partial text needs of the engine's sliding-window live
// recogniser (aurelo::SlidingWindowAsrManager): install a loaded model
// bundle, start a stream, feed it PCM buffers in order, read one update per
// processed window, and cancel without a final flush. The default factory
// makes the engine's recogniser; tests pass scripted ones.
//
// A recogniser is used by one job at a time; its update channel may be read
// from another thread.

#include <functional>
#include <memory>

#include "audio/pcm_buffer.h"
#include "aurelo/asr/parakeet/asr_models.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_asr_config.h"
#include "aurelo/asr/parakeet/sliding_window/sliding_window_transcription_update.h"
#include "aurelo/audio/audio_sample_source.h"
#include "dispatch/channel.h"

namespace stenor {

class LiveRecognizer {
 public:
  using Updates = dispatch::Channel<aurelo::SlidingWindowTranscriptionUpdate>;
  virtual ~LiveRecognizer() = default;

  virtual void loadModels(aurelo::AsrModels models) = 0;         // throws when the bundle cannot be used
  virtual void startStreaming(aurelo::AudioSource source) = 0;   // throws, e.g. when a stream exists
  virtual void streamAudio(audio::PCMBuffer buffer) = 0;         // buffers are processed in the order given
  // The update stream, closed when the recogniser is cancelled.
  virtual std::shared_ptr<Updates> transcriptionUpdates() = 0;
  // Ends the input and the update stream; buffered audio is not flushed.
  virtual void cancel() = 0;
};

// Makes a recogniser with a configuration; may give none.
using LiveRecognizerFactory =
    std::function<std::unique_ptr<LiveRecognizer>(const aurelo::SlidingWindowAsrConfig& config)>;

// The engine's sliding-window recogniser.
LiveRecognizerFactory defaultLiveRecognizerFactory();

}  // namespace stenor
