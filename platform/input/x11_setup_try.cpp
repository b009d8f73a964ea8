#include "input/x11_setup_try.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "dispatch/thread_annotations.h"
#include "foundation/text_units.h"

namespace input {
namespace {

// Long enough for a loaded machine or a slow network's server to answer,
// short enough that the caller (the agent's main thread, at worst) is soon
// free again.
constexpr auto kAnswerTime = std::chrono::seconds(4);
constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr const char* kThreadName = "x-setup-try";

// One connection setup, shared by the thread making it and those waiting
// for it.
struct Attempt {
  explicit Attempt(std::chrono::steady_clock::time_point until) : deadline(until) {}
  const std::chrono::steady_clock::time_point deadline;
  std::mutex mu;
  std::condition_variable finished;
  bool done GUARDED_BY(mu) = false;
  SetupAnswer answer GUARDED_BY(mu);
};

// The attempts still waiting for their server, by display name. Never
// destroyed: a thread a silent server keeps may outlive the statics.
struct Pending {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Attempt>> byName GUARDED_BY(mu);
};
Pending& pending() {
  static Pending* const all = new Pending;
  return *all;
}

// Gives this thread a file table of its own whose descriptor 2 is a capture
// in memory (a long refusal never blocks on it). Its copies of the process's
// other descriptors are closed first: a thread a silent server keeps would
// otherwise hold pipes and sockets open for good. False when the table
// cannot be set apart; the library then writes to the process's standard
// error as it would without the try.
bool captureStandardErrorApart() {
  if (::unshare(CLONE_FILES) != 0) return false;
  ::close_range(0, ~0U, 0);
  const int capture = ::memfd_create("vantle-x-library-output", MFD_CLOEXEC);
  if (capture < 0) return true;  // the library's words are lost then, not misplaced
  if (capture != STDERR_FILENO) {
    ::dup2(capture, STDERR_FILENO);
    ::close(capture);
  }
  return true;
}

std::string capturedOutput() {
  std::string output;
  char buffer[4096];
  for (ssize_t got; output.size() < kOutputLimit &&
                    (got = ::pread(STDERR_FILENO, buffer, sizeof buffer, off_t(output.size()))) > 0;)
    output.append(buffer, std::size_t(got));
  return output;
}

// The whole try, on the attempt's own thread.
SetupAnswer connectApart(const std::string& name) {
  const bool apart = captureStandardErrorApart();
  xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
  SetupAnswer answer;
  answer.accepted = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  if (apart && !answer.accepted) answer.cause = foundation::trimWhitespaceAndNewlines(capturedOutput());
  return answer;
}

void run(const std::string& name, const std::shared_ptr<Attempt>& attempt) {
  pthread_setname_np(pthread_self(), kThreadName);
  SetupAnswer answer = connectApart(name);
  {
    Pending& all = pending();
    std::lock_guard lock(all.mu);
    const auto found = all.byName.find(name);
    if (found != all.byName.end() && found->second == attempt) all.byName.erase(found);
  }
  std::lock_guard lock(attempt->mu);
  attempt->answer = std::move(answer);
  attempt->done = true;
  attempt->finished.notify_all();
}

// Starts the attempt's thread with every signal blocked: a handler run there
// would write to descriptors of the process's table by number, which in the
// thread's own table are closed or are its capture and its connection.
void start(const std::string& name, const std::shared_ptr<Attempt>& attempt) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    // Detached: a silent server may keep it past every caller.
    std::thread([name, attempt] { run(name, attempt); }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

SetupAnswer trySetup(const std::string& name) {
  std::shared_ptr<Attempt> attempt;
  {
    Pending& all = pending();
    std::lock_guard lock(all.mu);
    std::shared_ptr<Attempt>& slot = all.byName[name];
    if (!slot) {
      auto started = std::make_shared<Attempt>(std::chrono::steady_clock::now() + kAnswerTime);
      try {
        start(name, started);
      } catch (const std::system_error&) {
        all.byName.erase(name);
        return {.accepted = true, .cause = {}};  // no thread to spare: Xlib's own open, unbounded, decides
      }
      slot = std::move(started);
    }
    attempt = slot;
  }
  std::unique_lock lock(attempt->mu);
  if (!attempt->finished.wait_until(lock, attempt->deadline, [&] { return attempt->done; }))
    return {.accepted = false, .cause = std::string(kDisplayDidNotAnswer)};
  return attempt->answer;
}

}  // namespace input
