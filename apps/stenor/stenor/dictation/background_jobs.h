#pragma once
// BackgroundJobs: work of the agent's runtime state that must not run on the
// main thread (recognition, a paste settling, a server start), each job on a
// thread of its own. A job ends by posting its result to the main queue; it
// never touches the state itself.
//
// run() joins the jobs that have finished before it starts the next, so the
// threads of a long-running agent do not pile up. The destructor requests
// stop on every job's token and joins them all, so no job outlives its
// owner. Owner's thread only (the main thread).

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace stenor {

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // `job` receives a token that is stopped when the owner goes; an exception
  // leaving it is dropped (jobs report their failures as results).
  void run(std::function<void(std::stop_token)> job);
  // Jobs started and not yet joined.
  std::size_t pending() const { return jobs_.size(); }

 private:
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // set as the job's last act (release)
  };
  void joinFinished();
  std::vector<Job> jobs_;
};

}  // namespace stenor
