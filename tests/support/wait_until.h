#pragma once
// waitUntil: spins until a condition holds, for tests that wait on another
// thread or process to reach a state. It never sleeps for behaviour; the
// 20 s guard only turns a hang into a failure.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace support {

template <typename Predicate>
void waitUntil(Predicate ready) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "condition never held";
    std::this_thread::yield();
  }
}

}  // namespace support
