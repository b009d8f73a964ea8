/*
 * Runs one progress stream at a time, from its opening 0.0 to a close or a failure. Ending a
 * session drops only the emitter's reference, so a reader that kept the stream can still drain it.
 */
#include "aurelo/shared/progress_emitter.h"

#include <algorithm>

namespace aurelo {

std::shared_ptr<ProgressEmitter::Stream> ProgressEmitter::ensureSession() {
  std::lock_guard lock(mu_);
  if (stream_) return stream_;
  stream_ = std::make_shared<Stream>();
  isActive_ = true;
  // Sent under the lock that publishes the stream, so no report can come before it.
  stream_->send(0.0);
  return stream_;
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mu_);
  if (!isActive_ || !stream_) return;
  stream_->send(std::min(std::max(progress, 0.0), 1.0));
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mu_);
  if (!isActive_) return;
  if (stream_) {
    // Has to precede close() so that the reader receives 1.0 as its last value.
    stream_->send(1.0);
    stream_->close();
  }
  stream_.reset();
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  if (stream_) stream_->fail(error);
  stream_.reset();
  isActive_ = false;
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(mu_);
  return isActive_;
}

}  // namespace aurelo
