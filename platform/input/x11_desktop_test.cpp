/*
 * Runs the desktop calls against a real display and separate target processes, and the process
 * helpers against this process and a forked child. Each target must report "ready" before the
 * desktop is asked about it. Only the process test runs without a display.
 */
#include "input/x11_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "fakes/paste_target/paste_target_process.h"
#include "input/x11_pasteboard.h"

namespace input {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body.
#define REQUIRE_DISPLAY() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)"

// The process id keeps runs at the same time apart, and the user's own clipboard stays untouched.
std::string privateSelection() { return "VANTLE_DESKTOP_TEST_" + std::to_string(getpid()); }

TEST(X11Desktop, TheFocusedWindowsProcessIsInFrontAndTakesThePasteShortcut) {
  REQUIRE_DISPLAY();
  X11Desktop desktop;
  ASSERT_TRUE(desktop.hasXTest());
  const std::string selection = privateSelection();
  X11Pasteboard board(std::nullopt, selection);
  ASSERT_TRUE(board.setString("typed by nobody"));

  fakes::PasteTargetProcess target({"--selection", selection, "--name", "Scratchpad"});
  ASSERT_EQ(target.nextLine(), "ready");
  EXPECT_EQ(desktop.frontmostProcessID(), target.pid());
  const auto apps = desktop.runningApplications();
  // Equality covers the process id, the name and the instance together.
  EXPECT_NE(std::find(apps.begin(), apps.end(), RunningApplication{target.pid(), "Scratchpad", "paste-target"}),
            apps.end());

  desktop.activate(target.pid());  // as the inserter does, should anything else have taken the focus
  ASSERT_TRUE(desktop.postPasteShortcut());
  EXPECT_EQ(fakes::PasteTargetProcess::pastedText(target.nextLine()), "typed by nobody");
}

TEST(X11Desktop, ActivationBringsABackgroundApplicationsWindowToTheFocus) {
  REQUIRE_DISPLAY();
  X11Desktop desktop;
  fakes::PasteTargetProcess first({"--name", "First"});
  ASSERT_EQ(first.nextLine(), "ready");
  fakes::PasteTargetProcess second({"--name", "Second"});
  ASSERT_EQ(second.nextLine(), "ready");
  // The later target starts with the focus, so activating the first one is a real change.
  EXPECT_EQ(desktop.frontmostProcessID(), second.pid());
  desktop.activate(first.pid());
  EXPECT_EQ(desktop.frontmostProcessID(), first.pid());
  desktop.activate(999999);  // no such application: nothing happens
  EXPECT_EQ(desktop.frontmostProcessID(), first.pid());
}

TEST(ProcessIsRunning, TellsLiveProcessesFromEndedOnes) {
  EXPECT_TRUE(processIsRunning(getpid()));
  EXPECT_FALSE(processIsRunning(0));
  EXPECT_FALSE(processIsRunning(-5));
  const pid_t child = fork();
  // _exit keeps the child from running the test program's exit handlers.
  if (child == 0) _exit(0);
  // Not yet reaped: a zombie, which no longer counts as running.
  siginfo_t info{};
  // WNOWAIT waits for the end without reaping, which keeps the zombie for the check below.
  waitid(P_PID, child, &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(processIsRunning(child));
  waitpid(child, nullptr, 0);
  EXPECT_EQ(processCommandName(getpid()).has_value(), true);
}

}  // namespace
}  // namespace input
