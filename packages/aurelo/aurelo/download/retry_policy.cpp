/*
 * Sorts download errors by dynamic type, domain and code into retryable ones and cancellations,
 * and works out and performs the pause between attempts. The loop in withRetry hands each failure
 * to delayOrRethrow, which removes a hint wrapper, then either rethrows or returns a delay that
 * goes to wait. The exception_ptr overloads rethrow to reach the object and forward to the
 * reference overloads.
 */
#include "aurelo/download/retry_policy.h"

#include <cmath>
#include <unordered_set>

#include "foundation/numbers.h"

namespace aurelo {
namespace {

bool isRetryableURLCode(int code) {
  switch (code) {
    case -1001:  // timed out
    case -1003:  // cannot find host
    case -1004:  // cannot connect to host
    case -1005:  // network connection lost
    case -1006:  // DNS lookup failed
    case -1008:  // resource unavailable
    case -1009:  // not connected to the internet
    case -1200:  // secure connection failed
      return true;
    default:
      return false;
  }
}

}  // namespace

bool RetryPolicy::isRetryable(const std::exception& error) {
  if (const auto* download = dynamic_cast<const DownloadError*>(&error)) {
    switch (download->kind()) {
      case DownloadError::Kind::rateLimited:
      case DownloadError::Kind::invalidArtifact:
        return true;
      case DownloadError::Kind::downloadFailed: {
        const auto& underlying = download->underlying();
        // An HTTP 503 is retried and a 404 is not. A platform timeout wrapped in downloadFailed is
        // not retried either, because its domain is not "HTTP"; a missing underlying error also
        // gives false.
        return underlying && underlying->domain() == "HTTP" && underlying->code() >= 500 &&
               underlying->code() <= 599;
      }
      default:
        return false;
    }
  }
  if (const auto* platform = dynamic_cast<const foundation::Error*>(&error)) {
    return platform->domain() == foundation::domains::kURL && isRetryableURLCode(platform->code());
  }
  return false;
}

// The pointer must not be null, as std::rethrow_exception requires. A thrown object not derived
// from std::exception counts as not retryable.
bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isRetryable(e);
  } catch (...) {
    return false;
  }
}

bool RetryPolicy::isCancellation(const std::exception& error) {
  if (dynamic_cast<const dispatch::CancellationError*>(&error)) return true;
  // Remembers the visited addresses so that a cyclic chain ends: for a, b, a the second insert of
  // a fails and the loop stops.
  std::unordered_set<const void*> seen;
  const auto* current = dynamic_cast<const foundation::Error*>(&error);
  while (current && seen.insert(current).second) {
    if (current->domain() == foundation::domains::kURL && current->code() == -999) return true;
    if (current->domain() == foundation::domains::kSystem && current->code() == 3072) return true;
    const auto* wrapper = dynamic_cast<const UnderlyingError*>(current);
    // Just an UnderlyingError leads to a further link; with another type the walk ends here.
    current = wrapper ? wrapper->underlying() : nullptr;
  }
  return false;
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isCancellation(e);
  } catch (...) {
    return false;
  }
}

double RetryPolicy::delayOrRethrow(std::exception_ptr thrown, int attempt, int maxAttempts,
                                   double minBackoff, const std::string& label,
                                   const AppLogger& logger) {
  std::optional<double> hint;
  try {
    std::rethrow_exception(thrown);
  } catch (const RetryAfterHint& wrapped) {
    // The handler keeps the hint object alive, so wrapped can still be read after thrown is
    // replaced. From here on, classification, log and rethrow concern the inner error.
    thrown = wrapped.underlying;
    hint = wrapped.retryAfter;
  } catch (...) {
  }
  // Attempts count from 1: with maxAttempts 4 the fourth failure is rethrown, so there are at most
  // three waits.
  if (attempt >= maxAttempts || !isRetryable(thrown)) std::rethrow_exception(thrown);
  const double backoff = minBackoff * std::pow(2.0, attempt - 1);
  // The cap limits the server's wish alone, not the back-off: with a back-off of 1, a hint of 45
  // gives 30, a hint of 0.5 gives 1.
  const double serverWait = hint ? std::min(*hint, kMaxServerWait) : 0.0;
  const double delay = std::max(backoff, serverWait);
  logger.warning("Download attempt " + std::to_string(attempt) + " for " + label +
                 " failed: " + describe(thrown) + ". Retrying in " + foundation::formatFixed(delay, 1) + "s" +
                 (backoff < serverWait ? " (server Retry-After)" : "") + ".");
  return delay;
}

void RetryPolicy::wait(double seconds, const DownloadContext& context) {
  const auto nanoseconds = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  // A stop requested before the wait skips the sleep altogether, and a false result from the
  // sleeper is treated as a stop too.
  if (context.stop.stop_requested() || !context.sleeper->sleepFor(nanoseconds, context.stop))
    throw CancellationError();
}

}  // namespace aurelo
