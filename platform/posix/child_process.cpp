#include "posix/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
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

// One step that sets up the child's streams or folder, in order.
struct ChildAction {
  enum class Kind { openNull, dup2, chdir };
  Kind kind;
  int fd = -1;      // dup2: the descriptor to duplicate
  int target = -1;  // openNull, dup2: the descriptor to set
  std::string path;  // chdir
};

// The process-wide thread that starts every child that must die with us.
// The kernel sends a child's parent-death signal when the thread that
// started it ends, not only the process: a child started from a worker
// thread that returns would be killed at once. This thread never ends.
class SpawnerThread {
 public:
  static SpawnerThread& shared() {
    static auto* spawner = new SpawnerThread;  // never destroyed: its thread outlives static destructors
    return *spawner;
  }

  // Runs `job` on the thread and waits for it; its exception is rethrown here.
  void run(const std::function<void()>& job) {
    std::exception_ptr failure;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] {
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard doneLock(mu_);
        done = true;
        changed_.notify_all();
      });
      changed_.notify_all();
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }

 private:
  SpawnerThread() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          changed_.wait(lock, [this]() REQUIRES(mu_) { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
};

// What the child of a spawn that dies with us needs, in the memory it
// shares with us until it execs.
struct CloneArguments {
  pid_t parent;
  const std::vector<ChildAction>* actions;
  bool ownGroup;
  bool ownSession;  // a group that leads a session of its own
  bool diesWithParent;
  int fileCreationMask;  // -1: the parent's
  const char* path;
  char* const* argv;
  char* const* envp;
  volatile int failure = 0;  // the child's errno when it could not exec
};

[[noreturn]] void childFailed(CloneArguments& arguments, int err) {
  arguments.failure = err;
  ::_exit(127);
}

// The child's side of a spawn through clone (one that dies with us or sets
// its own file creation mask), between clone and exec. It
// shares our memory (the parent waits meanwhile) and makes system calls
// only; every signal is blocked on entry.
int becomeChild(void* raw) {
  CloneArguments& arguments = *static_cast<CloneArguments*>(raw);
  // Every handler back to its default before signals are let in: ours
  // would run in our memory.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
  if (arguments.diesWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(arguments, errno);
    if (::getppid() != arguments.parent) childFailed(arguments, ESRCH);  // we died before the signal was armed
  }
  if (arguments.fileCreationMask >= 0) ::umask(static_cast<mode_t>(arguments.fileCreationMask));
  if (arguments.ownSession) {
    if (::setsid() < 0) childFailed(arguments, errno);
  } else if (arguments.ownGroup && ::setpgid(0, 0) != 0) {
    childFailed(arguments, errno);
  }
  for (const ChildAction& action : *arguments.actions) {
    switch (action.kind) {
      case ChildAction::Kind::openNull: {
        const int fd = ::open("/dev/null", O_RDWR);
        if (fd < 0) childFailed(arguments, errno);
        if (fd != action.target) {
          if (::dup2(fd, action.target) < 0) childFailed(arguments, errno);
          ::close(fd);
        }
        break;
      }
      case ChildAction::Kind::dup2:
        if (action.fd == action.target) {
          if (::fcntl(action.target, F_SETFD, 0) != 0) childFailed(arguments, errno);  // keep it across exec
        } else if (::dup2(action.fd, action.target) < 0) {
          childFailed(arguments, errno);
        }
        break;
      case ChildAction::Kind::chdir:
        if (::chdir(action.path.c_str()) != 0) childFailed(arguments, errno);
        break;
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(arguments.path, arguments.argv, arguments.envp);
  childFailed(arguments, errno);
}

// Records how the child's streams and folder are set up, then starts it:
// through posix_spawn, or for a child that dies with us through a clone of
// our own on the spawner thread, since posix_spawn cannot arm the
// parent-death signal (nor set a file creation mask: such a child is cloned
// on the calling thread).
class SpawnPlan {
 public:
  // Arranges stream `target`; returns the parent's end of a pipe when one was asked for.
  UniqueFd stream(const Stdio& stdio, int target, const fs::path& executable) {
    switch (stdio.kind) {
      case Stdio::Kind::inherit:
        return {};
      case Stdio::Kind::inheritUnlessTerminal:
        if (::isatty(target)) actions_.push_back({ChildAction::Kind::openNull, -1, target, {}});
        return {};
      case Stdio::Kind::null:
        actions_.push_back({ChildAction::Kind::openNull, -1, target, {}});
        return {};
      case Stdio::Kind::redirect:
        actions_.push_back({ChildAction::Kind::dup2, stdio.fd, target, {}});
        return {};
      case Stdio::Kind::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw spawnError(errno, executable);
        UniqueFd read(ends[0]);
        UniqueFd write(ends[1]);
        const bool childReads = target == STDIN_FILENO;
        UniqueFd& childEnd = childReads ? read : write;
        actions_.push_back({ChildAction::Kind::dup2, childEnd.get(), target, {}});
        childEnds_.push_back(std::move(childEnd));
        return childReads ? std::move(write) : std::move(read);
      }
    }
    return {};
  }

  void chdir(const fs::path& folder) { actions_.push_back({ChildAction::Kind::chdir, -1, -1, folder.string()}); }

  // The child becomes the leader of a new process group (its own pid).
  void ownProcessGroup() { ownGroup_ = true; }
  // The child leads a new session, and with it a new group, without a
  // controlling terminal.
  void ownSession() { ownGroup_ = ownSession_ = true; }

  // The child's file creation mask (absent: ours).
  void fileCreationMask(std::optional<mode_t> mask) { fileCreationMask_ = mask ? static_cast<int>(*mask) : -1; }

  pid_t run(const fs::path& executable, char* const argv[], char* const envp[], bool diesWithParent) {
    pid_t pid = -1;
    if (diesWithParent) {
      SpawnerThread::shared().run([&] { pid = cloneChild(executable, argv, envp, true); });
    } else if (fileCreationMask_ >= 0) {
      // posix_spawn has no mask of its own to set.
      pid = cloneChild(executable, argv, envp, false);
    } else {
      pid = posixSpawn(executable, argv, envp);
    }
    childEnds_.clear();  // the child holds its own copies now
    return pid;
  }

 private:
  pid_t posixSpawn(const fs::path& executable, char* const argv[], char* const envp[]) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownSession_) {
      flags |= POSIX_SPAWN_SETSID;
    } else if (ownGroup_) {
      posix_spawnattr_setpgroup(&attributes, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    for (const ChildAction& action : actions_) {
      switch (action.kind) {
        case ChildAction::Kind::openNull:
          posix_spawn_file_actions_addopen(&actions, action.target, "/dev/null", O_RDWR, 0);
          break;
        case ChildAction::Kind::dup2:
          posix_spawn_file_actions_adddup2(&actions, action.fd, action.target);
          break;
        case ChildAction::Kind::chdir:
          posix_spawn_file_actions_addchdir_np(&actions, action.path.c_str());
          break;
      }
    }
    pid_t pid = -1;
    const int err = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (err != 0) throw spawnError(err, executable);
    return pid;
  }

  // As posix_spawn itself does: a child on a small stack of its own that
  // shares our memory, while this thread waits until it has exec'd or
  // failed, so its errno comes back through that memory.
  pid_t cloneChild(const fs::path& executable, char* const argv[], char* const envp[], bool diesWithParent) {
    constexpr size_t kStackBytes = 64 * 1024;
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw spawnError(errno, executable);
    CloneArguments arguments{::getpid(),        &actions_,          ownGroup_, ownSession_, diesWithParent,
                             fileCreationMask_, executable.c_str(), argv,      envp};
    // Everything blocked across the clone: no handler of ours may run in
    // the child while it shares our memory.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(becomeChild, static_cast<char*>(stack) + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              &arguments);
    const int err = pid < 0 ? errno : arguments.failure;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kStackBytes);
    if (pid > 0 && err != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (err != 0) throw spawnError(err, executable);
    return pid;
  }

  std::vector<ChildAction> actions_;
  std::vector<UniqueFd> childEnds_;
  bool ownGroup_ = false;
  bool ownSession_ = false;
  int fileCreationMask_ = -1;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts a watcher for a process group: it reads the group's id, then one
// more line, from a socket whose other end we keep, and kills the group when
// the socket closes before that line, which is what happens when we end
// without releasing it. It starts before the child, so that we are watched
// from the moment the group exists but for the write of its id.
struct GroupWatcher {
  UniqueFd socket;  // ours
  std::optional<ChildProcess> process;

  static GroupWatcher start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw spawnError(errno, "/bin/sh");
    GroupWatcher watcher;
    watcher.socket = UniqueFd(ends[0]);
    const UniqueFd theirs(ends[1]);
    SpawnOptions options;
    options.input = Stdio::redirect(theirs.get());
    options.output = Stdio::null();
    options.error = Stdio::null();
    // Out of our group, so that what ends our job leaves it to do its work.
    options.ownProcessGroup = true;
    watcher.process = ChildProcess::spawn(
        "/bin/sh", {"-c", "read -r group || exit 0; read -r word || kill -s KILL -- \"-$group\"", "vantle-group-watch"},
        options);
    return watcher;
  }

  void send(const std::string& line) const {
    while (::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  // The child was reaped: the watcher leaves the group alone and ends, and
  // is reaped here, so that none is left behind when we end soon after.
  void release() {
    if (!socket) return;
    send("\n");
    socket.reset();
    if (process) process->wait();
    process.reset();
  }
};

}  // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  bool ownGroup = false;
  std::optional<GroupWatcher> groupWatcher;  // groupDiesWithParent
  std::mutex mu;
  std::condition_variable reapedChanged;
  bool reaped GUARDED_BY(mu) = false;
  int rawStatus GUARDED_BY(mu) = 0;
  int blockingWaiters GUARDED_BY(mu) = 0;  // threads inside a blocking waitpid
  UniqueFd input, output, error;

  void markReaped(int raw) REQUIRES(mu) {
    reaped = true;
    rawStatus = raw;
    if (groupWatcher) groupWatcher->release();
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
  const bool ownGroup = options.ownProcessGroup || options.groupDiesWithParent;
  if (options.groupDiesWithParent) {
    plan.ownSession();
  } else if (ownGroup) {
    plan.ownProcessGroup();
  }
  plan.fileCreationMask(options.fileCreationMask);
  state->ownGroup = ownGroup;

  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto argvPointers = pointers(argv);
  std::vector<std::string> env = options.environment.value_or(std::vector<std::string>{});
  auto envPointers = pointers(env);
  // Unwatched, the group could outlive us: without a watcher it does not run.
  if (options.groupDiesWithParent) state->groupWatcher = GroupWatcher::start();
  state->pid = plan.run(executable, argvPointers.data(), options.environment ? envPointers.data() : environ,
                        options.diesWithParent || options.groupDiesWithParent);
  if (state->groupWatcher) state->groupWatcher->send(std::to_string(state->pid) + "\n");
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
  std::thread([pid, watcher = std::move(state_->groupWatcher)]() mutable {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (watcher) watcher->release();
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

void ChildProcess::terminate() { sendSignal(SIGTERM); }

void ChildProcess::sendSignal(int signal) {
  std::lock_guard lock(state_->mu);
  // Checked under the lock, so the pid cannot have been reaped and reused.
  if (!state_->reaped) ::kill(state_->pid, signal);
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
