#include "stenor/foundation/agent_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "dispatch/clock.h"
#include "foundation/unicode_regex.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;
using support::readText;
using support::writeText;

// Keeps the test's own standard streams: puts fd 1 and 2 back on scope exit,
// so the log's redirection ends with the test.
class SavedStreams {
 public:
  SavedStreams() : out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {}
  ~SavedStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_;
  int err_;
};

// A sparse file of `bytes` bytes.
void makeFile(const fs::path& path, std::uintmax_t bytes) {
  writeText(path, "");
  fs::resize_file(path, bytes);
}

class AgentLogTest : public support::TempHomeTest {
 protected:
  fs::path dir = tempHome.root() / "logs";
  fs::path log = dir / "stenor.log";
  fs::path copy(int n) const { return dir / ("stenor." + std::to_string(n) + ".log"); }
};

TEST_F(AgentLogTest, RotatesAtTheSizeLimitExactly) {
  struct Row {
    std::uintmax_t size;
    bool rotates;
  };
  for (const Row row : {Row{AgentLog::kRotationBytes, true}, Row{AgentLog::kRotationBytes - 1, false}}) {
    SCOPED_TRACE(row.size);
    fs::remove_all(dir);
    fs::create_directories(dir);
    makeFile(log, row.size);
    EXPECT_EQ(rotateLogIfNeeded(log, AgentLog::kRotationBytes, 3), row.rotates);
    EXPECT_EQ(fs::exists(copy(1)), row.rotates);
    EXPECT_EQ(fs::exists(log), !row.rotates);
  }
  EXPECT_FALSE(rotateLogIfNeeded(dir / "missing.log", 0, 3));
}

