/*
 * Exercises the channel, queues, task group, clocks, timer and signal hub, mostly with real
 * threads. Joins, waiter counts and atomics order the threads, so the expected results do not
 * depend on timing. The signal test runs in a forked child, because the signal is meant to end the
 * process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dispatch/channel.h"
#include "dispatch/clock.h"
#include "dispatch/serial_queue.h"
#include "dispatch/signal_hub.h"
#include "dispatch/task_group.h"
#include "dispatch/timer.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderThenCloseOrFailure) {
  Channel<int> channel;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) channel.send(i);
    // Failing also closes the channel, but the 1000 buffered values are still received before the
    // error is thrown.
    channel.fail(std::make_exception_ptr(std::runtime_error("boom")));
  });
  int expected = 0;
  try {
    while (auto v = channel.receive()) EXPECT_EQ(*v, expected++);
    FAIL() << "failure not rethrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  producer.join();
  EXPECT_EQ(expected, 1000);
  EXPECT_FALSE(channel.send(1));
}

TEST(Channel, BoundedChannelDropsOldestInsteadOfBlocking) {
  Channel<int> channel(2);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel.send(i));
  channel.close();
  // With room for 2, sending 2, 3 and 4 pushes out 0, 1 and 2 in turn, which leaves 3 and 4.
  EXPECT_EQ(channel.receive(), 3);
  EXPECT_EQ(channel.receive(), 4);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(Channel, ReceiveWakesOnStop) {
  Channel<int> channel;
  std::stop_source stop;
  std::thread t([&] { std::this_thread::sleep_for(10ms); stop.request_stop(); });
  // The channel is neither closed nor sent to, so only the stop can end this call.
  EXPECT_EQ(channel.receive(stop.get_token()), std::nullopt);
  t.join();
}

TEST(SerialQueue, RunsInSubmissionOrderOnOneThread) {
  std::vector<int> seen;
  std::thread::id worker;
  {
    SerialQueue queue;
    for (int i = 0; i < 100; ++i)
      queue.async([&, i] {
        if (i == 0) worker = std::this_thread::get_id();
        EXPECT_EQ(worker, std::this_thread::get_id());
        seen.push_back(i);
      });
    // Queued behind the 100 items; the exception reaches this caller and leaves the worker thread
    // running.
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("x"); }), std::runtime_error);
  }
  // The queue's destructor has joined the worker, so its writes can be read here without a lock.
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(MainQueue, DrainRunsPendingWorkOnCaller) {
  MainQueue main;
  int ran = 0;
  std::thread t([&] { main.async([&] { ++ran; }); });
  t.join();
  // Joining first ensures the item is pending, so this thread runs exactly one.
  EXPECT_EQ(main.drain(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(main.drain(), 0u);
}

TEST(TaskGroup, FirstErrorCancelsOthersAndIsRethrown) {
  TaskGroup group;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 4; ++i)
    group.add([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++cancelled;
    });
  // The other four tasks loop until stopped, so without a cancellation from this error wait()
  // would not end.
  group.add([](std::stop_token) { throw std::runtime_error("first"); });
  try {
    group.wait();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  // Holds only if wait() let all four tasks finish before it threw.
  EXPECT_EQ(cancelled.load(), 4);
}

TEST(FakeClock, NonBlockingSleepsAdvanceTimeAndAreRecorded) {
  FakeClock clock;
  const auto start = clock.now();
  EXPECT_TRUE(clock.sleepFor(2s));
  EXPECT_EQ(clock.now() - start, 2s);
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{2s});
}

TEST(Timer, FiresOnAdvanceOfAFakeClockAndStopsOnCancel) {
  FakeClock clock;
  // A non-blocking sleep would move the time by itself, without any advance().
  clock.setBlockingSleeps(true);
  std::atomic<int> fired{0};
  Timer timer(clock, 60s, [&] { ++fired; });
  for (int i = 0; i < 3; ++i) {
    while (clock.waiters() == 0) std::this_thread::yield();
    // Advancing before the sleep has begun would put its deadline another 60s away. The count
    // drops before sleepFor() returns, so the next round cannot mistake the old waiter for a new
    // one.
    clock.advance(60s);
    while (fired.load() < i + 1) std::this_thread::yield();
  }
  timer.cancel();
  EXPECT_EQ(fired.load(), 3);
}

TEST(SignalHub, RunsSubscribersInOrderThenEndsTheProcessWithTheSignal) {
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFd[0]);
    auto& hub = SignalHub::shared();
    // Subscribed first with the larger number, yet expected to write second.
    hub.subscribe(SIGTERM, 2, [&](int) { [[maybe_unused]] auto n = ::write(pipeFd[1], "b", 1); });
    hub.subscribe(SIGTERM, 1, [&](int) { [[maybe_unused]] auto n = ::write(pipeFd[1], "a", 1); });
    ::raise(SIGTERM);
    // Keeps the child from running on into the parent's checks while the signal is handled.
    for (;;) ::pause();
  }
  ::close(pipeFd[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  char got[3] = {};
  // Both bytes wait in the pipe after the child has ended.
  EXPECT_EQ(::read(pipeFd[0], got, 2), 2);
  ::close(pipeFd[0]);
  EXPECT_STREQ(got, "ab");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace dispatch
