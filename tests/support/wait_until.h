#pragma once
// waitUntil: polls until a condition holds, for tests that wait on another
// thread or process to reach a state. It never sleeps for behaviour: it
// spins briefly, then checks every millisecond so a waiting test leaves the
// processor to what it waits for; the 60 s guard only turns a hang into a
// failure, also on a machine busy with other builds and tests.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace support {

template <typename Predicate>
void waitUntil(Predicate ready) {
  const auto start = std::chrono::steady_clock::now();
  const auto guard = start + std::chrono::seconds(60);
  while (!ready()) {
    const auto now = std::chrono::steady_clock::now();
    ASSERT_LT(now, guard) << "condition never held";
    if (now - start < std::chrono::milliseconds(10)) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace support
