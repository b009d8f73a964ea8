#include "posix/child_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "foundation/error.h"
#include "foundation/unique_fd.h"
#include "posix/process_info.h"
#include "support/wait_until.h"
#include "support/temp_home.h"

namespace posix {
namespace {

// A child that dies with us is started another way (a clone on the spawner
// thread): every option must come out the same.
const bool kBothWays[] = {false, true};

SpawnOptions way(bool diesWithParent) {
  SpawnOptions options;
  options.diesWithParent = diesWithParent;
  return options;
}

TEST(ChildProcess, CapturesBothStreamsAndStatus) {
  for (const bool dies : kBothWays) {
    SCOPED_TRACE(dies ? "dies with parent" : "outlives parent");
    CapturedRun run = runCaptured("/bin/sh", {"-c", "printf out; printf err >&2; exit 7"}, way(dies));
    EXPECT_EQ(run.output, "out");
    EXPECT_EQ(run.error, "err");
    EXPECT_EQ(run.status, 7);
    // Standard error joined to the output pipe, in order, and input from nothing.
    SpawnOptions joined = way(dies);
    joined.input = Stdio::null();
    joined.output = Stdio::pipe();
    joined.error = Stdio::redirect(STDOUT_FILENO);
    ChildProcess child = ChildProcess::spawn("/bin/sh", {"-c", "if read x; then exit 9; fi; printf a; printf b >&2; printf c"}, joined);
    const foundation::UniqueFd output = child.takeOutputPipe();
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(output.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(child.wait(), 0) << "9: the input was not empty";
    EXPECT_EQ(text, "abc");
  }
}

TEST(ChildProcess, PassesArgumentsUnchangedAndHonoursEnvironmentAndFolder) {
  support::TempHome home;
  for (const bool dies : kBothWays) {
    SCOPED_TRACE(dies ? "dies with parent" : "outlives parent");
    SpawnOptions options = way(dies);
    options.environment = std::vector<std::string>{"GREETING=a b 'c'"};
    options.workingDirectory = home.root();
    CapturedRun run = runCaptured(
        "/bin/sh", {"-c", "printf '%s|%s|%s' \"$1\" \"$GREETING\" \"$PWD\"", "sh", "x $(y) \"z\""}, options);
    EXPECT_EQ(run.output, "x $(y) \"z\"|a b 'c'|" + home.root().string());
  }
}

// A tool's files are owner-only from their first byte when asked, started
// either way, with streams and folder as without the mask; our own mask
// never changes.
TEST(ChildProcess, TheChildsFileCreationMaskIsItsOwn) {
  support::TempHome home;
  const mode_t ours = ::umask(022);
  struct Row {
    bool dies;
    std::optional<mode_t> mask;
    const char* expected;  // the child's umask, then its new file's mode
  } rows[] = {
      {false, 077, "0077 600"}, {true, 077, "0077 600"}, {false, std::nullopt, "0022 644"}, {true, std::nullopt, "0022 644"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.dies ? "dies with parent" : "outlives parent") + (row.mask ? ", masked" : ""));
    SpawnOptions options = way(row.dies);
    options.fileCreationMask = row.mask;
    options.workingDirectory = home.root();
    std::filesystem::remove(home.root() / "made");
    CapturedRun run = runCaptured("/bin/sh", {"-c", "umask | tr -d '\\n'; echo x > made; stat -c ' %a' made"}, options);
    EXPECT_EQ(run.output, std::string(row.expected) + "\n");
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(::umask(022), 022u) << "the parent's mask changed";
  }
  ::umask(ours);
}

// Our standard input, unless it is a terminal: then /dev/null in its place.
// A child whose group dies with us leads a session of its own, so that no
// terminal of ours is its controlling one.
TEST(ChildProcess, AToolGetsOurInputUnlessItIsATerminalAndNoTerminalOfOurs) {
  support::TempHome home;
  const auto file = home.root() / "input.txt";
  support::writeText(file, "given");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const foundation::UniqueFd terminal(slave), masterEnd(master);
  const foundation::UniqueFd given(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const foundation::UniqueFd ours(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  const struct {
    const char* name;
    int input;
    const char* seen;
  } rows[] = {{"a terminal", terminal.get(), "/dev/null"}, {"a file", given.get(), file.c_str()}};
  for (const auto& row : rows) {
    for (const bool groupDies : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (groupDies ? ", group dies with us" : ""));
      ASSERT_EQ(::dup2(row.input, STDIN_FILENO), STDIN_FILENO);
      SpawnOptions options;
      options.input = Stdio::inheritUnlessTerminal();
      options.groupDiesWithParent = groupDies;
      // The shell's session id is the sixth field of its stat line.
      CapturedRun run = runCaptured(
          "/bin/sh",
          {"-c", "readlink /proc/self/fd/0; [ \"$(awk '{print $6}' /proc/$$/stat)\" -eq $$ ] && echo leads; true"},
          options);
      ::dup2(ours.get(), STDIN_FILENO);
      EXPECT_EQ(run.output, std::string(row.seen) + "\n" + (groupDies ? "leads\n" : "")) << run.error;
    }
  }
}

TEST(ChildProcess, MissingExecutableThrowsWithErrno) {
  for (const bool dies : kBothWays) {
    SCOPED_TRACE(dies ? "dies with parent" : "outlives parent");
    try {
      ChildProcess::spawn("/nonexistent/tool", {}, way(dies));
      FAIL() << "spawned";
    } catch (const foundation::PlatformError& e) {
      EXPECT_EQ(e.code(), ENOENT);
      EXPECT_NE(e.description().find("/nonexistent/tool"), std::string::npos);
    }
  }
}

TEST(ChildProcess, TerminateEndsChildBySignalAndWaitReaps) {
  SpawnOptions options;
  options.output = Stdio::null();
  ChildProcess child = ChildProcess::spawn("/bin/sleep", {"60"}, options);
  EXPECT_TRUE(child.isRunning());
  child.terminate();
  EXPECT_EQ(child.wait(), SIGTERM);
  ASSERT_TRUE(child.rawWaitStatus());
  EXPECT_TRUE(WIFSIGNALED(*child.rawWaitStatus()));
  EXPECT_FALSE(child.isRunning());
  EXPECT_FALSE(isProcessAlive(child.pid()));
}

TEST(ChildProcess, ChildStartsWithDefaultSignalsEvenWhenParentIgnoresThem) {
  for (const bool dies : kBothWays) {
    SCOPED_TRACE(dies ? "dies with parent" : "outlives parent");
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &previous);
    ChildProcess child = ChildProcess::spawn("/bin/sleep", {"60"}, way(dies));
    ::sigaction(SIGTERM, &previous, nullptr);
    child.terminate();
    EXPECT_EQ(child.wait(), SIGTERM);
  }
}

TEST(ChildProcess, AGroupSignalReachesWhatTheChildStartedEvenAfterItEnded) {
  support::TempHome home;
  for (const bool dies : kBothWays) {
    SCOPED_TRACE(dies ? "dies with parent" : "outlives parent");
    const auto pidFile = home.root() / (dies ? "dying-grandchild.pid" : "grandchild.pid");
    SpawnOptions options = way(dies);
    options.ownProcessGroup = true;
    // The child starts a grandchild and leaves at once.
    ChildProcess child = ChildProcess::spawn(
        "/bin/sh", {"-c", "sleep 300 & echo $! > " + pidFile.string() + ".tmp; mv " + pidFile.string() + ".tmp " +
                              pidFile.string()},
        options);
    EXPECT_EQ(child.wait(), 0);
    support::waitUntil([&] { return std::filesystem::exists(pidFile); });
    const pid_t grandchild = std::stoi(support::readText(pidFile));
    EXPECT_EQ(::getpgid(grandchild), child.pid());
    EXPECT_TRUE(isProcessAlive(grandchild));
    child.signalGroup(SIGKILL);
    support::waitUntil([&] { return !isProcessAlive(grandchild); });
  }

  // Without a group of its own nothing is sent: the group is the parent's.
  ChildProcess plain = ChildProcess::spawn("/bin/sh", {"-c", "exit 0"});
  plain.wait();
  plain.signalGroup(SIGKILL);
}

// The parent of `pid`; 0 once it is gone.
pid_t parentOf(pid_t pid) {
  const foundation::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[1024];
  const ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
  if (n <= 0) return 0;
  const std::string stat(buffer, static_cast<size_t>(n));
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));  // after ") S "
}

