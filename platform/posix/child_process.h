#pragma once
// ChildProcess: one child started with posix_spawn, its optional pipes, and
// the guarantee that it is always reaped. A ChildProcess that is destroyed
// before its child was waited for hands the pid to a background waiter, so
// no zombie is ever left behind; destroying it never kills the child.
//
// Thread-safe: isRunning(), wait(), terminate() and exitStatus() may be
// called from several threads at once (the child is reaped exactly once).
// Moveable, not copyable.
//
// The child starts with every signal at its default action and an empty
// signal mask, whatever the parent ignores or blocks.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/unique_fd.h"

namespace posix {

namespace fs = std::filesystem;

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind { inherit, inheritUnlessTerminal, null, redirect, pipe };
  Kind kind = Kind::inherit;
  int fd = -1;  // for redirect: the parent's descriptor, duplicated into the child

  static Stdio inherit() { return {}; }
  // Ours, but /dev/null in its place when ours is a terminal: a child that
  // read the terminal would wait for the user's typing, or take it from the
  // shell, and a regular file or pipe we were given still reaches it.
  static Stdio inheritUnlessTerminal() { return {Kind::inheritUnlessTerminal, -1}; }
  static Stdio null() { return {Kind::null, -1}; }
  static Stdio redirect(int fd) { return {Kind::redirect, fd}; }
  static Stdio pipe() { return {Kind::pipe, -1}; }
};

struct SpawnOptions {
  Stdio input;
  Stdio output;
  Stdio error;
  std::optional<fs::path> workingDirectory;              // absent: the parent's
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; absent: the parent's
  // The child leads a process group of its own, which its own children join,
  // so signalGroup() reaches every process it started.
  bool ownProcessGroup = false;
  // The child is killed (SIGKILL) when this process ends, however it ends,
  // SIGKILL included: for a runner's tools and servers, never for what must
  // outlive us (the desktop application, a relaunched agent). Such children
  // are started from one process-wide thread that never ends, since the
  // kernel ties the signal to the starting thread.
  bool diesWithParent = false;
  // The child's file creation mask (absent: ours), so that what a tool
  // creates is owner-only from its first byte (077). Set in the child
  // itself, never by changing this process's mask under its other threads.
  std::optional<mode_t> fileCreationMask;
  // The child and everything it starts die when this process ends, however
  // it ends: the child leads a process group of its own and dies with us (as
  // with ownProcessGroup and diesWithParent), and since a parent-death signal
  // reaches the child alone, a small watcher (/bin/sh) kills the whole group
  // once a socket that only we hold closes without word from us. The word
  // goes when the child is reaped, so what an ended child left running in its
  // group is left alone. For tools that run a user's command line, whose
  // shell or wrapper may start the real work as its own child.
  //
  // The group is a session of its own, without a controlling terminal: as
  // a mere group it would be a background job of our terminal, which stops
  // it (SIGTTIN, SIGTTOU) at its first read of the terminal, change of its
  // modes or write under "stty tostop", and we would wait for it forever.
  // The watcher sits in a group of its own, so that the signals of our job
  // (Ctrl+C, a hang-up, a SIGTERM to the job) end us but not it: it then
  // finds us gone and kills the tool's group, which none of them reach.
  bool groupDiesWithParent = false;
};

class ChildProcess {
 public:
  // Starts `executable` with argv[0] = its path and then `arguments`.
  // Throws foundation::PlatformError (domain NSPOSIXErrorDomain, the errno as
  // code) when the child cannot be started.
  static ChildProcess spawn(const fs::path& executable, const std::vector<std::string>& arguments,
                            const SpawnOptions& options = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;

  // Reaps the child without blocking when it has ended.
  bool isRunning();
  // Blocks until the child ends; returns its termination status.
  int wait();
  // The termination status once the child was reaped.
  std::optional<int> exitStatus();
  // The raw wait status once the child was reaped (for WIFSIGNALED and friends).
  std::optional<int> rawWaitStatus();

  // Sends SIGTERM when the child is still running; does not wait.
  void terminate();
  // Sends `signal` when the child has not been reaped, so never to a pid the
  // system has handed on; does not wait.
  void sendSignal(int signal);
  // Sends `signal` to the child's process group (SpawnOptions::ownProcessGroup),
  // also after the child itself has ended: what it started may live on, and
  // the group's id stays reserved while any member lives. Does nothing for a
  // child without a group of its own; never waits.
  void signalGroup(int signal);

  // The parent's ends of the pipes asked for in SpawnOptions (invalid otherwise).
  foundation::UniqueFd takeInputPipe();
  foundation::UniqueFd takeOutputPipe();
  foundation::UniqueFd takeErrorPipe();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The termination status of a raw wait status: the exit code, or the number
// of the signal that ended the child.
int terminationStatus(int rawWaitStatus);

// Runs a child to its end with both output streams captured.
struct CapturedRun {
  int status = 0;
  std::string output;
  std::string error;
};
CapturedRun runCaptured(const fs::path& executable, const std::vector<std::string>& arguments,
                        const SpawnOptions& options = {});

}  // namespace posix
