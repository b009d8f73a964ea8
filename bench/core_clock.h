#pragma once
// The clock a core runs at while busy, for benchmarks that relate a rate to
// the core's peak: a chain of dependent integer adds retires one a cycle, so
// adds per second are cycles per second. Eight in a row per turn keep the
// loop's own count and branch off the chain. Reported as the "GHz" counter.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

inline void measureCoreClock(benchmark::State& state) {
  constexpr int64_t kTurns = 1 << 24;
  for (auto _ : state) {
    uint64_t x = 0;
    for (int64_t t = 0; t < kTurns; ++t)
      asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                   "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                   : "+r"(x));
    benchmark::DoNotOptimize(x);
  }
  state.counters["GHz"] = benchmark::Counter(8.0 * kTurns * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace bench