// A log an older version left readable to all (0644) is the user's alone
// once it is set aside, and so are the copies moved along.
TEST_F(AgentLogTest, WhatRotationMovesBecomesTheUsersAlone) {
  writeText(log, "log");
  writeText(copy(1), "copy 1");
  for (const fs::path& file : {log, copy(1)}) fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
  EXPECT_TRUE(rotateLogIfNeeded(log, 1, 3));
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(fs::status(copy(n)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(readText(copy(1)), "log");
}

TEST_F(AgentLogTest, ShiftsTheCopiesAndDropsTheOldest) {
  struct Row {
    const char* name;
    std::vector<int> present;
    std::map<int, std::string> after;  // copy number -> content ("" means absent)
  };
  const Row rows[] = {
      {"all three copies", {1, 2, 3}, {{1, "log"}, {2, "copy 1"}, {3, "copy 2"}}},
      {"only the second", {2}, {{1, "log"}, {2, ""}, {3, "copy 2"}}},
      {"none", {}, {{1, "log"}, {2, ""}, {3, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    writeText(log, "log");
    for (int n : row.present) writeText(copy(n), "copy " + std::to_string(n));
    EXPECT_TRUE(rotateLogIfNeeded(log, 1, 3));
    EXPECT_FALSE(fs::exists(log));
    for (const auto& [n, content] : row.after) {
      SCOPED_TRACE(n);
      if (content.empty()) EXPECT_FALSE(fs::exists(copy(n)));
      else EXPECT_EQ(readText(copy(n)), content);
    }
  }
}

TEST_F(AgentLogTest, InstallSetsAsideAnOversizedLogAndRedirectsBothStreams) {
  fs::create_directories(dir);
  makeFile(log, AgentLog::kRotationBytes);
  dispatch::FakeClock clock;
  clock.setBlockingSleeps(true);  // the timer waits for advance()
  std::string text;
  {
    SavedStreams saved;
    AgentLog agentLog(clock);
    agentLog.install(dir);
    std::printf("to standard output\n");
    std::fprintf(stderr, "to standard error\n");
    text = readText(log);  // before any flush: standard output is line-buffered
  }
  EXPECT_EQ(fs::file_size(copy(1)), AgentLog::kRotationBytes);
  const std::string startLine = text.substr(0, text.find('\n'));
  EXPECT_TRUE(foundation::UnicodeRegex::compile(R"(2027-01-15T08:00:00Z stenor development started \(pid [0-9]+\))")
                  ->matchesWhole(startLine))
      << text;
  EXPECT_NE(text.find("\nto standard output\nto standard error\n"), std::string::npos) << text;
}

TEST_F(AgentLogTest, TimerChecksTheSizeEverySixtySeconds) {
  dispatch::FakeClock clock;
  clock.setBlockingSleeps(true);
  const auto waitForSleep = [&](size_t count) {
    // The timer thread is parked in its n-th sleep; no real time involved.
    while (clock.sleeps().size() < count || clock.waiters() == 0) std::this_thread::yield();
  };
  {
    SavedStreams saved;
    AgentLog agentLog(clock);
    agentLog.install(dir);
    waitForSleep(1);
    EXPECT_EQ(clock.sleeps().front(), AgentLog::kCheckInterval);
    fs::resize_file(log, AgentLog::kRotationBytes);  // grown past the limit meanwhile
    clock.advance(59s);
    EXPECT_FALSE(fs::exists(copy(1)));
    clock.advance(1s);
    waitForSleep(2);
    std::printf("after the rotation\n");
  }
  EXPECT_TRUE(fs::exists(copy(1)));
  EXPECT_EQ(readText(log), "after the rotation\n");  // reopened on a fresh file
}

TEST_F(AgentLogTest, ALogAnotherAgentWritesIsNotRotatedUnderIt) {
  fs::create_directories(dir);
  dispatch::FakeClock clock;
  clock.setBlockingSleeps(true);
  SavedStreams saved;
  AgentLog running(clock);
  running.install(dir);
  fs::resize_file(log, AgentLog::kRotationBytes);
  {
    // A second agent installs the log before it finds the first one running.
    AgentLog second(clock);
    second.install(dir);
    EXPECT_FALSE(fs::exists(copy(1)));
    running.checkRotation();
    EXPECT_FALSE(fs::exists(copy(1)));
  }
  // Alone again, the running agent rotates its own log and writes on in a fresh one.
  running.checkRotation();
  EXPECT_TRUE(fs::exists(copy(1)));
  std::printf("after the rotation\n");
  EXPECT_EQ(readText(log), "after the rotation\n");
}

TEST_F(AgentLogTest, ALogMovedOrDeletedUnderTheAgentIsReopenedAtTheNextCheck) {
  struct Row {
    const char* what;
    std::function<void()> change;
  };
  const Row rows[] = {
      {"moved", [&] { fs::rename(log, copy(1)); }},
      {"deleted", [&] { fs::remove(log); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir);
    dispatch::FakeClock clock;
    clock.setBlockingSleeps(true);
    SavedStreams saved;
    AgentLog agent(clock);
    agent.install(dir);
    row.change();
    agent.checkRotation();
    std::printf("after the change\n");
    EXPECT_EQ(readText(log), "after the change\n");
  }
}

TEST(AgentLogDirectory, FollowsTheVariableThenTheInstalledApp) {
  support::TempHome home;
  const fs::path app = "/opt/Vantle.app";
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(agentLogDirectory(Env{{"VANTLE_STENOR_LOG_DIR", ""}}, std::nullopt), std::nullopt);
  EXPECT_EQ(agentLogDirectory(Env{}, std::nullopt), std::nullopt);
  EXPECT_EQ(agentLogDirectory(Env{{"VANTLE_STENOR_LOG_DIR", "/var/x"}}, app), fs::path("/var/x"));
  EXPECT_EQ(agentLogDirectory(Env{{"VANTLE_STENOR_LOG_DIR", ""}}, app), home.root() / "state" / "Vantle");
}

TEST(AgentLogDirectory, NothingIsRedirectedInATerminalRun) {
  installAgentLogIfBackground({{"VANTLE_STENOR_LOG_DIR", ""}});
  EXPECT_FALSE(AgentLog::shared().log());
}

// Everything readable on `fd` now, until it would wait or has ended.
std::string readAvailable(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;  // EAGAIN, or EIO once the terminal's last user has gone
    }
  }
}

// `stenor serve` with its log in a folder, its standard output and error
// on a pseudo-terminal or on a pipe: what a person at that terminal reads,
// and what the log holds, up to the contract server's line.
TEST(AgentLogOfAServe, ATerminalKeepsWhatTheLogGets) {
  support::TempHome home;
  const fs::path logs = home.root() / "logs";
  home.setEnv("VANTLE_STENOR_LOG_DIR", logs.string());
  home.setEnv("VANTLE_STENOR_DISABLE_UI", std::string("1"));
  home.setEnv("VANTLE_STENOR_DISABLE_HOTKEY", std::string("1"));
  home.setEnv("DISPLAY", std::nullopt);
  const std::string agent = (support::binaryDirectory() / "stenor").string();
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "a terminal" : "a pipe");
    fs::remove_all(logs);
    int reader = -1, writer = -1;
    if (terminal) {
      reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(::grantpt(reader), 0);
      ASSERT_EQ(::unlockpt(reader), 0);
      writer = ::open(::ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      reader = ends[0];
      writer = ends[1];
    }
    ASSERT_GE(writer, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      const int none = ::open("/dev/null", O_RDONLY);
      ::dup2(none, STDIN_FILENO);
      ::dup2(writer, STDOUT_FILENO);
      ::dup2(writer, STDERR_FILENO);
      ::execl(agent.c_str(), agent.c_str(), "serve", "--standard-paths", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(writer);
    ::fcntl(reader, F_SETFL, O_NONBLOCK);
    std::string seen;
    support::waitUntil([&] {
      seen += readAvailable(reader);
      std::error_code ec;
      return fs::exists(logs / "stenor.log", ec) &&
             readText(logs / "stenor.log").find("contract server listening at ") != std::string::npos;
    });
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    seen += readAvailable(reader);
    ::close(reader);
    const std::string logged = readText(logs / "stenor.log");
    EXPECT_NE(logged.find(" started (pid " + std::to_string(pid) + ")\n"), std::string::npos) << logged;
    for (const std::string& line : {std::string(" started (pid ") + std::to_string(pid) + ")",
                                    std::string("contract server listening at ")}) {
      EXPECT_EQ(seen.find(line) != std::string::npos, terminal) << line << " in\n" << seen;
    }
  }
}

}  // namespace
}  // namespace stenor
