/*
 * Spawns a child with its output on two pipes, drains both until they close, then reaps it and
 * reports how it ended. Child does the work; runChild puts the peak_memory program in front of the
 * command, and runProgram turns the result into a shell-like status.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/temp_home.h"

extern char** environ;

namespace support {

Child::Child(const std::vector<std::string>& argv, const Environment& extraEnvironment,
             const std::filesystem::path& executable) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies that dup2 makes as
  // descriptors 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Extra entries replace inherited ones of the same name.
  for (const auto& [k, v] : extraEnvironment) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const std::string path = executable.empty() ? args.at(0) : executable.string();
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argp.data(), envp.data());
  // The parent's write ends are closed next; while they stayed open, wait() would never see end of
  // file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    ::close(outFd_);
    ::close(errFd_);
    throw std::runtime_error("spawn " + args.at(0) + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so no zombie is left, and closes the pipes.
    wait();
  }
}

// Reads both pipes together, since a child blocked on a full stderr pipe would never finish its
// stdout. A descendant that still holds a write end keeps this waiting, even after the child has
// exited.
ChildResult Child::wait() {
  ChildResult result;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report only POLLHUP, and the read that returns 0 is what ends that
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  waited_ = true;
  result.maxResidentKiB = usage.ru_maxrss;
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  else result.exitStatus = WEXITSTATUS(status);
  return result;
}

ChildResult runChild(const std::vector<std::string>& argv, const Environment& extraEnvironment) {
  // Through peak_memory, so that the figure is the child's own and not this
  // process's pages, which a child carries until its exec. The figure goes
  // in /tmp, not the test's TMPDIR, whose contents tests may count.
  std::string figure = "/tmp/vantle-peak-memory-XXXXXX";
  const int fd = ::mkstemp(figure.data());
  if (fd < 0) throw std::runtime_error("mkstemp " + figure + ": " + std::strerror(errno));
  ::close(fd);
  // peak_memory takes the figure's path first, then the command to run.
  std::vector<std::string> measured = {(binaryDirectory() / "peak_memory").string(), figure};
  measured.insert(measured.end(), argv.begin(), argv.end());
  ChildResult result = Child(measured, extraEnvironment).wait();
  std::ifstream in(figure);
  long kib = 0;
  // An empty or unreadable figure counts as 0.
  result.maxResidentKiB = (in >> kib) ? kib : 0;
  std::filesystem::remove(figure);
  return result;
}

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  Child child(arguments.empty() ? std::vector<std::string>{program.string()} : arguments, {}, program);
  const ChildResult result = child.wait();
  // A child ended by SIGKILL (9) gives 137.
  return {result.signal ? 128 + result.signal : result.exitStatus, result.standardOutput, result.standardError};
}

}  // namespace support
