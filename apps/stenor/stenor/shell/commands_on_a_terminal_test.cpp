// The one-shot commands as a user runs them in a terminal window, on a
// pseudo-terminal of the test's: the speech, cleanup and rewrite tools never
// stop on that terminal (reading it, changing its modes, writing on it under
// "stty tostop", from a login profile or inside a pipeline), and once stenor
// has ended by Ctrl+C, a hang-up, a SIGTERM to its job or a SIGKILL, nothing
// of the tool it was running is left.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "support/temp_home.h"
#include "support/terminal_session.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

class CommandsOnATerminal : public support::TempHomeTest {
 protected:
  fs::path root() const { return tempHome.root(); }
  fs::path audio() {
    const fs::path path = root() / "clip.wav";
    if (!fs::exists(path)) support::writeText(path, "RIFF");
    return path;
  }
  // Where a tool below writes the id of its process group (its shell's pid).
  fs::path groupFile() const { return root() / "tool-group"; }
  std::string writesItsGroup() const {
    return "echo $$ > " + groupFile().string() + ".tmp && mv " + groupFile().string() + ".tmp " +
           groupFile().string() + "; ";
  }

  std::vector<std::string> transcribe(const std::string& command) {
    return {(support::binaryDirectory() / "stenor").string(),
            "transcribe",
            "--audio",
            audio().string(),
            "--output",
            (root() / "out" / "t.txt").string(),
            "--command",
            command,
            "--status-dir",
            (root() / "status").string(),
            "--history-dir",
            (root() / "history").string()};
  }
  std::vector<std::string> dictateOnce(const std::string& speech, const std::string& cleanup,
                                       const std::string& rewrite) {
    return {(support::binaryDirectory() / "stenor").string(),
            "dictate-once",
            "--no-copy",
            "--audio",
            audio().string(),
            "--command",
            speech,
            "--cleanup-command",
            cleanup,
            "--rewrite-command",
            rewrite,
            "--transcript-output",
            (root() / "transcript.txt").string(),
            "--cleaned-output",
            (root() / "cleaned.txt").string(),
            "--rewrite-output",
            (root() / "rewrite.txt").string(),
            "--store-db",
            (root() / "store" / "vantle.sqlite3").string(),
            "--status-dir",
            (root() / "status").string(),
            "--history-dir",
            (root() / "history").string()};
  }
};

TEST_F(CommandsOnATerminal, ToolsNeverStopOnTheTerminal) {
  const std::string copies = "cp {input} {output}";
  const struct {
    const char* name;
    std::string profile;  // ~/.zprofile, which the tools' login shell reads
    bool stopOutput;      // "stty tostop"
    std::vector<std::string> words;
    const char* printed;
  } rows[] = {
      {"a login profile that sets the terminal's modes", "stty -ixon\n", false,
       transcribe("printf hello > {output}"), "hello"},
      {"a tool reading its standard input", "", false, transcribe("read line; printf hello > {output}"), "hello"},
      {"a tool changing the terminal's modes", "", false,
       transcribe("stty -echo < /dev/tty; printf hello > {output}"), "hello"},
      {"a pipeline member reading the terminal", "", false,
       transcribe("{ read line < /dev/tty; printf hello; } | cat > {output}"), "hello"},
      {"a tool writing on the terminal under tostop", "", true,
       transcribe("echo working > /dev/tty; printf hello > {output}"), "hello"},
      {"cleanup and rewrite tools reading their standard input", "stty -ixon\n", false,
       dictateOnce("printf hello > {output}", "read line; " + copies, "read line; " + copies), "hello"},
      {"a cleanup tool writing on the terminal under tostop", "", true,
       dictateOnce("printf hello > {output}", "echo cleaning; " + copies, copies), "cleaning"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    support::writeText(tempHome.home() / ".zprofile", row.profile);
    support::TerminalSession terminal(row.words, {}, {.stopOutputOfBackgroundJobs = row.stopOutput});
    const auto run = terminal.wait();
    EXPECT_TRUE(run.stoppedBelow.empty()) << "stopped by the terminal:" << support::describeProcesses(run.stoppedBelow);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find(row.printed), std::string::npos) << run.output;
  }
}

// However the job ends, the tool's whole group (its shell and what that
// started) goes with stenor. The tools sleep longer than a wait's guard, so
// one left running is seen.
TEST_F(CommandsOnATerminal, EndingTheJobEndsTheToolAndWhatItStarted) {
  using End = std::function<void(support::TerminalSession&)>;
  const End ctrlC = [](support::TerminalSession& terminal) { terminal.type("\x03"); };
  const End hangUp = [](support::TerminalSession& terminal) { terminal.hangUp(); };
  const End terminateJob = [](support::TerminalSession& terminal) { ::kill(-terminal.pid(), SIGTERM); };
  const End kill = [](support::TerminalSession& terminal) { ::kill(terminal.pid(), SIGKILL); };
  const std::string child = "sh -c 'sleep 300; printf late > \"$0\"' {output}";
  const std::string pipeline = "sleep 303 | cat > {output}";
  const struct {
    const char* name;
    End end;
    int signal;
    std::vector<std::string> words;
  } rows[] = {
      {"Ctrl+C, a tool with a child", ctrlC, SIGINT, transcribe(writesItsGroup() + child)},
      {"a hang-up, a pipeline", hangUp, SIGHUP, transcribe(writesItsGroup() + pipeline)},
      {"SIGTERM to the job, a background child", terminateJob, SIGTERM,
       transcribe(writesItsGroup() + "sleep 301 & wait")},
      {"SIGKILL of stenor, a tool with a child", kill, SIGKILL, transcribe(writesItsGroup() + child)},
      {"Ctrl+C, a cleanup pipeline", ctrlC, SIGINT,
       dictateOnce("printf hello > {output}", writesItsGroup() + pipeline, "cp {input} {output}")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(groupFile());
    support::TerminalSession terminal(row.words);
    // Once the tool has started its child.
    const pid_t group = support::waitForToolGroup(groupFile());
    ASSERT_GT(group, 0);
    row.end(terminal);
    const auto run = terminal.wait();
    EXPECT_TRUE(run.stoppedBelow.empty()) << support::describeProcesses(run.stoppedBelow);
    EXPECT_EQ(run.signal, row.signal) << run.output;
    support::expectGroupEnds(group);
  }
}

}  // namespace
}  // namespace stenor
