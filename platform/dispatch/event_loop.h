#pragma once
// EventLoop: the agent's one main loop, on epoll. It waits for watched
// descriptors (the contract socket and its connections, the X connection of
// the hot key, a toolkit's sources), for timers and for work posted to the
// main queue, and runs their handlers on the thread that calls runOnce().
//
//   dispatch::MainQueue queue;
//   dispatch::EventLoop loop(queue);
//   auto id = loop.watch(fd, EventLoop::kReadable, [&](std::uint32_t) { readSome(fd); });
//   loop.addTimer(500ms, [&] { refresh(); }, 500ms);
//   while (running) loop.runOnce(250ms);
//
// Confined to one thread (the owner of the agent's state): watch, modify,
// unwatch, addTimer, cancelTimer and runOnce are called there only, and
// every handler runs there. wake() and the main queue's async() may be
// called from any thread. A handler may add or remove watches and timers,
// its own included; a watch removed while others of the same wait are still
// being dispatched is not called again.
//
// Timers are timed by the given Clock, so a test with a FakeClock advances
// the time and calls runOnce(0) instead of waiting. The queue and the clock
// must outlive the loop; the loop closes none of the watched descriptors.
// Throws std::system_error when the kernel refuses an epoll call.

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "dispatch/clock.h"
#include "dispatch/serial_queue.h"
#include "foundation/unique_fd.h"

namespace dispatch {

// A participant of every wait, for toolkits with event sources of their own
// (GLib's main context): before the wait it may change its watches and
// shorten the wait, after the wait it runs what became ready.
class LoopSource {
 public:
  virtual ~LoopSource() = default;
  // The longest the coming wait may last for this source, or none.
  virtual std::optional<Duration> prepare() = 0;
  virtual void dispatch() = 0;
};

class EventLoop {
 public:
  static constexpr std::uint32_t kReadable = EPOLLIN;
  static constexpr std::uint32_t kWritable = EPOLLOUT;

  using WatchId = std::uint64_t;
  using TimerId = std::uint64_t;
  // Receives the ready events (kReadable, kWritable, EPOLLHUP, EPOLLERR).
  using Handler = std::function<void(std::uint32_t events)>;

  explicit EventLoop(MainQueue& mainQueue, Clock& clock = systemClock());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  MainQueue& mainQueue() { return mainQueue_; }
  Clock& clock() { return clock_; }

  // Calls `handler` whenever `fd` is ready for `events` (level-triggered:
  // again on every wait while it stays ready), or has hung up or failed.
  // Events 0 keep the watch but leave it silent until modify(). One
  // descriptor may have several watches (one for reading, one for writing).
  WatchId watch(int fd, std::uint32_t events, Handler handler);
  void modify(WatchId id, std::uint32_t events);
  // Unknown ids are ignored. Call before closing the descriptor.
  void unwatch(WatchId id);

  // Runs `handler` once `after` has passed, then every `repeat` if given.
  TimerId addTimer(Duration after, std::function<void()> handler, std::optional<Duration> repeat = std::nullopt);
  void cancelTimer(TimerId id);  // unknown ids are ignored

  // Takes part in every wait until removed; not owned, must outlive its
  // membership. Sources are prepared and dispatched in the order added.
  void addSource(LoopSource& source);
  void removeSource(LoopSource& source);

  // Waits at most `maxWait` (less when a timer falls due sooner or a source
  // asks for less) for a ready descriptor, posted work or wake(); then runs
  // the handlers of what is ready, the work of the main queue, every timer
  // that is due and each source's dispatch.
  // Returns the number of handlers, work items and timers that ran.
  std::size_t runOnce(Duration maxWait);

  // Ends the current or next wait at once. Any thread.
  void wake();

 private:
  struct Watch {
    int fd;
    std::uint32_t events;
    Handler handler;
  };
  // The descriptor's one entry in the epoll set, for all of its watches.
  struct Registration {
    std::vector<WatchId> watches;
    std::uint32_t events = 0;  // 0: not in the set (a silent descriptor would still report hang-ups)
  };
  struct PendingTimer {
    std::function<void()> handler;
    std::optional<Duration> repeat;
    SteadyTime due;
  };

  void control(int operation, int fd, std::uint32_t events, std::uint64_t key);
  void updateRegistration(int fd);
  Duration untilNextTimer(Duration maxWait) const;
  std::size_t runDueTimers();
  std::size_t dispatchReady(int fd, std::uint32_t ready);

  MainQueue& mainQueue_;
  Clock& clock_;
  foundation::UniqueFd epoll_;
  foundation::UniqueFd wake_;
  std::map<WatchId, std::shared_ptr<Watch>> watches_;
  std::map<int, Registration> registrations_;
  std::map<TimerId, PendingTimer> timers_;
  std::vector<LoopSource*> sources_;
  WatchId nextWatch_ = 1;
  TimerId nextTimer_ = 1;
};

}  // namespace dispatch
