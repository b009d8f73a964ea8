/*
 * Provides real sleeping and a simulated clock whose two readings derive from one elapsed counter.
 * A simulated sleep either adds to that counter at once or blocks until advance() has moved it far
 * enough. One mutex guards the counter, the mode and the records.
 */
#include "dispatch/clock.h"

#include <thread>

namespace dispatch {

bool SystemClock::sleepFor(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so a spurious wake-up cannot shorten the sleep.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTime wallStart) : wallStart_(wallStart) {}

SteadyTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
}

SystemTime FakeClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

bool FakeClock::sleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  if (!blocking_) {
    if (stop.stop_requested()) return false;
    elapsed_ += d;
    return true;
  }
  const Duration deadline = elapsed_ + d;
  // Counted under the lock that wait() releases: a test that sees the waiter can advance without
  // missing it, as its deadline is already fixed.
  ++waiters_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  --waiters_;
  return reached;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  changed_.notify_all();
}

void FakeClock::setBlockingSleeps(bool blocking) {
  std::lock_guard lock(mu_);
  blocking_ = blocking;
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

int FakeClock::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace dispatch
