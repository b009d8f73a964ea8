#pragma once
// The machinery that keeps a hanging microphone from hanging the agent.
//
// BoundedCaptureCall is one call into the capture's queue that the caller
// waits for only so long: when the deadline passes first, the call is
// abandoned (its late outcome is dropped and the worker learns so from
// finish()). CaptureStall is the process-wide record of every such call that
// has begun and not yet returned, abandoned or not, so that a new dictation
// can refuse to start while the microphone is still stuck.
//
//   auto call = std::make_shared<BoundedCaptureCall>();
//   queue.async([call] { ...; call->finish({}); });
//   if (auto outcome = call->wait(6s, clock)) ... else abandoned
//
// Both are thread-safe; CaptureStall is process-wide (one map, one lock).

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "dispatch/clock.h"
#include "dispatch/thread_annotations.h"
#include "stenor/dictation/runtime_capture.h"

namespace stenor {

class BoundedCaptureCall {
 public:
  // How the call ended: no error is success.
  struct Outcome {
    std::exception_ptr error;
  };

  // Stores the outcome and wakes the waiter; false when the waiter has
  // already abandoned the call (the outcome is then dropped).
  bool finish(Outcome outcome);
  // The outcome, or nothing when `timeout` passed on `clock` first; the call
  // then counts as abandoned.
  std::optional<Outcome> wait(dispatch::Duration timeout, dispatch::Clock& clock);

 private:
  std::mutex mu_;
  std::optional<Outcome> result_ GUARDED_BY(mu_);
  bool abandoned_ GUARDED_BY(mu_) = false;
  std::stop_source done_;
};

class CaptureStall {
 public:
  static void begin(const std::string& key, dispatch::SystemTime now);
  static void end(const std::string& key);
  // When the oldest call still outstanding began.
  static std::optional<dispatch::SystemTime> oldestOutstanding();

 private:
  static std::mutex& mu();
  static std::map<std::string, dispatch::SystemTime>& outstanding();
};

}  // namespace stenor
