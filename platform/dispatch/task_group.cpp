/*
 * Each worker's exception is caught on its own thread and kept in the group, where wait() picks it
 * up after joining.
 */
#include "dispatch/task_group.h"

namespace dispatch {

TaskGroup::~TaskGroup() {
  stop_.request_stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void TaskGroup::add(std::function<void(std::stop_token)> work) {
  threads_.emplace_back([this, work = std::move(work)] {
    try {
      work(stop_.get_token());
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        if (!firstError_) firstError_ = std::current_exception();
      }
      stop_.request_stop();
    }
  });
}

void TaskGroup::wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Dropping the joined threads lets add() be used again, though a stop once requested stays
  // requested.
  threads_.clear();
  std::exception_ptr error;
  {
    std::lock_guard lock(mu_);
    error = firstError_;
    firstError_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace dispatch
