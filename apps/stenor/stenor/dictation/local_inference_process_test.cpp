/*
 * Runs real shell commands through LocalInferenceProcess::run and checks what the caller gets
 * back. `outcome` folds each ending into one string, so a success, a failure, a time-out and a
 * cancellation can be compared alike. The children report through files in the temporary home:
 * their pids, a mark that they are ready, and a mark that SIGTERM arrived. Tests of exact timing
 * run the call on a second thread and step a FakeClock from the test thread, after waiting until
 * the run is parked in a sleep. Leftover logs are counted after most runs, since no ending may
 * leave one.
 */
#include "stenor/dictation/local_inference_process.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "dispatch/cancellation_error.h"
#include "foundation/paths.h"
#include "foundation/tool_table.h"
#include "posix/process_info.h"
#include "stenor/foundation/spike_error.h"
#include "stenor/runtimes/shell_quote.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using support::readText;
using support::waitUntil;

// What a run threw, as text: a SpikeError's message, another error's
// description, "cancelled", or "ok".
std::string outcome(const std::function<void()>& work) {
  // An exception of a type not caught here leaves `outcome` and fails the calling test.
  try {
    work();
    return "ok";
  } catch (const dispatch::CancellationError&) {
    return "cancelled";
  } catch (const SpikeError& e) {
    // A non-fatal check: the text is still returned, so a wrong case and a wrong message both show
    // up in one run.
    EXPECT_EQ(e.errorCase(), SpikeError::Case::socketFailed);
    return e.text();
  } catch (const foundation::Error& e) {
    return e.description();
  }
}

// Gives each test file names in its temporary home, a count of leftover logs, and a child whose
// reaction to SIGTERM can be seen from outside.
class LocalInferenceProcessTest : public support::TempHomeTest {
 protected:
  fs::path file(const std::string& name) const { return tempHome.root() / name; }
  // The line goes to zsh as it stands, so a path placed in it directly has to be quoted here.
  std::string q(const std::string& name) const { return shellQuote(file(name).string()); }

  // Inference logs still present in the scratch folder.
  static int leftoverLogs() {
    // Counts by name in the top level of the folder. `rfind` with position 0 can match only at the
    // start, so a name that merely contains the prefix is not counted.
    int count = 0;
    for (const auto& entry : fs::directory_iterator(foundation::paths::privateScratchDirectory()))
      if (entry.path().filename().string().rfind("vantle-inference-", 0) == 0) ++count;
    return count;
  }

  // A child that records SIGTERM in `term` and marks `ready` once its trap is set.
  std::string terminableChild(const std::string& ready, const std::string& term) const {
    // The outer quotes keep the script one argument for zsh, and /bin/sh then reads the inner
    // ones. Paths inside the script are unquoted, so they must hold no blanks. The trap is set
    // before `touch`, so whoever sees the ready file knows SIGTERM will be recorded. A shell runs
    // its trap only after the foreground command ends, and the short sleeps keep that delay small.
    return "/bin/sh -c " + shellQuote("trap 'echo term > " + file(term).string() + "; exit 0' TERM; touch " +
                                      file(ready).string() + "; while :; do sleep 0.01; done");
  }
};

TEST_F(LocalInferenceProcessTest, ReportsExitStatusAndTheTailOfTheOutput) {
  // 9 lines of 2 characters, 90 of 3 and 201 of 4 make 1092 characters, so the last 600 are the
  // 150 lines from 151 to 300.
  std::string counted;  // what `seq 1 300` prints: more than 600 characters
  for (int i = 1; i <= 300; ++i) counted += std::to_string(i) + "\n";
  // 601 user-perceived characters of two code points each (e + combining acute).
  std::string accents;
  // Each round adds 3 bytes, 2 code points and 1 visible character. The command prints an `a` in
  // front, 602 characters in all; the last 600 drop the `a` and the first accented e, hence
  // `substr(3)` below. A tail counted in bytes or code points would be shorter.
  for (int i = 0; i < 601; ++i) accents += "e\xCC\x81";
  struct Row {
    std::string name;
    std::string command;
    std::string expected;
  };
  // The failing rows exit with 1, 2, 3 and 4, yet the message never names the status. A missing
  // command is not a launch failure: zsh starts, cannot exec, and its own complaint becomes the
  // output.
  const std::vector<Row> rows = {
      {"exits 0 silently", "true", "ok"},
      {"prints and exits 0", "echo fine", "ok"},
      {"fails silently", "false", "Local runtime failed: "},
      {"fails after long output", "/bin/sh -c " + shellQuote("seq 1 300; exit 4"),
       "Local runtime failed: " + counted.substr(counted.size() - 600)},
      {"standard error counts too", "/bin/sh -c " + shellQuote("echo out; echo err >&2; exit 1"),
       "Local runtime failed: out\nerr\n"},
      {"tail counts user-perceived characters",
       "/bin/sh -c " + shellQuote("printf 'a" + accents + "'; exit 2"),
       "Local runtime failed: " + accents.substr(3)},
      {"invalid UTF-8 reads as empty", "/bin/sh -c " + shellQuote("printf '\\377\\376'; exit 3"),
       "Local runtime failed: "},
      {"missing command", "/no/such/runtime --flag",
       "Local runtime failed: zsh:1: no such file or directory: /no/such/runtime\n"},
  };
  // These runs use the system clock; 30 seconds is far more than any row needs. The log count is
  // checked per row, so a leak is traced to the ending that caused it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome([&] { LocalInferenceProcess::run(row.command, 30); }), row.expected);
    EXPECT_EQ(leftoverLogs(), 0);
  }
}

