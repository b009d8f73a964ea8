/*
 * Mirrors what GLib wants to poll into the loop, pass by pass. Ready GLib work is drained first,
 * because a callback can change the descriptors and the timeout read next; watches_ then carries
 * over to the following pass, so only differences reach the loop.
 */
#include "appkit/glib_loop_bridge.h"

#include <glib.h>

#include <chrono>

#include "appkit/toolkit.h"

namespace appkit {

GLibLoopBridge::GLibLoopBridge(dispatch::EventLoop& loop) : loop_(loop) {}

GLibLoopBridge::~GLibLoopBridge() {
  for (const auto& [fd, watched] : watches_) loop_.unwatch(watched.id);
  if (timer_) loop_.cancelTimer(*timer_);
}

void GLibLoopBridge::beforeWait() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const PollSources sources = pollSources();
  std::map<int, std::uint32_t> wanted;
  for (const pollfd& fd : sources.fds) {
    std::uint32_t events = 0;
    if (fd.events & (POLLIN | POLLPRI)) events |= dispatch::EventLoop::kReadable;
    if (fd.events & POLLOUT) events |= dispatch::EventLoop::kWritable;
    // GLib may list a descriptor more than once: POLLIN in one entry and POLLOUT in another merge
    // into one watch for both.
    wanted[fd.fd] |= events;
  }
  for (auto it = watches_.begin(); it != watches_.end();) {
    const auto want = wanted.find(it->first);
    if (want == wanted.end()) {
      loop_.unwatch(it->second.id);
      it = watches_.erase(it);
      continue;
    }
    if (want->second != it->second.events) {
      loop_.modify(it->second.id, want->second);
      it->second.events = want->second;
    }
    ++it;
  }
  for (const auto& [fd, events] : wanted)
    if (!watches_.count(fd)) watches_[fd] = {loop_.watch(fd, events, [](std::uint32_t) {}), events};
  // Readiness and the timer only end the wait; the next pass dispatches.
  if (timer_) loop_.cancelTimer(*timer_);
  timer_.reset();
  // A negative timeout sets no timer. Firing clears timer_, so neither the next pass nor the
  // destructor cancels a spent id.
  if (sources.timeout.count() >= 0)
    timer_ = loop_.addTimer(std::chrono::duration_cast<dispatch::Duration>(sources.timeout), [this] { timer_.reset(); });
}

}  // namespace appkit
