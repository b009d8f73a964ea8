/*
 * Runs a program on a new pseudo-terminal, gathers what it writes there, and reads /proc to find
 * processes stopped below it or still alive in a group. The constructor forks and execs; wait()
 * then alternates draining the master side, a non-blocking waitpid and a /proc scan until the
 * program ends, something below it stops or a time limit passes. The methods share the master
 * descriptor, the gathered output and waited_, which is set once the child is reaped so that its
 * pid is not signalled or waited for again.
 */
#include "support/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "support/wait_until.h"

extern "C" char** environ;

namespace support {
namespace {

namespace fs = std::filesystem;

// A /proc file's text; "" once the process has gone.
std::string readProcFile(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

bool readStatus(pid_t pid, ProcessStatus& status) {
  const fs::path folder = "/proc/" + std::to_string(pid);
  const std::string stat = readProcFile(folder / "stat");
  // Searching from the end copes with any name: in "7 (a) b) S 1 7 7" the last parenthesis leaves
  // " S 1 7 7" to parse.
  const size_t close = stat.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  status.pid = pid;
  if (!(fields >> status.state >> status.parent >> status.group >> status.session)) return false;
  status.command = readProcFile(folder / "cmdline");
  for (char& c : status.command)
    if (c == '\0') c = ' ';
  return true;
}

// The stopped processes below `root`, however deep.
std::vector<ProcessStatus> stoppedProcessesBelow(pid_t root) {
  // The tree is built from one snapshot and walked with an explicit stack. Only processes below
  // `root` are tested, so a stopped `root` is not in the result.
  std::multimap<pid_t, ProcessStatus> byParent;
  for (const auto& process : allProcesses()) byParent.emplace(process.parent, process);
  std::vector<ProcessStatus> stopped;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (auto [at, end] = byParent.equal_range(parent); at != end; ++at) {
      if (at->second.state == 'T') stopped.push_back(at->second);
      parents.push_back(at->second.pid);
    }
  }
  return stopped;
}

}  // namespace

std::vector<ProcessStatus> allProcesses() {
  std::vector<ProcessStatus> processes;
  std::error_code error;
  for (const auto& item : fs::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessStatus status;
    // A process can end between the listing and the read; readStatus() then finds no text and the
    // entry is skipped.
    if (readStatus(std::stoi(name), status)) processes.push_back(status);
  }
  return processes;
}

std::vector<ProcessStatus> livingMembersOfGroup(pid_t group) {
  std::vector<ProcessStatus> members;
  for (const auto& process : allProcesses())
    if (process.group == group && process.state != 'Z') members.push_back(process);
  return members;
}

std::string describeProcesses(const std::vector<ProcessStatus>& processes) {
  std::string out;
  for (const auto& process : processes)
    out += "\n  " + std::to_string(process.pid) + " " + process.state + " " + process.command;
  return out;
}

pid_t waitForToolGroup(const fs::path& file) {
  pid_t group = 0;
  waitUntil([&] {
    // The number is read from the file once; later rounds only count the group's members.
    if (group == 0 && fs::exists(file)) group = std::stoi(readText(file));
    return group > 0 && livingMembersOfGroup(group).size() >= 2;
  });
  EXPECT_GT(group, 0) << "no tool wrote its group to " << file;
  return group;
}

void expectGroupEnds(pid_t group) {
  std::vector<ProcessStatus> left;
  waitUntil([&] {
    left = livingMembersOfGroup(group);
    return left.empty();
  });
  EXPECT_TRUE(left.empty()) << "the tool's group outlived its runner:" << describeProcesses(left);
  if (!left.empty()) ::kill(-group, SIGKILL);
}

TerminalSession::TerminalSession(const std::vector<std::string>& argv, const Environment& extra,
                                 TerminalOptions options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // `extra` goes in last, so its values replace inherited ones, and the map leaves one entry per
  // name.
  for (const auto& [name, value] : extra) merged[name] = value;
  std::vector<std::string> words(argv), variables;
  for (const auto& [name, value] : merged) variables.push_back(name + "=" + value);
  // These arrays point into `words` and `variables`, which must not change until execve. All of it
  // is built before the fork, so the child has no memory to allocate.
  std::vector<char*> args, envp;
  for (auto& word : words) args.push_back(word.data());
  for (auto& variable : variables) envp.push_back(variable.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);

  int slave = -1;
  // On failure pid_ stays -1, so wait() returns a default run at once and the destructor kills
  // nothing.
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  termios modes{};
  ::tcgetattr(slave, &modes);
  // With TOSTOP the kernel sends SIGTTOU to a background job that writes to the terminal, which
  // stops it by default. The mode is set before the fork so that it holds from the program's first
  // write.
  if (options.stopOutputOfBackgroundJobs) modes.c_lflag |= TOSTOP;
  ::tcsetattr(slave, TCSANOW, &modes);
  // After the fork the parent closes its copy of the slave; while it held one, drain() could not
  // notice that the last user of the terminal had gone.
  pid_ = ::fork();
  if (pid_ == 0) {
    // The session's leader with the terminal as its controlling one and as
    // its three streams, as a terminal window starts its shell.
    ::close(master_);
    // A failure in the child shows up in wait() as an exit status: 126 when the terminal could not
    // be taken over, 127 when the program could not be started.
    if (::login_tty(slave) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && !waited_) {
    killStuck(stoppedProcessesBelow(pid_));
  }
  if (master_ >= 0) ::close(master_);
}

std::vector<ProcessStatus> TerminalSession::stoppedBelow() const { return stoppedProcessesBelow(pid_); }

void TerminalSession::type(const std::string& keys) {
  ASSERT_GE(master_, 0) << "the terminal was closed";
  // The master is non-blocking, so keys the terminal has no room for fail the assertion instead of
  // blocking the test.
  ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())) << std::strerror(errno);
}

