#pragma once
// The pieces of a resident child's start-up that run off the server's lock:
// the tail of its standard error, the readiness task that waiters share, and
// the readiness loop that probes GET /health.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"
#include "foundation/unique_fd.h"

namespace posix {
class ChildProcess;
}

namespace stenor {

// The last 4096 bytes a child wrote to standard error, read on a thread of
// its own until the pipe closes. Thread-safe.
class OutputTail {
 public:
  static constexpr size_t kLimit = 4096;
  // Starts reading `pipe` on a detached thread that keeps this tail alive.
  static std::shared_ptr<OutputTail> follow(foundation::UniqueFd pipe);

  void append(const char* bytes, size_t count);
  // The bytes so far, as UTF-8 with invalid sequences replaced.
  std::string text();
  // Waits until the pipe reached its end or `stop` is requested.
  void waitForEnd(std::stop_token stop);

 private:
  void finish();
  std::mutex mu_;
  std::condition_variable_any ended_;
  std::string bytes_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

// The outcome of one child's readiness, shared by every waiter. Thread-safe.
class ReadinessTask {
 public:
  static std::shared_ptr<ReadinessTask> finished(std::exception_ptr error = nullptr);

  // Records the outcome once and wakes the waiters.
  void finish(std::exception_ptr error);
  // Waits until the outcome is known or `stop` is requested; true when known.
  bool wait(std::stop_token stop);
  bool isDone();
  std::exception_ptr error();

  // Cancels the readiness loop that feeds this task.
  void cancel() { cancel_.request_stop(); }
  std::stop_token cancellation() const { return cancel_.get_token(); }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool done_ GUARDED_BY(mu_) = false;
  std::exception_ptr error_ GUARDED_BY(mu_);
  std::stop_source cancel_;
};

struct ReadinessProbe {
  std::shared_ptr<posix::ChildProcess> child;
  std::shared_ptr<OutputTail> tail;
  std::string socketPath;
  std::shared_ptr<dispatch::Clock> clock;
  std::shared_ptr<dispatch::Sleeper> pollSleeper;
  dispatch::SteadyTime startedAt;
};

// Probes until /health answers 200. Throws dispatch::CancellationError when
// cancelled, ResidentCleanupError::serverExited with the tail when the child
// ended, and ResidentCleanupError::loadTimedOut after 120 s.
void awaitReadiness(const ReadinessProbe& probe, std::stop_token stop);

// Standard Base64 with padding and no line breaks.
std::string base64(const std::string& bytes);

}  // namespace stenor