TEST_F(LocalInferenceProcessTest, TheWholeLineReachesTheShellAfterExec) {
  // Quotes, spaces and a redirection are the shell's to read: nothing is
  // split or quoted on the way.
  const std::string line = "printf '%s|' 'two words' \"it's\" $((1+2)) > " + q("args.txt");
  // printf repeats its format for each argument. The single quotes, the double quotes and the
  // arithmetic are resolved by zsh, giving three arguments and `two words|it's|3|`.
  LocalInferenceProcess::run(line, 30);
  EXPECT_EQ(readText(file("args.txt")), "two words|it's|3|");
  // "exec " comes first: the shell replaced by the command has its pid.
  LocalInferenceProcess::run("/bin/sh -c " + shellQuote("echo $PPID $$ > " + file("pids").string()), 30);
  // The file holds the parent's pid, a blank, and the shell's own pid. The part before the blank
  // must be this test's pid: with zsh still alive in between, it would be zsh's.
  const std::string pids = readText(file("pids"));
  EXPECT_EQ(pids.substr(0, pids.find(' ')), std::to_string(::getpid())) << "a shell stood in between";
}

TEST_F(LocalInferenceProcessTest, TimesOutOnTheInjectedClockAndTerminatesTheChild) {
  // Declared before the future, so it is destroyed after it. The future of std::async waits for
  // its thread on destruction, so the run cannot outlive the clock it points to.
  dispatch::FakeClock clock;
  clock.setBlockingSleeps(true);
  auto run = std::async(std::launch::async, [&] {
    return outcome([&] { LocalInferenceProcess::run(terminableChild("ready", "term"), 1.0, {}, {.clock = &clock}); });
  });
  // Both conditions matter: the trap must be set before SIGTERM can be recorded, and the run must
  // already be asleep on the clock before time is moved.
  waitUntil([&] { return fs::exists(file("ready")) && clock.waiters() == 1; });
  clock.advance(1s);  // exactly at the limit: not yet over it
  // A second sleep proves that the run woke at 1.0 s, compared it with the limit of 1.0 s and went
  // on polling. The next 25 ms bring it to 1.025 s, which is over.
  waitUntil([&] { return clock.waiters() == 1 && clock.sleeps().size() >= 2; });
  clock.advance(25ms);
  // The child ends on SIGTERM well within its grace.
  waitUntil([&] { return fs::exists(file("term")) && readText(file("term")) == "term\n"; });
  // After SIGTERM the run goes on sleeping on the same clock while it waits for the child. Nobody
  // else moves that clock, so it is stepped here until the run returns.
  while (run.wait_for(0s) != std::future_status::ready) {
    if (clock.waiters() == 1) clock.advance(25ms);
    std::this_thread::yield();
  }
  EXPECT_EQ(run.get(), "Local model timed out. Your recording was kept.");
  EXPECT_EQ(leftoverLogs(), 0);
}

