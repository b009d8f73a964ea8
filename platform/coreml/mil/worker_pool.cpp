#include "coreml/mil/worker_pool.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <strings.h>
#include <time.h>

namespace coreml::mil {

namespace {

using Clock = std::chrono::steady_clock;

// Set while this thread runs a chunk: a job started from inside one runs
// on this thread alone, so no job ever waits for a worker that waits for it.
thread_local bool insideChunk = false;
// Time the workers spent on jobs this thread started (see helperTime).
thread_local std::chrono::nanoseconds helpersBusy{0};

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

// What useThreadStart injected. Relaxed: a test sets it before the jobs it
// means it for, and a pool reads it only to start a thread.
std::atomic<WorkerPool::ThreadStart> injectedStart{nullptr};

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

struct WorkerPool::Job {
  Job(ChunkFunction function, int64_t count, int size) : f(function), chunks(count), team(size) {}
  const ChunkFunction f;
  const int64_t chunks;
  const int team;
  std::atomic<int64_t> next{0};
  // Workers in the job: joined under mutex_ while it is listed, left
  // without the lock (acq_rel, so the caller that reads 0 with acquire sees
  // every chunk they ran).
  std::atomic<int> helpers{0};
  std::atomic<int64_t> helperNanoseconds{0};
};

WorkerPool::WorkerPool(std::chrono::nanoseconds spin) : spin_(spin) {}

void WorkerPool::useThreadStart(ThreadStart start) { injectedStart.store(start, std::memory_order_relaxed); }

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::chrono::nanoseconds WorkerPool::spinForPolicy(const char* policy) {
  if (policy && strcasecmp(policy, "passive") == 0) return std::chrono::nanoseconds(0);
  if (policy && strcasecmp(policy, "active") == 0) return std::chrono::milliseconds(10);
  return kSpin;
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool(spinForPolicy(std::getenv("OMP_WAIT_POLICY")));
  return *pool;
}

int WorkerPool::workers() const {
  std::lock_guard lock(mutex_);
  return int(threads_.size());
}

std::chrono::nanoseconds WorkerPool::helperTime() { return helpersBusy; }

std::chrono::nanoseconds WorkerPool::threadTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

template <typename Ready>
bool WorkerPool::spinUntil(Ready ready) const {
  if (spin_.count() <= 0) return ready();
  // A waiting thread never yields: on a busy machine a yield hands the CPU
  // to the process beside it for that process's whole time slice, several
  // milliseconds, while the chunks waiting for this thread take a fraction
  // of one. It spins briefly and then sleeps, and a sleeping thread that is
  // woken runs as soon as the system lets it.
  const auto start = Clock::now();
  for (int k = 1;; ++k) {
    if (ready()) return true;
    if (k % 64 == 0 && Clock::now() - start >= spin_) return ready();
    pause();
  }
}

WorkerPool::Job* WorkerPool::openJob() {
  for (Job* job : jobs_)
    if (job->next.load(std::memory_order_relaxed) < job->chunks && job->helpers.load(std::memory_order_relaxed) + 1 < job->team)
      return job;
  return nullptr;
}

void WorkerPool::takeChunks(Job& job) {
  insideChunk = true;
  for (int64_t k; (k = job.next.fetch_add(1, std::memory_order_relaxed)) < job.chunks;) job.f(k);
  insideChunk = false;
}

void WorkerPool::work() {
  // oneDNN called from a chunk computes on this thread alone; the pool is
  // where the parallelism lives.
  omp_set_num_threads(1);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (Job* job = openJob()) {
      job->helpers.fetch_add(1, std::memory_order_relaxed);
      // One more while there is work for one more: a worker that fell asleep
      // after the caller woke the others.
      if (sleeping_ > 0 && job->next.load(std::memory_order_relaxed) + 1 < job->chunks &&
          job->helpers.load(std::memory_order_relaxed) + 1 < job->team)
        wake_.notify_one();
      lock.unlock();
      const auto start = threadTime();
      takeChunks(*job);
      job->helperNanoseconds.fetch_add((threadTime() - start).count(), std::memory_order_relaxed);
      // The job may be gone as soon as the count reaches zero.
      const bool last = job->helpers.fetch_sub(1, std::memory_order_acq_rel) == 1;
      lock.lock();
      if (last) left_.notify_all();
      continue;
    }
    const uint64_t seen = listed_.load(std::memory_order_acquire);
    lock.unlock();
    const bool listed = spinUntil([&] { return listed_.load(std::memory_order_acquire) != seen; });
    lock.lock();
    if (listed) continue;
    ++sleeping_;
    wake_.wait(lock, [&] { return stopping_ || openJob() != nullptr; });
    --sleeping_;
  }
}

void WorkerPool::startWorkers(int count) {
  const ThreadStart injected = injectedStart.load(std::memory_order_relaxed);
  const ThreadStart start = injected ? injected : startThread;
  while (int(threads_.size()) < count) {
    // Room first: a started thread must never be dropped unjoined.
    threads_.reserve(threads_.size() + 1);
    try {
      threads_.push_back(start([this] { work(); }));
    } catch (const std::system_error&) {
      // The system has no thread to give: the job runs on the workers there
      // are (or its caller alone), since no chunk waits for a given worker.
      return;
    }
  }
}

void WorkerPool::run(int64_t chunks, int team, ChunkFunction f) {
  if (chunks <= 0) return;
  if (insideChunk || team <= 1 || chunks == 1) {
    for (int64_t k = 0; k < chunks; ++k) f(k);
    return;
  }
  Job job(f, chunks, int(std::min<int64_t>(team, chunks)));
  {
    std::lock_guard lock(mutex_);
    startWorkers(job.team - 1);
    jobs_.push_back(&job);
    listed_.fetch_add(1, std::memory_order_release);
    // Every sleeping worker the job can use is woken at once: on a busy
    // machine each woken worker waits for its CPU, and waking them one
    // after another would add those waits up.
    for (int k = std::min(sleeping_, job.team - 1); k > 0; --k) wake_.notify_one();
  }
  takeChunks(job);
  {
    // Every chunk is taken: nobody may join any more.
    std::lock_guard lock(mutex_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  }
  auto alone = [&] { return job.helpers.load(std::memory_order_acquire) == 0; };
  if (!spinUntil(alone)) {
    std::unique_lock lock(mutex_);
    left_.wait(lock, alone);
  }
  const auto helped = std::chrono::nanoseconds(job.helperNanoseconds.load(std::memory_order_relaxed));
  helpersBusy += helped;
  if (helped.count() > 0) sharedJobs_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace coreml::mil
