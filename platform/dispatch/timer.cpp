/*
 * The interval is slept anew after each handler call, so a slow handler pushes later calls back
 * and none overlap.
 */
#include "dispatch/timer.h"

namespace dispatch {

Timer::Timer(Clock& clock, Duration interval, std::function<void()> handler, bool repeats)
    : thread_([&clock, interval, handler = std::move(handler), repeats](std::stop_token stop) {
        do {
          // A false result ends the thread without calling the handler.
          if (!clock.sleepFor(interval, stop)) return;
          handler();
        } while (repeats && !stop.stop_requested());
      }) {}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace dispatch
