/*
 * Runs posted work in order, on a worker thread or on whichever thread calls drain(). Posting
 * appends under the mutex and then signals a condition variable or an eventfd. The work itself
 * runs with the mutex released, so it may post more.
 */
#include "dispatch/serial_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dispatch {

SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

void SerialQueue::async(Work work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void SerialQueue::sync(const Work& work) {
  std::promise<void> done;
  auto future = done.get_future();
  async([&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Keeps the captured locals in place until the work has returned or thrown.
  future.get();
}

void SerialQueue::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      // Empty here means stopping, so work already queued is finished first.
      if (pending_.empty()) return;
      work = std::move(pending_.front());
      pending_.pop_front();
    }
    work();
  }
}

MainQueue::MainQueue() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void MainQueue::async(Work work) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(work));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

size_t MainQueue::drain() {
  uint64_t count;
  // Cleared before the swap: the other way round, work posted in between would lose its signal.
  [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
  std::deque<Work> batch;
  {
    std::lock_guard lock(mu_);
    // Work posted by a running item waits for the next drain.
    batch.swap(pending_);
  }
  for (auto& work : batch) work();
  return batch.size();
}

}  // namespace dispatch
