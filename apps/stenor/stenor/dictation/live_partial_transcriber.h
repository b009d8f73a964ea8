#pragma once
// LivePartialTranscriber: the running text of a dictation on the in-process
// speech engine while it records. The capture hands it a copy of every
// microphone buffer; a job of its own feeds them, in order, to the live
// sliding-window recogniser and collects the text of every update it emits.
// The bar and the draft read the collected text with text(). The final text
// of a dictation still comes from recognising the whole file afterwards.
//
//   auto partials = LivePartialTranscriber::create(prepared);
//   capture->setPartials(partials);           // append() per buffer
//   ... partials->text() ...
//   partials->finishInput();                  // the capture does this at close
//
// The buffer stream keeps the 256 newest buffers not yet taken; a recogniser
// that falls behind loses the oldest instead of growing memory. A model that
// fails to load, or a recogniser that fails to start, leaves the text empty
// for good; nothing is retried, and nothing reaches the dictation.
//
// Thread-safe: append() and finishInput() from the capture's threads, text()
// from the main thread. The jobs hold the transcriber weakly: releasing it
// (on any thread) closes the input and never waits for the jobs, whose late
// updates are then dropped.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/pcm_buffer.h"
#include "dispatch/channel.h"
#include "dispatch/thread_annotations.h"
#include "stenor/dictation/live_recognizer.h"
#include "stenor/dictation/runtime_capture.h"
#include "stenor/runtimes/aurelo_model_repository.h"

namespace stenor {

class LivePartialTranscriber final : public PartialTextSource,
                                     public std::enable_shared_from_this<LivePartialTranscriber> {
 public:
  static constexpr size_t kBufferLimit = 256;

  // The live configuration: 1.2 s windows with 3 s of left and 0.6 s of right
  // context, confirmation after 10 s at 0.8, the default decoder.
  static aurelo::SlidingWindowAsrConfig liveConfig();

  // Starts the recognition job before returning. `prepared` is the
  // dictation's model load and is kept alive by the job.
  static std::shared_ptr<LivePartialTranscriber> create(std::shared_ptr<PreparedSpeechModel> prepared,
                                                        LiveRecognizerFactory factory = defaultLiveRecognizerFactory());
  ~LivePartialTranscriber() override;
  LivePartialTranscriber(const LivePartialTranscriber&) = delete;
  LivePartialTranscriber& operator=(const LivePartialTranscriber&) = delete;

  // Copies one capture buffer into the stream; never blocks. Buffers without
  // float samples are dropped.
  void append(const audio::PCMBuffer& buffer);
  // Ends the stream: the job finishes the buffer in hand, then stops.
  void finishInput();

  // The pieces joined; empty before the first update.
  std::string partialText() const override;

  // Each piece trimmed of white space and line breaks, the empty ones
  // dropped, the rest joined by single spaces.
  static std::string join(const std::vector<std::string>& pieces);

 private:
  LivePartialTranscriber() = default;
  static void recognize(std::weak_ptr<LivePartialTranscriber> self,
                        std::shared_ptr<dispatch::Channel<audio::PCMBuffer>> input,
                        std::shared_ptr<PreparedSpeechModel> prepared, LiveRecognizerFactory factory);
  void collect(const std::string& text);

  mutable std::mutex lock_;
  std::vector<std::string> pieces_ GUARDED_BY(lock_);
  std::shared_ptr<dispatch::Channel<audio::PCMBuffer>> input_ =
      std::make_shared<dispatch::Channel<audio::PCMBuffer>>(kBufferLimit);
};

}  // namespace stenor