// A runtime that ignores SIGTERM and has started a child of its own (which
// inherits the ignoring): stopping it must still leave neither behind.
TEST_F(LocalInferenceProcessTest, ARuntimeIgnoringTerminationAndItsChildrenAreKilledAfterTheGrace) {
  // `$!` is the pid of the background sleep and `$$` that of the shell. Both are written before
  // the ready file is touched, so the pids can be read once it exists.
  const std::string stubborn = "/bin/sh -c " + shellQuote("trap '' TERM; sleep 300 & echo $! > " +
                                                          file("grandchild").string() + "; echo $$ > " +
                                                          file("child").string() + "; touch " +
                                                          file("ready").string() + "; while :; do sleep 0.01; done");
  // `stoi` stops at the newline that echo adds. It throws on an empty file, so call this only
  // after the ready file was seen.
  const auto pidIn = [&](const std::string& name) { return static_cast<pid_t>(std::stoi(readText(file(name)))); };
  struct Row {
    std::string name;
    bool cancel;
    std::string expected;
  };
  const Row rows[] = {{"time-out", false, "Local model timed out. Your recording was kept."},
                      {"cancel", true, "cancelled"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both rows use the same file names. A ready file left from the first row would end the second
    // row's wait early, with the pids of dead processes.
    fs::remove(file("ready"));
    dispatch::FakeClock clock;
    clock.setBlockingSleeps(true);
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] {
      return outcome([&] { LocalInferenceProcess::run(stubborn, 5.0, stop.get_token(), {.clock = &clock}); });
    });
    waitUntil([&] { return fs::exists(file("ready")) && clock.waiters() == 1; });
    const pid_t child = pidIn("child");
    const pid_t grandchild = pidIn("grandchild");
    // Taken while the run is parked, so that any later sleep can be recognised as one made after
    // the stop or the time-out.
    const size_t polls = clock.sleeps().size();
    if (row.cancel) {
      // Nothing advances the clock in this row before the next wait, so the stop request itself
      // has to end the parked sleep.
      stop.request_stop();
    } else {
      clock.advance(5s + 25ms);
    }
    // SIGTERM went out and changed nothing; the grace runs on the clock.
    waitUntil([&] { return clock.waiters() == 1 && clock.sleeps().size() > polls; });
    EXPECT_TRUE(posix::isProcessAlive(child));
    EXPECT_TRUE(posix::isProcessAlive(grandchild));
    // The call must not return during the grace, while the child and its own child are still
    // alive.
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(run.get(), row.expected);
    // Reaping may go on after the call has returned, so the deaths are waited for and not checked
    // at once.
    waitUntil([&] { return !posix::isProcessAlive(child) && !posix::isProcessAlive(grandchild); });
    EXPECT_EQ(leftoverLogs(), 0);
  }
}

// Zero is a real limit, not a way to switch the limit off. It is tried on a FakeClock without
// blocking sleeps, which needs no second thread, and on the system clock.
TEST_F(LocalInferenceProcessTest, ALimitOfZeroTimesOutARunningChild) {
  dispatch::FakeClock clock;
  EXPECT_EQ(outcome([&] { LocalInferenceProcess::run("sleep 30", 0, {}, {.clock = &clock}); }),
            "Local model timed out. Your recording was kept.");
  EXPECT_EQ(outcome([&] { LocalInferenceProcess::run("sleep 30", 0); }),
            "Local model timed out. Your recording was kept.");
  EXPECT_EQ(leftoverLogs(), 0);
}

TEST_F(LocalInferenceProcessTest, CancellationBeforeTheLaunchStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(outcome([&] { LocalInferenceProcess::run("touch " + q("launched"), 30, stop.get_token()); }),
            "cancelled");
  EXPECT_FALSE(fs::exists(file("launched")));
  EXPECT_EQ(leftoverLogs(), 0);
}

TEST_F(LocalInferenceProcessTest, CancellationWhileRunningTerminatesTheChild) {
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return outcome([&] { LocalInferenceProcess::run(terminableChild("ready", "term"), 60, stop.get_token()); });
  });
  // A stop sent earlier could arrive before the launch. The outcome would also be "cancelled", but
  // no child would exist to write the `term` file awaited below.
  waitUntil([&] { return fs::exists(file("ready")); });
  stop.request_stop();
  EXPECT_EQ(run.get(), "cancelled");
  // The shell creates the file before it writes the line: wait for the line.
  waitUntil([&] { return fs::exists(file("term")) && readText(file("term")) == "term\n"; });
  EXPECT_EQ(leftoverLogs(), 0);
}

TEST_F(LocalInferenceProcessTest, LaunchAndLogFailuresAreThePlatformsErrors) {
  foundation::setToolPath("zsh", tempHome.root() / "no-shell");
  EXPECT_THROW(LocalInferenceProcess::run("true", 30), foundation::PlatformError);
  // Puts the usual shell back. Otherwise the second half could throw because of the missing shell
  // and say nothing about the log.
  foundation::setToolPath("zsh", {});
  EXPECT_EQ(leftoverLogs(), 0);

  // A scratch folder below a plain file cannot exist (ENOTDIR).
  support::writeText(file("plain"), "");
  // No leftover count follows this run: iterating over a folder that cannot exist would itself
  // throw.
  tempHome.setEnv("TMPDIR", file("plain").string());
  EXPECT_THROW(LocalInferenceProcess::run("true", 30), foundation::PlatformError);
}

}  // namespace
}  // namespace stenor
