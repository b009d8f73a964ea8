#pragma once
// The threads one prediction computes on. Every kernel splits its work
// here, the matrix products included: oneDNN always computes on the thread
// that calls it, and the products are cut into chunks like any other work,
// so a prediction has one pool of threads (WorkerPool) and nothing else.
//
// The thread count (executorThreads) fixes how work is cut; whether the
// chunks then run on the pool's team or all on the calling thread, they are
// the same chunks, so results never depend on timing or on the team.

#include <cstdint>
#include <type_traits>
#include <utility>

namespace coreml::mil {

// The thread count a prediction is cut for, read once:
//   VANTLE_EXECUTOR_THREADS when set to a positive number (the tests set 1);
//   else OMP_NUM_THREADS's first number, when set, as for any OpenMP program;
//   else the physical cores of the process's affinity mask, at most
//   kDefaultThreadCap: past eight the encoder's products stop gaining (they
//   share the memory bus) while a larger team waits longer on stragglers.
int executorThreads();
constexpr int kDefaultThreadCap = 8;
// The rule itself, given the two settings (null when unset) and the
// physical cores.
int chooseThreadCount(const char* executorSetting, const char* ompNumThreads, int physicalCores);

// The physical cores among the CPUs of the process's affinity mask (CPUs
// that share a core, hyperthreads, count once); the CPU count when the
// system does not say.
int physicalCoresOfAffinity();

// Makes oneDNN compute on the calling thread alone (its OpenMP thread count
// for this thread becomes 1). Every thread that runs kernels calls it.
void keepProductsOnThisThread();

// A borrowed callable, cheap to pass by value.
class RangeFunction {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeFunction>>>
  RangeFunction(F& f) : object_(&f), call_([](void* o, int64_t b, int64_t e) { (*static_cast<F*>(o))(b, e); }) {}
  void operator()(int64_t begin, int64_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, int64_t, int64_t);
};

// Where a prediction's chunks run.
enum class Placement {
  team,           // the calling thread and up to threads - 1 workers
  callingThread,  // the calling thread alone: a program too small to pay for a team
};

class Parallel {
 public:
  explicit Parallel(int threads = 1, Placement placement = Placement::team)
      : threads_(threads < 1 ? 1 : threads), placement_(placement) {}
  int threads() const noexcept { return threads_; }
  Placement placement() const noexcept { return placement_; }

  // Chunks per thread: enough that a thread the system holds back leaves
  // its share to the others.
  static constexpr int64_t kChunksPerThread = 4;

  // Calls f(begin, end) on disjoint chunks that cover [0, n), each of at
  // least `grain` items, at most kChunksPerThread per thread. The chunks
  // depend on n, grain and the thread count alone, never on timing or
  // placement. When f throws in any chunk, the first exception is rethrown
  // here after the others are done.
  void forRange(int64_t n, int64_t grain, RangeFunction f) const;
  template <typename F>
  void forRange(int64_t n, int64_t grain, F&& f) const {
    forRange(n, grain, RangeFunction(f));
  }

 private:
  int threads_;
  Placement placement_;
};

}  // namespace coreml::mil
