/*
 * Runs descriptor handlers, posted work, timers and toolkit sources around one epoll wait. Watches
 * are stored by id, and those of one descriptor are merged into a single kernel entry that
 * updateRegistration() keeps in step. runOnce() prepares the sources, waits no longer than the
 * nearest timer allows, then runs descriptor handlers, queued work, due timers and source
 * dispatches in that order. Since handlers may change what is being walked, the passes go over
 * copies and look each id up again before use.
 */
#include "dispatch/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

namespace dispatch {
namespace {

// epoll keys: a watched descriptor's number, or one of the loop's own two.
constexpr std::uint64_t kWakeKey = std::uint64_t{1} << 62;
// Descriptors are non-negative ints below 2^31, so neither bit 62 nor bit 63 can collide with one.
constexpr std::uint64_t kQueueKey = std::uint64_t{1} << 63;
// epoll reports these two unasked; a watch that is not silent receives them whatever it asked for.
constexpr std::uint32_t kAlwaysReported = EPOLLHUP | EPOLLERR;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

void clearEventFd(int fd) {
  std::uint64_t count;
  // Reading resets the counter to 0; left above 0, it would end every later wait at once.
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

// epoll counts whole milliseconds; rounding up keeps a timer that is due in
// a fraction of one from turning the wait into a spin.
int waitMilliseconds(Duration wait) {
  if (wait <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  // A 30-hour wait is cut to 86,400,000 ms, which fits the int that epoll_wait takes.
  return static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
}

}  // namespace

EventLoop::EventLoop(MainQueue& mainQueue, Clock& clock)
    : mainQueue_(mainQueue),
      clock_(clock),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_) fail("epoll_create1");
  if (!wake_) fail("eventfd");
  control(EPOLL_CTL_ADD, wake_.get(), EPOLLIN, kWakeKey);
  control(EPOLL_CTL_ADD, mainQueue_.wakeFd(), EPOLLIN, kQueueKey);
}

EventLoop::~EventLoop() = default;

void EventLoop::control(int operation, int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  if (::epoll_ctl(epoll_.get(), operation, fd, &event) != 0) fail("epoll_ctl");
}

EventLoop::WatchId EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
  const WatchId id = nextWatch_++;
  watches_[id] = std::make_shared<Watch>(Watch{fd, events, std::move(handler)});
  registrations_[fd].watches.push_back(id);
  try {
    updateRegistration(fd);
  } catch (...) {
    // The failed call left the recorded events as they were, so removing the id needs no further
    // epoll call.
    unwatch(id);
    throw;
  }
  return id;
}

void EventLoop::modify(WatchId id, std::uint32_t events) {
  const auto found = watches_.find(id);
  if (found == watches_.end() || found->second->events == events) return;
  found->second->events = events;
  updateRegistration(found->second->fd);
}

void EventLoop::unwatch(WatchId id) {
  const auto found = watches_.find(id);
  if (found == watches_.end()) return;
  const int fd = found->second->fd;
  watches_.erase(found);
  Registration& registration = registrations_[fd];
  std::erase(registration.watches, id);
  try {
    updateRegistration(fd);
  } catch (const std::system_error&) {
    // A descriptor closed too early has left the set already; nothing to undo.
    registrations_.erase(fd);
  }
}

void EventLoop::updateRegistration(int fd) {
  Registration& registration = registrations_[fd];
  std::uint32_t events = 0;
  for (WatchId id : registration.watches) events |= watches_.at(id)->events;
  // A reader adds EPOLLIN; a writer on the same descriptor then modifies that to EPOLLIN |
  // EPOLLOUT; once both are silent the union is 0 and the entry is deleted.
  if (events != registration.events) {
    const int operation = registration.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    const std::uint32_t before = registration.events;
    registration.events = events;
    try {
      control(operation, fd, events, static_cast<std::uint64_t>(fd));
    } catch (...) {
      // The next call picks add, modify or delete from this record, so it must go on matching the
      // kernel's entry.
      registration.events = before;
      throw;
    }
  }
  if (registration.watches.empty()) registrations_.erase(fd);
}

