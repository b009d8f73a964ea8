#pragma once
// StreamingAsrManager: the interface of every engine that turns a live
// stream of audio buffers into text piece by piece.
//
// Each conformer is an actor: it serialises its own calls, so one
// recogniser (one per audio source) runs one call at a time while different
// recognisers run independently. The asynchronous requirements are blocking
// calls that the caller runs where it wants.
// Lifecycle: create, loadModels(), any number of appendAudio() then
// processBufferedAudio() cycles, finish() for the final text, then more
// cycles, reset() for a new stream with the loaded models, or cleanup().
// Calls that need a model before loadModels() succeeded throw the
// conformer's not-initialised error.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/pcm_buffer.h"

namespace aurelo {

class StreamingAsrManager {
 public:
  // Receives the whole current transcript, not only the new text; called
  // synchronously from the recogniser while the producing call runs, so it
  // must be safe to call from any thread.
  using PartialTranscriptCallback = std::function<void(const std::string&)>;

  virtual ~StreamingAsrManager() = default;

  virtual std::string displayName() const = 0;
  // Downloads what is missing and loads every model of the engine.
  virtual void loadModels() = 0;
  // Converts one PCM buffer to 16 kHz mono and buffers it, without recognising.
  virtual void appendAudio(const audio::PCMBuffer& buffer) = 0;
  // Recognises every complete chunk now buffered.
  virtual void processBufferedAudio() = 0;
  // Flushes the remaining audio and returns the final transcript.
  virtual std::string finish() = 0;
  // Forgets all audio, text and model state; models stay loaded.
  virtual void reset() = 0;
  // Resets and releases the models.
  virtual void cleanup() = 0;
  virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
  virtual std::string getPartialTranscript() = 0;
};

// Per-token detail since the last finish() or reset(); offered only by the
// end-of-utterance recogniser.
class StreamingAsrTokenTimestampProvider {
 public:
  virtual ~StreamingAsrTokenTimestampProvider() = default;
  virtual std::vector<int64_t> getTokenTimestampsMs() = 0;  // start of every token
};

class StreamingAsrRawTokenProvider {
 public:
  virtual ~StreamingAsrRawTokenProvider() = default;
  virtual std::vector<std::string> getRawTokenStrings() = 0;  // vocabulary piece of every token
};

class StreamingAsrEouProvider {
 public:
  virtual ~StreamingAsrEouProvider() = default;
  virtual std::vector<int64_t> getEouTimestampsMs() = 0;  // every confirmed end of utterance
};

}  // namespace aurelo
