#pragma once
// The executor's worker threads, one set for the whole process, shared by
// every prediction of every model.
//
// A job is a number of chunks that may run in any order. The calling thread
// always takes part; workers take chunks one at a time from a shared
// counter, so a worker the system does not schedule simply takes none and
// never holds the others up (only a chunk already begun is waited for). The
// caller wakes as many sleeping workers as the job can use, all at once (on
// a busy machine each woken worker waits for its CPU, and waking them in a
// chain would add those waits up); a woken worker that runs late finds the
// chunks taken and goes back to waiting, so a busy machine still gets a
// small team by itself.
// An idle worker spins for kSpin (the next kernel usually follows within
// microseconds) and then sleeps on a condition variable; it never yields,
// since on a busy machine a yield gives the CPU to another process for that
// process's whole time slice. A caller waiting for the last chunks does the
// same. On an idle machine the team stays awake between the kernels of a
// prediction (a sleeping worker takes tens of microseconds to wake, more in
// a virtual machine); on a busy one a waiting thread holds its CPU for at
// most kSpin.
//
// Thread-safe: any number of threads may run jobs at once; workers serve
// them in the order they came. A chunk that starts a job of its own (a
// kernel inside a kernel) runs it on its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace coreml::mil {

// A borrowed callable, cheap to pass by value.
class ChunkFunction {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ChunkFunction>>>
  ChunkFunction(F& f) : object_(&f), call_([](void* o, int64_t k) { (*static_cast<F*>(o))(k); }) {}
  void operator()(int64_t chunk) const { call_(object_, chunk); }

 private:
  void* object_;
  void (*call_)(void*, int64_t);
};

class WorkerPool {
 public:
  // How long an idle thread spins before it sleeps.
  explicit WorkerPool(std::chrono::nanoseconds spin);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool (never destroyed, so no exit waits for its threads).
  // It waits kSpin before sleeping unless OMP_WAIT_POLICY asks otherwise:
  // "passive" sleeps at once, "active" waits 10 ms.
  static WorkerPool& shared();
  static constexpr std::chrono::microseconds kSpin{1000};
  // The spin for an OMP_WAIT_POLICY value (null when unset).
  static std::chrono::nanoseconds spinForPolicy(const char* ompWaitPolicy);

  // Calls f(k) once for every k in [0, chunks), on the calling thread and
  // at most team - 1 workers, and returns when every call has returned.
  // f must not throw. Workers the system will not start (a task or
  // address-space limit) leave the job to the workers the pool has, or to
  // the calling thread alone; a later job tries to start them again.
  void run(int64_t chunks, int team, ChunkFunction f);

  // How every pool starts a worker thread: std::thread, or what a test
  // injects (null restores it). A start fails by throwing std::system_error,
  // as std::thread does when the system has no thread to give.
  using ThreadStart = std::thread (*)(std::function<void()> body);
  static void useThreadStart(ThreadStart start);

  // The processor time workers spent on chunks of jobs the calling thread
  // started, summed over the thread's life: with its own processor time
  // (threadTime), the whole work of what it ran. Processor time, not wall
  // time: a thread another process holds back has done no more work.
  static std::chrono::nanoseconds helperTime();
  // The processor time the calling thread has used.
  static std::chrono::nanoseconds threadTime();

  // Workers started so far (they are started on first need).
  int workers() const;
  // Jobs whose team had more than the caller, since the pool started.
  int64_t sharedJobs() const noexcept { return sharedJobs_.load(std::memory_order_relaxed); }

 private:
  struct Job;
  void work();
  Job* openJob();  // REQUIRES(mutex_)
  void startWorkers(int count);  // REQUIRES(mutex_)
  void takeChunks(Job& job);
  template <typename Ready>
  bool spinUntil(Ready ready) const;

  const std::chrono::nanoseconds spin_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // workers sleep here
  std::condition_variable left_;  // callers wait here for the last helper to leave
  std::deque<Job*> jobs_;         // GUARDED_BY(mutex_): jobs that may still take helpers
  std::vector<std::thread> threads_;  // GUARDED_BY(mutex_)
  int sleeping_ = 0;                  // GUARDED_BY(mutex_)
  bool stopping_ = false;             // GUARDED_BY(mutex_)
  // Bumped (release) whenever a job is listed, so that spinning workers
  // notice one without taking the lock.
  std::atomic<uint64_t> listed_{0};
  std::atomic<int64_t> sharedJobs_{0};
};

}  // namespace coreml::mil
