#pragma once
// RetryPolicy: the retry loop of every hub operation (exponential back-off
// that honours a server's Retry-After) and the classification of errors as
// worth retrying or as cancellation.
//
// DownloadContext carries what a download needs from its caller's task: the
// sleeper that waits between attempts (a fake one in tests, so nothing waits
// in real time) and the stop token that cancels the work.
//
// Stateless; any number of loops may run at once.

#include <chrono>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>

#include "aurelo/download/download_error.h"
#include "aurelo/shared/app_logger.h"
#include "dispatch/clock.h"

namespace aurelo {

struct DownloadContext {
  dispatch::Sleeper* sleeper = &dispatch::systemClock();
  std::stop_token stop{};
};

class RetryPolicy {
 public:
  // Thrown by an attempt around an error whose response asked to wait.
  // Never leaves withRetry: the loop rethrows the error inside.
  struct RetryAfterHint : std::exception {
    RetryAfterHint(std::exception_ptr underlying, double retryAfter)
        : underlying(std::move(underlying)), retryAfter(retryAfter) {}
    const char* what() const noexcept override { return "retry after hint"; }
    std::exception_ptr underlying;
    double retryAfter;  // seconds
  };

  // Calls operation(attempt) for attempt 1, 2, ... until it returns, the
  // error is not retryable, or maxAttempts is reached; then throws that
  // error. Between attempts it waits max(minBackoff x 2^(attempt-1), hint
  // capped at 30 s), logging one warning; a stop during the wait throws
  // CancellationError at once.
  template <typename Operation>
  static auto withRetry(const std::string& label, int maxAttempts, double minBackoff,
                        const AppLogger& logger, const DownloadContext& context,
                        Operation&& operation) -> decltype(operation(1)) {
    for (int attempt = 1;; ++attempt) {
      try {
        return operation(attempt);
      } catch (...) {
        const double delay = delayOrRethrow(std::current_exception(), attempt, maxAttempts,
                                            minBackoff, label, logger);
        wait(delay, context);
      }
    }
  }

  static bool isRetryable(const std::exception& error);
  static bool isRetryable(const std::exception_ptr& error);
  static bool isCancellation(const std::exception& error);
  static bool isCancellation(const std::exception_ptr& error);

  static constexpr double kMaxServerWait = 30;

 private:
  // The delay before the next attempt, after logging it; rethrows the error
  // (unwrapped from its hint) when no attempt is left or it is not retryable.
  static double delayOrRethrow(std::exception_ptr thrown, int attempt, int maxAttempts,
                               double minBackoff, const std::string& label,
                               const AppLogger& logger);
  static void wait(double seconds, const DownloadContext& context);
};

}  // namespace aurelo
