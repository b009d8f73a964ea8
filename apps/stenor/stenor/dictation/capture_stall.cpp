/*
 * Bounds the wait for a capture call's outcome, and records which calls have begun and not ended.
 * finish() and wait() settle under one mutex whether the outcome is delivered or the call
 * abandoned; a later finish() then returns false.
 */
#include "stenor/dictation/capture_stall.h"

#include <algorithm>

namespace stenor {

bool BoundedCaptureCall::finish(Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    result_ = std::move(outcome);
  }
  // Comes after result_ is stored, so the wait it wakes finds the outcome.
  done_.request_stop();
  return true;
}

std::optional<BoundedCaptureCall::Outcome> BoundedCaptureCall::wait(dispatch::Duration timeout,
                                                                    dispatch::Clock& clock) {
  clock.sleepFor(timeout, done_.get_token());
  std::lock_guard lock(mu_);
  // An outcome stored by now counts, even if the clock ran out at the same moment.
  if (result_) return result_;
  abandoned_ = true;
  return std::nullopt;
}

std::mutex& CaptureStall::mu() {
  static std::mutex m;
  return m;
}

std::map<std::string, dispatch::SystemTime>& CaptureStall::outstanding() {
  static std::map<std::string, dispatch::SystemTime> calls;
  return calls;
}

void CaptureStall::begin(const std::string& key, dispatch::SystemTime now) {
  std::lock_guard lock(mu());
  // A second begin() under the same key replaces the earlier time.
  outstanding()[key] = now;
}

void CaptureStall::end(const std::string& key) {
  std::lock_guard lock(mu());
  outstanding().erase(key);
}

std::optional<dispatch::SystemTime> CaptureStall::oldestOutstanding() {
  std::lock_guard lock(mu());
  const auto& calls = outstanding();
  if (calls.empty()) return std::nullopt;
  // The map is ordered by key, so the earliest time has to be searched for.
  return std::min_element(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
           return a.second < b.second;
         })->second;
}

}  // namespace stenor
