/*
 * Works out how many threads a prediction is cut for, and runs index ranges in chunks on the
 * shared worker pool. The count is fixed once per process from two settings, or failing those from
 * the physical cores in the affinity mask. A Parallel holding such a count then cuts [0, n) in
 * forRange, hands the chunks to the pool with the caller's buffer pool installed, and turns throws
 * inside chunks into one rethrow on the calling thread.
 */
#include "coreml/mil/parallel.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "coreml/mil/tensor.h"
#include "coreml/mil/worker_pool.h"

namespace coreml::mil {

namespace {

// A positive whole number at the start of `text` (OMP_NUM_THREADS may list
// one per nesting level, "4,2"), else 0.
int leadingCount(const char* text, bool whole) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || n <= 0 || (whole && *end != '\0') || (!whole && *end != '\0' && *end != ',')) return 0;
  return int(std::min(n, 1024L));
}

int readNumber(const std::string& path) {
  std::ifstream in(path);
  int value = -1;
  in >> value;
  return in ? value : -1;
}

}  // namespace

int physicalCoresOfAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::max(1u, std::thread::hardware_concurrency()));
  std::set<std::pair<int, int>> cores;
  int cpus = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    ++cpus;
    const std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    int package = readNumber(topology + "physical_package_id"), core = readNumber(topology + "core_id");
    // Core ids repeat across packages, hence the pairs. One CPU without both numbers drops the
    // whole count back to CPUs, hyperthreads included.
    if (package < 0 || core < 0) return std::max(1, CPU_COUNT(&set));
    cores.emplace(package, core);
  }
  return std::max<int>(1, cores.empty() ? cpus : int(cores.size()));
}

int chooseThreadCount(const char* executorSetting, const char* ompNumThreads, int physicalCores) {
  if (int n = leadingCount(executorSetting, true)) return n;
  if (int n = leadingCount(ompNumThreads, false)) return n;
  return std::clamp(physicalCores, 1, kDefaultThreadCap);
}

int executorThreads() {
  static const int threads =
      chooseThreadCount(std::getenv("VANTLE_EXECUTOR_THREADS"), std::getenv("OMP_NUM_THREADS"), physicalCoresOfAffinity());
  return threads;
}

void keepProductsOnThisThread() { omp_set_num_threads(1); }

void Parallel::forRange(int64_t n, int64_t grain, RangeFunction f) const {
  if (n <= 0) return;
  // The division rounds down, which keeps each chunk at grain items or more: n = 100, grain 30 and
  // 2 threads give min(8, 3) = 3 chunks, [0, 33), [33, 66) and [66, 100). An n below twice the
  // grain runs whole on the caller.
  const int64_t chunks = std::min<int64_t>(threads_ * kChunksPerThread, n / std::max<int64_t>(grain, 1));
  if (chunks <= 1) {
    f(0, n);
    return;
  }
  // A kernel fails by throwing; the first failure of any chunk reaches the
  // caller once every chunk is over.
  std::mutex mutex;
  std::exception_ptr failure;
  // A chunk on a worker allocates from the caller's buffers, as the caller would.
  BufferPool* const pool = BufferPool::current();
  auto chunk = [&](int64_t k) {
    BufferPool::Use use(pool);
    try {
      f(n * k / chunks, n * (k + 1) / chunks);
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  WorkerPool::shared().run(chunks, placement_ == Placement::team ? threads_ : 1, ChunkFunction(chunk));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace coreml::mil