void TerminalSession::hangUp() {
  // Output still waiting in the terminal would be lost with the close, so it is collected first.
  drain();
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Reads until the non-blocking master has nothing left. On Linux the read fails with EIO once the
// last slave descriptor is closed; closedByAll_ records that, so that wait() stops polling a
// descriptor that would report ready at once every time.
void TerminalSession::drain() {
  if (master_ < 0 || closedByAll_) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing more for now (EAGAIN), or nobody holds the terminal any more.
    if (n == 0 || errno != EAGAIN) closedByAll_ = true;
    return;
  }
}

// The processes are killed by pid because each may be in a group of its own; SIGKILL works on
// stopped processes too. The blocking waitpid then reaps the program, so pid_ must be a child that
// has not been reaped yet.
void TerminalSession::killStuck(const std::vector<ProcessStatus>& stopped) {
  for (const auto& process : stopped) ::kill(process.pid, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
}

TerminalRun TerminalSession::wait() {
  TerminalRun run;
  if (pid_ <= 0 || waited_) return run;
  // The guard only turns a hang into a failure.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    drain();
    int raw = 0;
    const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
    if (reaped == pid_) {
      waited_ = true;
      // The program may have written between the drain above and its end; this second one picks up
      // those last bytes.
      drain();
      if (WIFEXITED(raw)) run.exitStatus = WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) run.signal = WTERMSIG(raw);
      break;
    }
    // Reached only while the program has not been reaped, so a program that has already ended is
    // reported by its status. A run cut short here keeps exitStatus -1 and signal 0.
    run.stoppedBelow = stoppedProcessesBelow(pid_);
    if (!run.stoppedBelow.empty()) {
      killStuck(run.stoppedBelow);
      break;
    }
    if (std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "the program on the terminal never ended";
      killStuck({});
      break;
    }
    // Output wakes the poll early. With no terminal left to watch the count is 0, and the call is
    // just a 5 ms pause before the next round.
    pollfd readable{master_, POLLIN, 0};
    ::poll(&readable, master_ >= 0 && !closedByAll_ ? 1 : 0, 5);
  }
  run.output = output_;
  return run;
}

}  // namespace support