// How many live children of ours watch a group for a child that dies with us.
int groupWatchers() {
  int count = 0;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parentOf(pid) != ::getpid()) continue;
    const auto arguments = commandLine(pid);
    if (arguments && !arguments->empty() && arguments->back() == "vantle-group-watch" && isProcessAlive(pid))
      ++count;
  }
  return count;
}

// A child whose group dies with us leads its own group, and once it is
// reaped its group's watcher goes and leaves alone what the child left
// running, whether it was waited for or dropped.
TEST(ChildProcess, AGroupThatDiesWithUsIsLeftAloneOnceItsChildIsReaped) {
  support::TempHome home;
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "waited for");
    const auto pidFile = home.root() / (dropped ? "dropped.pid" : "waited.pid");
    SpawnOptions options;
    options.groupDiesWithParent = true;
    std::optional<ChildProcess> child = ChildProcess::spawn(
        "/bin/sh", {"-c", "sleep 300 & echo $! > " + pidFile.string() + ".tmp; mv " + pidFile.string() + ".tmp " +
                              pidFile.string()},
        options);
    const pid_t leader = child->pid();
    EXPECT_EQ(groupWatchers(), 1);
    if (dropped) {
      child.reset();
    } else {
      EXPECT_EQ(child->wait(), 0);
    }
    support::waitUntil([&] { return std::filesystem::exists(pidFile); });
    const pid_t grandchild = std::stoi(support::readText(pidFile));
    EXPECT_EQ(::getpgid(grandchild), leader);
    support::waitUntil([&] { return groupWatchers() == 0; });
    EXPECT_TRUE(isProcessAlive(grandchild)) << "the watcher killed the group of a reaped child";
    ::kill(-leader, SIGKILL);
    support::waitUntil([&] { return !isProcessAlive(grandchild); });
  }
}

