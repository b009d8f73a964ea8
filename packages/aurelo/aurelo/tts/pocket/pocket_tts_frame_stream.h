#pragma once
// PocketTtsFrameStream: the audio frames of one synthesis, produced on a
// thread of their own while the single consumer reads them. The buffer is
// unbounded, so the producer never waits for the reader. The stream ends
// normally when the producer returns, or with the error it threw, after the
// frames sent before it.
//
// stop(), or dropping the stream, ends it for the reader at once: no further
// frame is delivered, the producer is asked to stop (it checks its stop
// token between steps) and is joined, so nothing outlives the stream.
//
// The producer runs with the model store that was bound on the thread that
// made the stream. One reader at a time. stop() and stopProducer() may be
// called from any thread, by several at once and more than once: each
// returns once the producer has ended (a producer stopping its own stream
// returns at once). The stream itself must outlive those calls.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "aurelo/tts/pocket/pocket_tts_synthesis_context.h"

namespace aurelo {

class PocketTtsFrameStream {
 public:
  using Frame = PocketTtsSynthesizer::AudioFrame;
  using Yield = std::function<void(Frame)>;
  using Producer = std::function<void(std::stop_token, const Yield&)>;

  explicit PocketTtsFrameStream(Producer producer);
  ~PocketTtsFrameStream();
  PocketTtsFrameStream(PocketTtsFrameStream&&) noexcept;
  PocketTtsFrameStream& operator=(PocketTtsFrameStream&&) = delete;

  // The next frame; absent once the stream has ended or was stopped.
  // Rethrows the producer's error once the frames before it are read.
  std::optional<Frame> next();
  void stop();
  // Asks the producer to stop and waits for it; the frames it sent stay
  // readable, then the stream ends normally.
  void stopProducer();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace aurelo
