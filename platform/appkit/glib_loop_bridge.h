#pragma once
// GLibLoopBridge: joins GLib's default main context (windows, the status
// item, their timers) to the agent's one main loop, so every toolkit
// callback runs on the agent's main thread and no second loop is needed.
// Before each wait the loop calls beforeWait(): GLib's ready work runs, then
// its descriptors are watched and its next timeout becomes a timer of the
// loop, so the wait ends as soon as GLib has something to do.
//
// Confined to the loop's thread. The loop must outlive the bridge.

#include <map>
#include <optional>

#include "dispatch/event_loop.h"

namespace appkit {

class GLibLoopBridge {
 public:
  explicit GLibLoopBridge(dispatch::EventLoop& loop);
  ~GLibLoopBridge();
  GLibLoopBridge(const GLibLoopBridge&) = delete;
  GLibLoopBridge& operator=(const GLibLoopBridge&) = delete;

  void beforeWait();

 private:
  struct Watched {
    dispatch::EventLoop::WatchId id;
    std::uint32_t events;
  };
  dispatch::EventLoop& loop_;
  std::map<int, Watched> watches_;
  std::optional<dispatch::EventLoop::TimerId> timer_;
};

}  // namespace appkit
