/*
 * Exercises the retry loop, the error classification, the texts of download errors and the scaling
 * of byte progress. The loop tests pass a fake clock in the DownloadContext, let a lambda fail on
 * chosen attempts, and then compare the recorded sleeps with the expected waits. Where the log
 * line matters, standard error is captured around the call. Tables of cases use SCOPED_TRACE so
 * that a failure names its row.
 */
#include "aurelo/download/retry_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "aurelo/download/comma_locale_test_util.h"
#include "aurelo/download/download_progress.h"
#include "support/captured_output.h"
#include "support/temp_home.h"

namespace aurelo {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Turns the recorded sleeps into seconds. Exact comparison of the doubles works here because the
// expected waits are whole seconds.
std::vector<double> sleptSeconds(const dispatch::FakeClock& clock) {
  std::vector<double> seconds;
  for (auto d : clock.sleeps()) seconds.push_back(std::chrono::duration<double>(d).count());
  return seconds;
}

TEST(DownloadError, Descriptions) {
  struct Case {
    DownloadError error;
    int code;
    const char* text;
  };
  // Two rows pin the empty edges: a null underlying error and an empty model list both leave the
  // text ending right after the colon and space, with no placeholder. The rate-limit row shows
  // that the status 429 does not appear in the text.
  const Case cases[] = {
      {DownloadError::rateLimited(429, "m"), 0, "Hugging Face rate limit encountered: m"},
      {DownloadError::downloadFailed("a/b", DownloadError::httpStatusError(404)), 1,
       "Failed to download a/b: The operation couldn\u2019t be completed. (HTTP error 404.)"},
      {DownloadError::downloadFailed("a/b", nullptr), 1, "Failed to download a/b: "},
      {DownloadError::modelNotFound("x"), 2, "Model file not found: x"},
      {DownloadError::htmlErrorResponse("p", "<html>"), 3,
       "HuggingFace returned HTML instead of JSON for p (rate limit or server issue): <html>"},
      {DownloadError::invalidArtifact("p", "empty file"), 4,
       "Downloaded artifact for p is invalid (empty file); refusing to cache it."},
      {DownloadError::networkDisabled("download(vad)"), 5, "Aurelo offline mode: download(vad) blocked"},
      {DownloadError::modelMissing("vad", {"a", "b"}), 6,
       "Aurelo offline mode: required models missing for vad: a, b"},
      {DownloadError::modelMissing("vad", {}), 6, "Aurelo offline mode: required models missing for vad: "},
      {DownloadError::invalidResponse(), 7, "Received an invalid response from Hugging Face."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.domain(), "Aurelo.DownloadError");
  }
}

// Runs both classifiers on each row through their exception_ptr overloads, which forward to the
// reference overloads. No row expects both answers to be true, while several, such as a 404,
// expect neither.
TEST(RetryPolicy, ClassifiesErrors) {
  using foundation::PlatformError;
  const std::string url = foundation::domains::kURL;
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool retryable;
    bool cancellation;
  };
  auto urlError = [&](int code) { return std::make_exception_ptr(PlatformError(url, code, "x")); };
  // The bare timeout -1001 is retryable, yet the same error inside downloadFailed is not, since
  // that kind is judged by HTTP status alone. Code -999 shares the URL domain with the retryable
  // codes but means cancellation.
  const Case cases[] = {
      {"timed out", urlError(-1001), true, false},
      {"cannot find host", urlError(-1003), true, false},
      {"lost", urlError(-1005), true, false},
      {"secure", urlError(-1200), true, false},
      {"bad URL", urlError(-1000), false, false},
      {"cancelled", urlError(-999), false, true},
      {"rate limited", std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true, false},
      {"artifact", std::make_exception_ptr(DownloadError::invalidArtifact("p", "r")), true, false},
      {"http 500", std::make_exception_ptr(DownloadError::downloadFailed("p", DownloadError::httpStatusError(500))), true, false},
      {"http 404", std::make_exception_ptr(DownloadError::downloadFailed("p", DownloadError::httpStatusError(404))), false, false},
      {"wrapped timeout", std::make_exception_ptr(DownloadError::downloadFailed("p", std::make_shared<PlatformError>(url, -1001, "t"))), false, false},
      {"html", std::make_exception_ptr(DownloadError::htmlErrorResponse("p", "s")), false, false},
      {"offline", std::make_exception_ptr(DownloadError::networkDisabled("o")), false, false},
      {"task cancelled", std::make_exception_ptr(CancellationError()), false, true},
      {"stop token", std::make_exception_ptr(dispatch::CancellationError()), false, true},
      {"user cancelled", std::make_exception_ptr(PlatformError(foundation::domains::kSystem, 3072, "c")), false, true},
      {"other", std::make_exception_ptr(std::runtime_error("x")), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable);
    EXPECT_EQ(RetryPolicy::isCancellation(c.error), c.cancellation);
  }
}

