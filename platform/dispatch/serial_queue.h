#pragma once
// SerialQueue runs submitted work one item at a time, in order, on one
// thread of its own. MainQueue is a serial queue that is drained by whoever
// owns the main loop: it signals an eventfd that the loop polls, and
// drain() runs what is pending on the calling thread. Both are thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "dispatch/thread_annotations.h"
#include "foundation/unique_fd.h"

namespace dispatch {

using Work = std::function<void()>;

class SerialQueue {
 public:
  SerialQueue();
  // Runs what was already submitted, then joins the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Work work);
  // Runs `work` on the queue and waits for it; rethrows what it throws.
  // Must not be called from the queue's own thread.
  void sync(const Work& work);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Work> pending_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class MainQueue {
 public:
  MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  void async(Work work);
  // The eventfd to poll for readability; drain() clears it.
  int wakeFd() const { return wake_.get(); }
  // Runs every pending item on the calling thread; returns how many ran.
  size_t drain();

 private:
  std::mutex mu_;
  std::deque<Work> pending_ GUARDED_BY(mu_);
  foundation::UniqueFd wake_;
};

}  // namespace dispatch
