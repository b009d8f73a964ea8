#include "coreml/mil/parallel.h"

#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace coreml::mil {

namespace {

// libgomp reads its wait policy once, before main, and by default keeps each
// idle thread spinning for some 300,000 rounds after every parallel region.
// A prediction runs hundreds of regions, so on a busy machine the spinning
// threads take the cores that other processes, and our own next kernel,
// need (a long program ran twelve times slower at a load of 40). Unless the
// user chose a policy, a short spin: long enough to catch the next kernel.
void shortSpin(int, char**, char**) {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr)
    ::setenv("GOMP_SPINCOUNT", "10000", 0);
}

// Runs before any library's initialisation, libgomp's included.
[[gnu::section(".preinit_array"), gnu::used]] void (*const kShortSpin)(int, char**, char**) = shortSpin;

}  // namespace

int executorThreads() {
  static const int threads = [] {
    if (const char* text = std::getenv("VANTLE_EXECUTOR_THREADS")) {
      char* end = nullptr;
      long n = std::strtol(text, &end, 10);
      if (end != text && *end == '\0' && n > 0) return int(std::min(n, 1024L));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return threads;
}

void Parallel::forRange(int64_t n, int64_t grain, RangeFunction f) const {
  if (n <= 0) return;
  int64_t chunks = std::min<int64_t>(threads_, n / std::max<int64_t>(grain, 1));
  if (chunks <= 1) {
    f(0, n);
    return;
  }
#ifdef VANTLE_EXECUTOR_PLAIN_THREADS
  // ThreadSanitizer cannot see libgomp's synchronisation, so its builds
  // split the same chunks over plain threads.
  std::vector<std::thread> helpers;
  for (int64_t k = 1; k < chunks; ++k)
    helpers.emplace_back([&, k] {
      omp_set_num_threads(1);  // products called from here stay on this thread
      f(n * k / chunks, n * (k + 1) / chunks);
    });
  f(0, n / chunks);
  for (auto& t : helpers) t.join();
#else
#pragma omp parallel for num_threads(int(chunks)) schedule(static, 1)
  for (int64_t k = 0; k < chunks; ++k) f(n * k / chunks, n * (k + 1) / chunks);
#endif
}

void Parallel::bindProducts() const {
#ifdef VANTLE_EXECUTOR_PLAIN_THREADS
  omp_set_num_threads(1);
#else
  omp_set_num_threads(threads_);
#endif
}

// Below about a million multiply-adds a product takes tens of
// microseconds, less than waking a team of threads costs.
constexpr double kSharedProductWork = 1 << 20;

Parallel::SmallProduct::SmallProduct(const Parallel& parallel, double work)
    : parallel_(parallel), narrowed_(parallel.threads() > 1 && work < kSharedProductWork) {
  if (narrowed_) omp_set_num_threads(1);
}

Parallel::SmallProduct::~SmallProduct() {
  if (narrowed_) parallel_.bindProducts();
}

}  // namespace coreml::mil