EventLoop::TimerId EventLoop::addTimer(Duration after, std::function<void()> handler,
                                       std::optional<Duration> repeat) {
  const TimerId id = nextTimer_++;
  timers_[id] = PendingTimer{std::move(handler), repeat, clock_.now() + after};
  return id;
}

void EventLoop::cancelTimer(TimerId id) { timers_.erase(id); }

void EventLoop::addSource(LoopSource& source) { sources_.push_back(&source); }

void EventLoop::removeSource(LoopSource& source) { std::erase(sources_, &source); }

void EventLoop::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

Duration EventLoop::untilNextTimer(Duration maxWait) const {
  Duration wait = maxWait;
  const SteadyTime now = clock_.now();
  // An overdue timer gives a negative wait, which waitMilliseconds() turns into 0, a poll.
  for (const auto& [id, timer] : timers_) wait = std::min(wait, Duration(timer.due - now));
  return wait;
}

std::size_t EventLoop::runDueTimers() {
  const SteadyTime now = clock_.now();
  std::vector<std::pair<SteadyTime, TimerId>> due;
  for (const auto& [id, timer] : timers_)
    if (timer.due <= now) due.emplace_back(timer.due, id);
  // Earliest due first; equal times run in the order added, as ids only grow.
  std::sort(due.begin(), due.end());
  std::size_t ran = 0;
  for (const auto& [when, id] : due) {
    const auto found = timers_.find(id);
    if (found == timers_.end()) continue;  // cancelled by an earlier handler
    // A copy, because a handler that cancels its own timer destroys the stored one while running.
    std::function<void()> handler = found->second.handler;
    // Settled before the call, so that the handler can cancel the next run. Counting from now
    // skips missed periods: a 300ms repeat run at 1000ms is next due at 1300ms.
    if (found->second.repeat)
      found->second.due = now + *found->second.repeat;
    else
      timers_.erase(found);
    handler();
    ++ran;
  }
  return ran;
}

std::size_t EventLoop::dispatchReady(int fd, std::uint32_t ready) {
  const auto registration = registrations_.find(fd);
  if (registration == registrations_.end()) return 0;  // removed by an earlier handler of this wait
  const std::vector<WatchId> ids = registration->second.watches;  // handlers may change the list
  std::size_t ran = 0;
  for (WatchId id : ids) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) continue;
    const std::shared_ptr<Watch> watch = found->second;  // alive while it runs
    if (watch->events == 0 || !(ready & (watch->events | kAlwaysReported))) continue;
    watch->handler(ready);
    ++ran;
  }
  return ran;
}

std::size_t EventLoop::runOnce(Duration maxWait) {
  Duration wait = maxWait;
  for (LoopSource* source : std::vector<LoopSource*>(sources_))
    if (auto most = source->prepare()) wait = std::min(wait, *most);
  // With 70 descriptors ready, the six that do not fit stay ready and come up in a later wait.
  std::array<epoll_event, 64> events;
  int count;
  do {
    count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                         waitMilliseconds(untilNextTimer(wait)));
  } while (count < 0 && errno == EINTR);
  if (count < 0) fail("epoll_wait");

  std::size_t ran = 0;
  bool queueReady = false;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      clearEventFd(wake_.get());
      continue;
    }
    if (key == kQueueKey) {
      // Held back until the descriptor handlers have run; work they post meanwhile joins the same
      // drain.
      queueReady = true;
      continue;
    }
    ran += dispatchReady(static_cast<int>(key), events[i].events);
  }
  if (queueReady) ran += mainQueue_.drain();
  // Work posted from here on signals the queue's eventfd again and so ends the next wait at once.
  ran += runDueTimers();
  for (LoopSource* source : std::vector<LoopSource*>(sources_)) {
    // One removed by an earlier source's dispatch is not called.
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) continue;
    source->dispatch();
  }
  return ran;
}

}  // namespace dispatch
