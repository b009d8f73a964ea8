#include "stenor/dictation/background_jobs.h"

#include <algorithm>

namespace stenor {

BackgroundJobs::~BackgroundJobs() {
  for (auto& job : jobs_) job.thread.request_stop();
  jobs_.clear();  // each jthread joins
}

void BackgroundJobs::run(std::function<void(std::stop_token)> job) {
  joinFinished();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([job = std::move(job), finished](std::stop_token stop) {
    try {
      job(stop);
    } catch (...) {
      // A job posts its own failures; nothing may escape a thread.
    }
    finished->store(true, std::memory_order_release);
  });
  jobs_.push_back({std::move(thread), std::move(finished)});
}

void BackgroundJobs::joinFinished() {
  // A finished flag is the job's last act, so joining it returns at once.
  std::erase_if(jobs_, [](const Job& job) { return job.finished->load(std::memory_order_acquire); });
}

}  // namespace stenor
