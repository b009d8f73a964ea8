#pragma once
// ProgressEmitter: the progress channel of one recogniser. A run is a stream
// of fractions from 0.0 to 1.0 that a caller reads, typically on another
// thread, while the transcription runs:
//
//   state                     call              next state
//   inactive, no stream       ensureSession()   active, new stream; 0.0 sent
//   active                    ensureSession()   unchanged; the same stream
//   active                    report(p)         p clamped to [0, 1] sent
//   inactive                  report(p)         unchanged; nothing sent
//   active                    finishSession()   1.0 sent, stream closed, inactive
//   inactive                  finishSession()   unchanged
//   any                       failSession(e)    stream failed with e, inactive
//
// The stream buffers without bound, so a reader that stops reading never
// blocks the producer; a reader holding the stream after it ended drains
// what was sent and then sees the end or the error.
//
// An actor: every method takes the emitter's lock for its whole (short) body,
// so a report, a finish and a new stream never interleave.

#include <exception>
#include <memory>
#include <mutex>

#include "dispatch/channel.h"
#include "dispatch/thread_annotations.h"

namespace aurelo {

class ProgressEmitter {
 public:
  using Stream = dispatch::Channel<double>;

  ProgressEmitter() = default;
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // The current stream, or a new one that starts with 0.0.
  std::shared_ptr<Stream> ensureSession();
  // The same as ensureSession(); the batch recogniser's name for it.
  std::shared_ptr<Stream> startSession() { return ensureSession(); }
  void report(double progress);
  void finishSession();
  // Ends the stream (if any) with `error`, passed to the reader unchanged.
  void failSession(std::exception_ptr error);

  bool isActive() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Stream> stream_ GUARDED_BY(mu_);  // both ends of the current stream
  bool isActive_ GUARDED_BY(mu_) = false;
};

}  // namespace aurelo
