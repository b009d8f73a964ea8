#include "dispatch/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace dispatch {
namespace {

using namespace std::chrono_literals;

struct SocketPair {
  foundation::UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  void send(int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }
};

class EventLoopTest : public ::testing::Test {
 protected:
  MainQueue queue;
  FakeClock clock;
  EventLoop loop{queue, clock};
};

TEST_F(EventLoopTest, CallsTheHandlerOfEachReadyDescriptorUntilItIsDrained) {
  SocketPair pair;
  int calls = 0;
  loop.watch(pair.b.get(), EventLoop::kReadable, [&](std::uint32_t events) {
    EXPECT_TRUE(events & EventLoop::kReadable);
    ++calls;
  });
  EXPECT_EQ(loop.runOnce(0ms), 0u);
  pair.send(pair.a.get());
  EXPECT_EQ(loop.runOnce(0ms), 1u);
  // Level-triggered: the unread byte makes the next wait ready again.
  EXPECT_EQ(loop.runOnce(0ms), 1u);
  char byte;
  ASSERT_EQ(::read(pair.b.get(), &byte, 1), 1);
  EXPECT_EQ(loop.runOnce(0ms), 0u);
  EXPECT_EQ(calls, 2);
}

TEST_F(EventLoopTest, SilencedAndRemovedWatchesAreNotCalled) {
  SocketPair first, second;
  std::vector<int> seen;
  EventLoop::WatchId secondId = 0;
  const auto firstId = loop.watch(first.b.get(), EventLoop::kReadable, [&](std::uint32_t) {
    seen.push_back(1);
    loop.unwatch(secondId);  // removes a watch that is ready in the same wait
  });
  secondId = loop.watch(second.b.get(), EventLoop::kReadable, [&](std::uint32_t) { seen.push_back(2); });
  first.send(first.a.get());
  second.send(second.a.get());
  loop.runOnce(0ms);
  // Either order of the ready list: the second watch runs only if it came first.
  EXPECT_TRUE(seen == std::vector<int>{1} || seen == (std::vector<int>{2, 1})) << seen.size();

  seen.clear();
  loop.modify(firstId, 0);
  EXPECT_EQ(loop.runOnce(0ms), 0u);
  loop.modify(firstId, EventLoop::kReadable);
  loop.runOnce(0ms);
  EXPECT_EQ(seen, std::vector<int>{1});
}

TEST_F(EventLoopTest, ADescriptorMayBeWatchedForReadingAndWritingApart) {
  SocketPair pair;
  int reads = 0, writes = 0;
  const auto reader = loop.watch(pair.b.get(), EventLoop::kReadable, [&](std::uint32_t) { ++reads; });
  const auto writer = loop.watch(pair.b.get(), EventLoop::kWritable, [&](std::uint32_t) { ++writes; });
  loop.runOnce(0ms);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(writes, 1);
  pair.send(pair.a.get());
  loop.unwatch(writer);
  loop.runOnce(0ms);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(writes, 1);

  // The peer hangs up while the only watch is silent: nothing is reported,
  // so a loop that waits on it does not spin.
  loop.modify(reader, 0);
  pair.a.reset();
  EXPECT_EQ(loop.runOnce(0ms), 0u);
  loop.modify(reader, EventLoop::kReadable);
  EXPECT_EQ(loop.runOnce(0ms), 1u);
}

TEST_F(EventLoopTest, TimersFollowTheClockAndRepeatUntilCancelled) {
  int once = 0, repeating = 0;
  loop.addTimer(500ms, [&] { ++once; });
  const auto id = loop.addTimer(200ms, [&] { ++repeating; }, 300ms);
  loop.runOnce(0ms);
  EXPECT_EQ(once + repeating, 0);
  clock.advance(200ms);
  loop.runOnce(0ms);
  EXPECT_EQ(repeating, 1);
  clock.advance(300ms);
  loop.runOnce(0ms);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeating, 2);
  loop.cancelTimer(id);
  clock.advance(10s);
  loop.runOnce(0ms);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeating, 2);
}

TEST_F(EventLoopTest, AHandlerMayCancelItsOwnTimerAndAddAnother) {
  int calls = 0;
  EventLoop::TimerId id = 0;
  id = loop.addTimer(1s, [&] {
    ++calls;
    loop.cancelTimer(id);
    loop.addTimer(1s, [&] { calls += 10; });
  }, 1s);
  clock.advance(1s);
  loop.runOnce(0ms);
  clock.advance(1s);
  loop.runOnce(0ms);
  EXPECT_EQ(calls, 11);
}

// A toolkit's event sources: a pipe it watches itself, prepared before
// every wait and dispatched after it.
class PipeSource final : public LoopSource {
 public:
  explicit PipeSource(EventLoop& loop) : loop_(loop) {}
  std::optional<Duration> prepare() override {
    ++prepared;
    if (!watch_) watch_ = loop_.watch(pair.b.get(), EventLoop::kReadable, [this](std::uint32_t) { ready = true; });
    return wait;
  }
  void dispatch() override {
    if (!ready) return;
    ready = false;
    char byte;
    if (::read(pair.b.get(), &byte, 1) == 1) ++dispatched;
  }
  SocketPair pair;
  std::optional<Duration> wait;
  int prepared = 0, dispatched = 0;
  bool ready = false;

 private:
  EventLoop& loop_;
  std::optional<EventLoop::WatchId> watch_;
};

TEST(EventLoop, SourcesArePreparedBeforeEveryWaitAndMayShortenIt) {
  MainQueue queue;
  EventLoop loop(queue);  // the real clock: a long wait ends only through the source
  PipeSource source(loop);
  source.wait = 0ms;
  loop.addSource(source);
  loop.runOnce(24h);
  EXPECT_EQ(source.prepared, 1);
  source.pair.send(source.pair.a.get());
  source.wait.reset();
  loop.runOnce(24h);  // ended by the source's own descriptor
  EXPECT_EQ(source.dispatched, 1);
  loop.removeSource(source);
  source.wait = 0ms;
  loop.runOnce(0ms);
  EXPECT_EQ(source.prepared, 2);
}

TEST(EventLoop, WorkPostedOrAWakeFromAnotherThreadEndsAWait) {
  MainQueue queue;
  EventLoop loop(queue);  // the real clock: only the wake may end these waits
  std::thread poster([&] { queue.async([] {}); });
  EXPECT_EQ(loop.runOnce(24h), 1u);
  poster.join();
  std::thread waker([&] { loop.wake(); });
  EXPECT_EQ(loop.runOnce(24h), 0u);
  waker.join();
}

}  // namespace
}  // namespace dispatch