TEST(ChildProcess, DroppedChildIsReapedInTheBackground) {
  pid_t pid;
  {
    ChildProcess child = ChildProcess::spawn("/bin/true", {});
    pid = child.pid();
  }
  // The background waiter reaps it: once reaped, the id no longer names a zombie of ours.
  support::waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  EXPECT_FALSE(isProcessAlive(pid));
}

TEST(ChildProcess, ConcurrentWaitersAllSeeTheStatus) {
  ChildProcess child = ChildProcess::spawn("/bin/sh", {"-c", "exit 5"});
  int a = -1, b = -1;
  std::thread first([&] { a = child.wait(); });
  std::thread second([&] {
    while (child.isRunning()) std::this_thread::yield();
    b = *child.exitStatus();
  });
  first.join();
  second.join();
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 5);
}

TEST(ProcessInfo, ExecutablePathOfSelfAndOfAGoneProcess) {
  auto self = executablePath(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::read_symlink("/proc/self/exe").string());
  ChildProcess child = ChildProcess::spawn("/bin/true", {});
  child.wait();
  EXPECT_FALSE(executablePath(child.pid()));
}

TEST(ProcessInfo, CommandLineKeepsEveryArgumentAsGiven) {
  SpawnOptions options;
  options.input = Stdio::pipe();
  ChildProcess child = ChildProcess::spawn("/bin/sh", {"-c", "read line", "sh", "", "a b"}, options);
  // The parent may run on before the kernel has set up the new program's arguments.
  std::optional<std::vector<std::string>> arguments;
  support::waitUntil([&] { return (arguments = commandLine(child.pid())).has_value(); });
  child.takeInputPipe();  // end of input: the shell's read returns and it exits
  child.wait();
  ASSERT_TRUE(arguments);
  EXPECT_EQ(*arguments, (std::vector<std::string>{"/bin/sh", "-c", "read line", "sh", "", "a b"}));
  EXPECT_FALSE(commandLine(child.pid()));
}

}  // namespace
}  // namespace posix