// The walk must look past errors that do not match, and must end even if the links form a ring.
TEST(RetryPolicy, CancellationWalksTheUnderlyingChain) {
  auto bottom = std::make_shared<UnderlyingError>(foundation::domains::kSystem, 3072, "user cancelled");
  auto middle = std::make_shared<UnderlyingError>("Other", 1, "middle", bottom);
  // The matching code 3072 sits two links down, so checking just the outer error or its direct
  // cause would miss it.
  const UnderlyingError top("Top", 2, "top", middle);
  EXPECT_TRUE(RetryPolicy::isCancellation(top));

  auto a = std::make_shared<UnderlyingError>("A", 1, "a");
  auto b = std::make_shared<UnderlyingError>("B", 1, "b", a);
  a->setUnderlying(b);  // a cycle
  // Neither error matches, so the walk goes a, b and back to a, where the set of visited addresses
  // ends it. Without that set this call would not return.
  EXPECT_FALSE(RetryPolicy::isCancellation(*a));
  // Opens the ring before the pointers go out of scope, so that a and b cannot keep each other
  // alive.
  a->setUnderlying(nullptr);
}

// The wait is the larger of the back-off, here 1 s, and the capped hint. A hint of 0.5 therefore
// changes nothing, 10 wins, and 45 is cut to 30; the log names the server just when its wait was
// the longer one.
TEST(RetryPolicy, WaitsByBackoffOrServerHint) {
  struct Case {
    const char* what;
    std::optional<double> hint;  // on the first failure
    double firstWait;
    const char* logged;
    bool remark;
  };
  const Case cases[] = {
      {"backoff", std::nullopt, 1.0, "Retrying in 1.0s.", false},
      {"short hint", 0.5, 1.0, "Retrying in 1.0s.", false},
      {"long hint", 10, 10.0, "Retrying in 10.0s (server Retry-After).", true},
      {"capped hint", 45, 30.0, "Retrying in 30.0s (server Retry-After).", true},
  };
  const AppLogger logger("DownloadUtils");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dispatch::FakeClock clock;
    support::CapturedFd capture(STDERR_FILENO);
    // Four attempts are allowed but the second succeeds, so the result is 2 and exactly one sleep
    // is recorded.
    const int value = RetryPolicy::withRetry("file.bin", 4, 1.0, logger, {&clock, {}}, [&](int attempt) {
      if (attempt == 1) {
        auto error = std::make_exception_ptr(DownloadError::rateLimited(429, "m"));
        // With a hint the error travels inside the wrapper, without one it is thrown bare; the
        // loop has to treat both alike.
        if (c.hint) throw RetryPolicy::RetryAfterHint(error, *c.hint);
        std::rethrow_exception(error);
      }
      return attempt;
    });
    EXPECT_EQ(value, 2);
    EXPECT_EQ(sleptSeconds(clock), std::vector<double>{c.firstWait});
    const std::string log = capture.text();
    // The log must describe the inner rate-limit error, which shows that the wrapper was removed
    // before the message was built.
    EXPECT_NE(log.find("Download attempt 1 for file.bin failed: Hugging Face rate limit encountered: m. " +
                       std::string(c.logged)), std::string::npos) << log;
  }
}

// Under a locale with a decimal comma, locale-dependent formatting would print "1,5s"; the log
// must still say "1.5s". The back-off of 1.5 is chosen so that a separator with a meaningful digit
// appears.
TEST(RetryPolicy, WaitIsPrintedTheSameInAnyLocale) {
  support::TempHome home;
  const testing::CommaNumericLocale comma(home);
  // Without an active comma locale the test would pass and prove nothing, so it stops here
  // instead.
  ASSERT_TRUE(comma.active());
  dispatch::FakeClock clock;
  support::CapturedFd capture(STDERR_FILENO);
  RetryPolicy::withRetry("file.bin", 2, 1.5, AppLogger("DownloadUtils"), {&clock, {}}, [](int attempt) {
    if (attempt == 1) throw DownloadError::rateLimited(429, "m");
    return attempt;
  });
  const std::string log = capture.text();
  EXPECT_NE(log.find("Retrying in 1.5s."), std::string::npos) << log;
}

