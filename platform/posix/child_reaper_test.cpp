#include "posix/child_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "posix/child_process.h"
#include "posix/process_info.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace posix {
namespace {

// Reads the probe's first line: the pid of its own child.
pid_t readChildPid(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return static_cast<pid_t>(std::stoi(line));
}

// Waits for an orphan that was re-parented to this test process; kills it
// and reports false if it is still running after a generous guard.
bool reapOrphan(pid_t pid, int endedBy = SIGTERM) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < guard) {
    int raw = 0;
    const pid_t reaped = ::waitpid(pid, &raw, WNOHANG);
    if (reaped == pid) return WIFSIGNALED(raw) && WTERMSIG(raw) == endedBy;
    // The probe's own waiter may reap its child before the probe is gone;
    // then it never comes back to us, and all that is left to check is that
    // it no longer runs.
    if (reaped < 0 && errno == ECHILD) return !isProcessAlive(pid);
    std::this_thread::yield();
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(ChildReaper, ProbeEndedBySignalOrExitLeavesNoChildAlive) {
  // Orphans of the probe come back to us, so we can see how they ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Row {
    const char* name;
    int signal;  // 0: the probe exits normally
  };
  for (const Row& row : {Row{"SIGINT", SIGINT}, Row{"SIGTERM", SIGTERM}, Row{"SIGHUP", SIGHUP}, Row{"exit", 0}}) {
    SCOPED_TRACE(row.name);
    SpawnOptions options;
    options.input = Stdio::pipe();
    options.output = Stdio::pipe();
    ChildProcess probe =
        ChildProcess::spawn(support::binaryDirectory() / "posix_reaper_probe", {"parent"}, options);
    foundation::UniqueFd input = probe.takeInputPipe();
    foundation::UniqueFd output = probe.takeOutputPipe();
    const pid_t grandchild = readChildPid(output.get());
    ASSERT_GT(grandchild, 1);
    ASSERT_TRUE(isProcessAlive(grandchild));

    if (row.signal != 0) {
      ::kill(probe.pid(), row.signal);
    } else {
      input.reset();
    }
    probe.wait();
    const int raw = *probe.rawWaitStatus();
    if (row.signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(raw));
      EXPECT_EQ(WTERMSIG(raw), row.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(raw));
      EXPECT_EQ(WEXITSTATUS(raw), 0);
    }
    EXPECT_TRUE(reapOrphan(grandchild));
  }
}

// A parent killed outright runs no handler at all: only a child that dies
// with its parent goes too. The thread that started it ended long before.
TEST(ChildReaper, AChildThatDiesWithItsParentGoesWhenTheParentIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "dies with parent" : "outlives parent");
    SpawnOptions options;
    options.input = Stdio::pipe();
    options.output = Stdio::pipe();
    ChildProcess probe = ChildProcess::spawn(support::binaryDirectory() / "posix_reaper_probe",
                                             {"orphan", dies ? "dies" : "outlives"}, options);
    foundation::UniqueFd input = probe.takeInputPipe();
    foundation::UniqueFd output = probe.takeOutputPipe();
    const pid_t grandchild = readChildPid(output.get());
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(isProcessAlive(grandchild)) << "alive after its starting thread ended";
    ::kill(probe.pid(), SIGKILL);
    probe.wait();
    if (dies) {
      EXPECT_TRUE(reapOrphan(grandchild, SIGKILL));
    } else {
      EXPECT_TRUE(isProcessAlive(grandchild));
      ::kill(grandchild, SIGKILL);
      ::waitpid(grandchild, nullptr, 0);
    }
  }
}

// A parent-death signal reaches the child alone; what the child started
// goes too only when the child's whole group dies with the parent: when the
// parent is killed outright, and when a signal to the parent's whole job (a
// terminal's Ctrl+C or hang-up, a SIGTERM to the job) ends it, which must
// leave the group's watcher to do its work.
TEST(ChildReaper, WhatAChildStartedGoesWhenItsGroupDiesWithTheKilledParent) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const struct {
    const char* name;
    int signal;
    bool toTheJob;  // to the parent's process group, not the parent alone
  } rows[] = {{"SIGKILL", SIGKILL, false},
              {"SIGINT to the job", SIGINT, true},
              {"SIGHUP to the job", SIGHUP, true},
              {"SIGTERM to the job", SIGTERM, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnOptions options;
    options.input = Stdio::pipe();
    options.output = Stdio::pipe();
    options.ownProcessGroup = true;  // a job of its own
    ChildProcess probe = ChildProcess::spawn(support::binaryDirectory() / "posix_reaper_probe", {"group"}, options);
    foundation::UniqueFd input = probe.takeInputPipe();
    foundation::UniqueFd output = probe.takeOutputPipe();
    const pid_t grandchild = readChildPid(output.get());
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(isProcessAlive(grandchild));
    EXPECT_NE(::getpgid(grandchild), ::getpgid(probe.pid())) << "in a group of its own";
    EXPECT_NE(::getsid(grandchild), ::getsid(probe.pid())) << "in a session of its own";
    ::kill(row.toTheJob ? -probe.pid() : probe.pid(), row.signal);
    probe.wait();
    EXPECT_EQ(WTERMSIG(*probe.rawWaitStatus()), row.signal);
    // It comes back to us only once its own parent has gone too.
    support::waitUntil([&] {
      ::waitpid(grandchild, nullptr, WNOHANG);
      return !isProcessAlive(grandchild);
    });
    if (isProcessAlive(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

TEST(ChildReaper, ProcessThatNeverRecordedKeepsItsSignalDispositions) {
  SpawnOptions options;
  options.input = Stdio::pipe();
  options.output = Stdio::pipe();
  ChildProcess probe = ChildProcess::spawn(support::binaryDirectory() / "posix_reaper_probe", {"idle"}, options);
  foundation::UniqueFd input = probe.takeInputPipe();
  foundation::UniqueFd output = probe.takeOutputPipe();
  EXPECT_EQ(readChildPid(output.get()), 0);  // it has ignored SIGHUP by now
  ::kill(probe.pid(), SIGHUP);
  input.reset();
  probe.wait();
  const int raw = *probe.rawWaitStatus();
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}

TEST(ChildReaper, RecordReplacesAndRemoveForgets) {
  auto& reaper = ChildReaper::shared();
  reaper.record("role-a", 0);  // never signalled: 0 would name our process group
  reaper.record("role-a", 1);  // nor 1, the system's first process
  EXPECT_EQ(reaper.entries().at("role-a"), 1);
  reaper.terminateAll();
  reaper.remove("role-a");
  EXPECT_EQ(reaper.entries().count("role-a"), 0u);
}

}  // namespace
}  // namespace posix
