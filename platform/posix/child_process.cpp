#include "posix/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "dispatch/thread_annotations.h"
#include "foundation/error.h"

extern char** environ;

namespace posix {
namespace {

using foundation::PlatformError;
using foundation::UniqueFd;

PlatformError spawnError(int err, const fs::path& executable) {
  return PlatformError(foundation::domains::kPosix, err,
                       "could not launch " + executable.string() + ": " + std::strerror(err), err);
}

// Owns the file actions and attributes of one posix_spawn call.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Arranges stream `target`; returns the parent's end of a pipe when one was asked for.
  UniqueFd stream(const Stdio& stdio, int target, const fs::path& executable) {
    switch (stdio.kind) {
      case Stdio::Kind::inherit:
        return {};
      case Stdio::Kind::null:
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
        return {};
      case Stdio::Kind::redirect:
        posix_spawn_file_actions_adddup2(&actions_, stdio.fd, target);
        return {};
      case Stdio::Kind::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw spawnError(errno, executable);
        UniqueFd read(ends[0]);
        UniqueFd write(ends[1]);
        const bool childReads = target == STDIN_FILENO;
        UniqueFd& childEnd = childReads ? read : write;
        posix_spawn_file_actions_adddup2(&actions_, childEnd.get(), target);
        childEnds_.push_back(std::move(childEnd));
        return childReads ? std::move(write) : std::move(read);
      }
    }
    return {};
  }

  void chdir(const fs::path& folder) { posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()); }

  // The child becomes the leader of a new process group (its own pid).
  void ownProcessGroup() {
    short flags = 0;
    posix_spawnattr_getflags(&attributes_, &flags);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }

  pid_t run(const fs::path& executable, char* const argv[], char* const envp[]) {
    pid_t pid = -1;
    const int err = posix_spawn(&pid, executable.c_str(), &actions_, &attributes_, argv, envp);
    childEnds_.clear();  // the child holds its own copies now
    if (err != 0) throw spawnError(err, executable);
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  std::vector<UniqueFd> childEnds_;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  bool ownGroup = false;
  std::mutex mu;
  std::condition_variable reapedChanged;
  bool reaped GUARDED_BY(mu) = false;
  int rawStatus GUARDED_BY(mu) = 0;
  int blockingWaiters GUARDED_BY(mu) = 0;  // threads inside a blocking waitpid
  UniqueFd input, output, error;

  void markReaped(int raw) REQUIRES(mu) {
    reaped = true;
    rawStatus = raw;
    reapedChanged.notify_all();
  }

  // waitpid said ECHILD: a blocking waiter of ours has reaped the child and
  // is about to record it, or something outside this class reaped it.
  void settleLostChild(std::unique_lock<std::mutex>& lock) REQUIRES(mu) {
    if (blockingWaiters > 0) {
      reapedChanged.wait(lock, [this]() REQUIRES(mu) { return reaped; });
    } else if (!reaped) {
      markReaped(0);  // its status is lost; it has ended all the same
    }
  }
};

int terminationStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return raw;
}

ChildProcess ChildProcess::spawn(const fs::path& executable, const std::vector<std::string>& arguments,
                                 const SpawnOptions& options) {
  auto state = std::make_unique<State>();
  SpawnPlan plan;
  state->input = plan.stream(options.input, STDIN_FILENO, executable);
  state->output = plan.stream(options.output, STDOUT_FILENO, executable);
  state->error = plan.stream(options.error, STDERR_FILENO, executable);
  if (options.workingDirectory) plan.chdir(*options.workingDirectory);
  if (options.ownProcessGroup) plan.ownProcessGroup();
  state->ownGroup = options.ownProcessGroup;

  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto argvPointers = pointers(argv);
  std::vector<std::string> env = options.environment.value_or(std::vector<std::string>{});
  auto envPointers = pointers(env);
  state->pid = plan.run(executable, argvPointers.data(), options.environment ? envPointers.data() : environ);
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lock(state_->mu);
    reaped = state_->reaped;
  }
  if (reaped) return;
  // Nobody will wait for this child any more: a background waiter reaps it
  // whenever it ends, so it never lingers as a zombie.
  const pid_t pid = state_->pid;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::isRunning() {
  std::unique_lock lock(state_->mu);
  if (state_->reaped) return false;
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(state_->pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return true;
  if (r == state_->pid) {
    state_->markReaped(raw);
  } else {
    state_->settleLostChild(lock);
  }
  return false;
}

int ChildProcess::wait() {
  std::unique_lock lock(state_->mu);
  while (!state_->reaped) {
    ++state_->blockingWaiters;
    lock.unlock();
    int raw = 0;
    const pid_t r = ::waitpid(state_->pid, &raw, 0);
    const int err = errno;
    lock.lock();
    --state_->blockingWaiters;
    if (r == state_->pid) {
      state_->markReaped(raw);
    } else if (err != EINTR && !state_->reaped) {
      state_->settleLostChild(lock);
    }
  }
  return terminationStatus(state_->rawStatus);
}

std::optional<int> ChildProcess::exitStatus() {
  auto raw = rawWaitStatus();
  if (!raw) return std::nullopt;
  return terminationStatus(*raw);
}

std::optional<int> ChildProcess::rawWaitStatus() {
  isRunning();
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) return std::nullopt;
  return state_->rawStatus;
}

void ChildProcess::terminate() {
  std::lock_guard lock(state_->mu);
  // Checked under the lock, so the pid cannot have been reaped and reused.
  if (!state_->reaped) ::kill(state_->pid, SIGTERM);
}

void ChildProcess::signalGroup(int signal) {
  if (state_->ownGroup) ::kill(-state_->pid, signal);
}

UniqueFd ChildProcess::takeInputPipe() { return std::move(state_->input); }
UniqueFd ChildProcess::takeOutputPipe() { return std::move(state_->output); }
UniqueFd ChildProcess::takeErrorPipe() { return std::move(state_->error); }

CapturedRun runCaptured(const fs::path& executable, const std::vector<std::string>& arguments,
                        const SpawnOptions& options) {
  SpawnOptions captured = options;
  captured.output = Stdio::pipe();
  captured.error = Stdio::pipe();
  ChildProcess child = ChildProcess::spawn(executable, arguments, captured);
  std::array<UniqueFd, 2> pipes{child.takeOutputPipe(), child.takeErrorPipe()};
  std::array<std::string*, 2> sinks{};
  CapturedRun run;
  sinks = {&run.output, &run.error};
  std::array<bool, 2> open{true, true};
  while (open[0] || open[1]) {
    std::array<pollfd, 2> fds{};
    for (int i = 0; i < 2; ++i) fds[i] = {open[i] ? pipes[i].get() : -1, POLLIN, 0};
    if (::poll(fds.data(), 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(pipes[i].get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[i] = false;
      }
    }
  }
  run.status = child.wait();
  return run;
}

}  // namespace posix
