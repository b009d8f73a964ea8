#pragma once
// The threads one prediction computes on. Every kernel between the matrix
// products splits its work here, and oneDNN's products run on the same
// threads (its OpenMP team), so a prediction never has two pools competing
// for the cores.
//
// The thread count is the number of CPUs the process may run on (its
// affinity mask) unless VANTLE_EXECUTOR_THREADS names another; the tests
// set it to 1, as they set OPENBLAS_NUM_THREADS, so that a parallel ctest
// does not oversubscribe the machine.

#include <cstdint>
#include <type_traits>
#include <utility>

namespace coreml::mil {

// VANTLE_EXECUTOR_THREADS when set to a positive number, else the CPUs of
// the process's affinity mask. Read once.
int executorThreads();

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

class Parallel {
 public:
  explicit Parallel(int threads = 1) : threads_(threads < 1 ? 1 : threads) {}
  int threads() const noexcept { return threads_; }

  // Calls f(begin, end) on disjoint chunks that cover [0, n), splitting only
  // when every chunk gets at least `grain` items. The chunks depend on n,
  // grain and the thread count alone, never on timing. f must not throw.
  void forRange(int64_t n, int64_t grain, RangeFunction f) const;
  template <typename F>
  void forRange(int64_t n, int64_t grain, F&& f) const {
    forRange(n, grain, RangeFunction(f));
  }

  // Makes oneDNN's products on this thread use this many threads.
  void bindProducts() const;

  // While alive, oneDNN's products on this thread use one thread when they
  // are too small to share (`work` multiply-adds).
  class SmallProduct {
   public:
    SmallProduct(const Parallel& parallel, double work);
    ~SmallProduct();
    SmallProduct(const SmallProduct&) = delete;
    SmallProduct& operator=(const SmallProduct&) = delete;

   private:
    const Parallel& parallel_;
    bool narrowed_;
  };

 private:
  int threads_;
};

}  // namespace coreml::mil
