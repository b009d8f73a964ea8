#pragma once
// Timer calls a handler after a delay, once or repeatedly, on a thread of its
// own, timed by the given Clock (a FakeClock with blocking sleeps in tests).
// cancel() and the destructor stop it and join the thread; after they
// return the handler is not running and never runs again. Thread-safe.

#include <functional>
#include <thread>

#include "dispatch/clock.h"

namespace dispatch {

class Timer {
 public:
  Timer(Clock& clock, Duration interval, std::function<void()> handler, bool repeats = true);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void cancel();

 private:
  std::jthread thread_;
};

}  // namespace dispatch
