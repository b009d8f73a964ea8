/*
 * Decides when a freshly started child can take requests, polling its health endpoint over a Unix
 * socket until it answers, exits, is cancelled or runs out of time. A detached reader thread keeps
 * the end of the child's standard error, so that an exit can be reported with what the child last
 * wrote. The result is shared through a task object that its waiters block on. The Base64 encoder
 * at the end stands apart from all this.
 */
#include "stenor/runtimes/resident_readiness.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "dispatch/cancellation_error.h"
#include "foundation/unicode.h"
#include "posix/child_process.h"
#include "stenor/runtimes/resident_errors.h"
#include "stenor/runtimes/unix_http.h"

namespace stenor {
namespace {

constexpr auto kLoadLimit = std::chrono::seconds(120);
constexpr auto kProbeInterval = std::chrono::milliseconds(25);
constexpr double kProbeTimeoutSeconds = 1.0;

}  // namespace

std::shared_ptr<OutputTail> OutputTail::follow(foundation::UniqueFd pipe) {
  auto tail = std::make_shared<OutputTail>();
  std::thread([tail, pipe = std::move(pipe)] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
      if (n > 0) {
        tail->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file and read errors other than EINTR both end the loop, so finish() runs and
        // releases the waiters in either case.
        break;
      }
    }
    tail->finish();
  }).detach();
  return tail;
}

void OutputTail::append(const char* bytes, size_t count) {
  std::lock_guard lock(mu_);
  bytes_.append(bytes, count);
  // Drops the oldest bytes: with 4000 held and 200 arriving, the first 104 go. The cut may split a
  // multi-byte character, which text() repairs.
  if (bytes_.size() > kLimit) bytes_.erase(0, bytes_.size() - kLimit);
}

std::string OutputTail::text() {
  std::lock_guard lock(mu_);
  return foundation::repairUTF8(bytes_);
}

void OutputTail::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  ended_.notify_all();
}

void OutputTail::waitForEnd(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ended_.wait(lock, stop, [this]() REQUIRES(mu_) { return finished_; });
}

std::shared_ptr<ReadinessTask> ReadinessTask::finished(std::exception_ptr error) {
  auto task = std::make_shared<ReadinessTask>();
  task->finish(error);
  return task;
}

void ReadinessTask::finish(std::exception_ptr error) {
  std::lock_guard lock(mu_);
  // A later call must not replace an error that a waiter may already have read.
  if (done_) return;
  done_ = true;
  error_ = error;
  changed_.notify_all();
}

bool ReadinessTask::wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return changed_.wait(lock, stop, [this]() REQUIRES(mu_) { return done_; });
}

bool ReadinessTask::isDone() {
  std::lock_guard lock(mu_);
  return done_;
}

// Null both before the outcome is known and after success, so it means something only once
// isDone() or wait() has returned true.
std::exception_ptr ReadinessTask::error() {
  std::lock_guard lock(mu_);
  return error_;
}

void awaitReadiness(const ReadinessProbe& probe, std::stop_token stop) {
  // Counted from startedAt, not from this call, and tested only between probes.
  while (probe.clock->now() < probe.startedAt + kLoadLimit) {
    if (stop.stop_requested()) throw dispatch::CancellationError();
    if (!probe.child->isRunning()) {
      // The child has gone; let the reader take in what it wrote last.
      probe.tail->waitForEnd(stop);
      throw ResidentCleanupError::serverExited(probe.tail->text());
    }
    try {
      if (UnixHTTP::request(probe.socketPath, "GET", "/health", std::nullopt, kProbeTimeoutSeconds, stop).status ==
          200)
        return;
    } catch (const dispatch::CancellationError&) {
      // Rethrown ahead of the general handler, so that a cancellation is not taken for a child
      // that is still loading.
      throw;
    } catch (const std::exception&) {
      // Not listening yet, or still loading: probe again.
    }
    // A status other than 200 arrives here too and is retried like a failed connection.
    if (!probe.pollSleeper->sleepFor(kProbeInterval, stop)) throw dispatch::CancellationError();
  }
  throw ResidentCleanupError::loadTimedOut();
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from sign-extending over their neighbours. "Man"
    // packs to 0x4D616E, whose 6-bit pieces 19, 22, 5 and 46 give "TWFu".
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and two pads, two give three and one: "M" becomes
    // "TQ==", "Ma" becomes "TWE=".
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace stenor
