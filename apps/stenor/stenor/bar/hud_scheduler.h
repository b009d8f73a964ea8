#pragma once
// HUDScheduler: the clock and the timers of the dictation bar, all on the
// main thread: one-shot work after a delay, repeating work, and work for
// the next turn of the main loop. The agent uses GLib's main context (which
// its one main loop drives); tests use a manual scheduler whose clock they
// move, so nothing waits in real time.
//
// A Work handle cancels its work when it is destroyed or cancelled.

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/time_stamp.h"

namespace stenor {

class HUDScheduler {
 public:
  using Duration = std::chrono::duration<double>;

  class Work {
   public:
    virtual ~Work() = default;
  };

  virtual ~HUDScheduler() = default;
  virtual foundation::SystemTime now() const = 0;
  virtual std::unique_ptr<Work> after(Duration delay, std::function<void()> work) = 0;
  virtual std::unique_ptr<Work> every(Duration interval, std::function<void()> work) = 0;
  // Runs `work` on the next turn of the main loop.
  virtual void nextTurn(std::function<void()> work) = 0;

  // GLib's default main context and the system clock.
  static std::unique_ptr<HUDScheduler> mainLoop();
};

}  // namespace stenor
