#pragma once
// TaskGroup runs workers on threads of their own. The first worker to throw
// requests stop for all the others; wait() joins every worker and rethrows
// that first error. The destructor requests stop and joins, so no thread
// outlives the group. add() and wait() are for the owning thread only.

#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "dispatch/thread_annotations.h"

namespace dispatch {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `work` on a new thread; it should return soon after stop is requested.
  void add(std::function<void(std::stop_token)> work);
  void cancelAll() { stop_.request_stop(); }
  std::stop_token token() const { return stop_.get_token(); }
  // Joins every worker, then rethrows the first failure if there was one.
  void wait();

 private:
  std::stop_source stop_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::exception_ptr firstError_ GUARDED_BY(mu_);
};

}  // namespace dispatch