// Covers the three ways to give up: attempts used up after waits, a single permitted attempt, and
// an error that is not retryable.
TEST(RetryPolicy, GivesUpWithTheUnwrappedError) {
  dispatch::FakeClock clock;
  int attempts = 0;
  try {
    RetryPolicy::withRetry("x", 4, 1.0, AppLogger("t"), {&clock, {}}, [&](int) -> int {
      ++attempts;
      // The hint of 0.1 is below each back-off, so the sleeps stay 1, 2 and 4. The wrapper is not
      // a DownloadError, so if it escaped the loop the handler below would not catch it and the
      // test would fail.
      throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(DownloadError::rateLimited(503, "m")), 0.1);
    });
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
  }
  EXPECT_EQ(attempts, 4);
  // Four attempts have three gaps; no sleep follows the last failure.
  EXPECT_EQ(sleptSeconds(clock), (std::vector<double>{1, 2, 4}));

  dispatch::FakeClock once;
  attempts = 0;
  // The error is of a retryable kind, but with maxAttempts 1 the first failure is final and
  // nothing is slept.
  EXPECT_THROW(RetryPolicy::withRetry("x", 1, 1.0, AppLogger("t"), {&once, {}}, [&](int) -> int {
                 ++attempts;
                 throw DownloadError::invalidArtifact("p", "r");
               }),
               DownloadError);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(once.sleeps().empty());

  attempts = 0;
  // Three attempts would remain, yet an HTML answer is not retryable, so the operation runs once.
  EXPECT_THROW(RetryPolicy::withRetry("x", 4, 1.0, AppLogger("t"), {&once, {}}, [&](int) -> int {
                 ++attempts;
                 throw DownloadError::htmlErrorResponse("p", "s");
               }),
               DownloadError);
  EXPECT_EQ(attempts, 1);
}

TEST(RetryPolicy, StopDuringTheWaitCancels) {
  dispatch::FakeClock clock;
  std::stop_source stop;
  EXPECT_THROW(RetryPolicy::withRetry("x", 4, 1.0, AppLogger("t"), {&clock, stop.get_token()}, [&](int) -> int {
                 // The stop is requested inside the attempt, which then fails with a retryable
                 // error. The loop thus gets as far as the wait, which sees the stop and throws
                 // CancellationError in place of the artifact error.
                 stop.request_stop();
                 throw DownloadError::invalidArtifact("p", "r");
               }),
               CancellationError);
}

TEST(ProgressReporter, ScalesAndCapsByteProgress) {
  std::vector<DownloadProgress> reports;
  const ProgressReporter reporter{[&](const DownloadProgress& p) { reports.push_back(p); }, 0.5};
  // With a total of 0 there is no fraction to compute, so no report may be sent.
  reporter.liveBytesCallback(0, 0, 0, 1)(10, 10);
  EXPECT_TRUE(reports.empty());
  // 900 bytes before plus 200 now exceed the total of 1000; the fraction is capped at 1 and scaled
  // by 0.5, giving 0.5. The next call gives 500 / 1000 x 0.5 = 0.25.
  reporter.liveBytesCallback(900, 1000, 3, 5)(200, 200);
  reporter.liveBytesCallback(0, 1000, 0, 5)(500, 1000);
  // Stops the test on a wrong size, because the lines below index the vector.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (DownloadProgress{0.5, DownloadPhase::downloading(3, 5)}));
  EXPECT_EQ(reports[1], (DownloadProgress{0.25, DownloadPhase::downloading(0, 5)}));
}

// isCancellation recognises the hub's error through this base type, so the inheritance must hold,
// and the hub's own text must survive being caught as the base.
TEST(RetryPolicy, HubCancellationIsAnEngineCancellationWithTheHubText) {
  try {
    throw CancellationError();
  } catch (const dispatch::CancellationError& e) {
    EXPECT_EQ(e.description(),
              "The operation couldn\u2019t be completed. (Swift.CancellationError error 1.)");
  }
}

}  // namespace
}  // namespace aurelo
