#pragma once
// Clock and Sleeper: every wait and every reading of time goes through one of
// these, passed in, so tests advance time instead of waiting for it.
// SystemClock is stateless and safe to share. FakeClock serialises its calls.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "dispatch/thread_annotations.h"

namespace dispatch {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;          // monotonic
  virtual SystemTime wallNow() const = 0;      // calendar time
  // Sleeps for `d` or until `stop` is requested. Returns false when stopped.
  virtual bool sleepFor(Duration d, std::stop_token stop = {}) = 0;
};

using Sleeper = Clock;

// The real clocks; sleepFor wakes early on stop.
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool sleepFor(Duration d, std::stop_token stop = {}) override;
};

// The process's real clock (process-wide, stateless).
Clock& systemClock();

// A clock whose time moves only when told. sleepFor advances the time by the
// requested amount at once (recorded in sleeps()), unless blocking sleeps
// are switched on, in which case it waits until advance() passes its deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime wallStart = SystemTime(std::chrono::seconds(1'800'000'000)));

  SteadyTime now() const override;
  SystemTime wallNow() const override;
  bool sleepFor(Duration d, std::stop_token stop = {}) override;

  void advance(Duration d);
  void setBlockingSleeps(bool blocking);
  std::vector<Duration> sleeps() const;
  // Number of threads currently waiting in a blocking sleep.
  int waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  Duration elapsed_ GUARDED_BY(mu_){0};
  SystemTime wallStart_;
  bool blocking_ GUARDED_BY(mu_) = false;
  int waiters_ GUARDED_BY(mu_) = 0;
  std::vector<Duration> sleeps_ GUARDED_BY(mu_);
};

}  // namespace dispatch
