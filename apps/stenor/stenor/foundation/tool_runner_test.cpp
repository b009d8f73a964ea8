/*
 * Runs real child processes through runTool and compares the status and captured text with what
 * the tool is known to do. Apart from the missing-tool case, the tools are small shell scripts
 * that the fixture writes into the temporary home, so a test decides what is printed and how the
 * child ends.
 */
#include "stenor/foundation/tool_runner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

class ToolRunnerTest : public support::TempHomeTest {
 protected:
  // A stand-in tool: a shell script made executable.
  std::string tool(const std::string& name, const std::string& body) {
    const fs::path path = tempHome.root() / name;
    support::writeText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
};

TEST_F(ToolRunnerTest, MissingToolIsAStartFailure) {
  const ToolResult result = runTool((tempHome.root() / "no-such-tool").string(), {});
  EXPECT_EQ(result.status, -1);
  EXPECT_NE(result.output.find("No such file or directory"), std::string::npos) << result.output;
}

TEST_F(ToolRunnerTest, CapturesBothStreamsInOrder) {
  const ToolResult result = runTool(tool("both", "echo out; echo err >&2; echo out2\n"), {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "out\nerr\nout2\n");
}

TEST_F(ToolRunnerTest, PassesArgumentsWithoutAShell) {
  // The quoted "$@" prints one bracketed line per argument. A shell in between would split "two
  // words", expand $HOME and lose the empty argument, which shows here as [].
  const ToolResult result = runTool(tool("args", "for a in \"$@\"; do echo \"[$a]\"; done\n"),
                                    {"two words", "$HOME", "; rm -rf /", ""});
  EXPECT_EQ(result.output, "[two words]\n[$HOME]\n[; rm -rf /]\n[]\n");
}

TEST_F(ToolRunnerTest, ReturnsTheExitStatusAndLargeOutputInFull) {
  // 4 MiB, far more than a pipe holds, then exit 3.
  const ToolResult result = runTool(tool("big", "head -c 4194304 /dev/zero | tr '\\0' 'a'; exit 3\n"), {});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.output, std::string(4 << 20, 'a'));
}

TEST_F(ToolRunnerTest, ASignalledToolReturnsTheSignalNumber) {
  // $$ is the script's own pid, so the signal ends the direct child. The status is then the plain
  // 9, not the 137 (128 + 9) a shell would report.
  const ToolResult result = runTool(tool("killed", "echo before; kill -9 $$\n"), {});
  EXPECT_EQ(result.status, 9);
  EXPECT_EQ(result.output, "before\n");
}

TEST_F(ToolRunnerTest, ReplacesInvalidUTF8) {
  const ToolResult result = runTool(tool("bytes", "printf 'a\\377b'\n"), {});
  // Octal 377 is byte 0xFF, which never occurs in UTF-8, so it becomes U+FFFD (EF BF BD). The
  // literal is split because "\xBDb" would read as one longer hex escape.
  EXPECT_EQ(result.output, "a\xEF\xBF\xBD" "b");
}

TEST_F(ToolRunnerTest, ChildInheritsTheEnvironment) {
  tempHome.setEnv("VANTLE_TOOL_PROBE", "seen");
  EXPECT_EQ(runTool(tool("env", "printf %s \"$VANTLE_TOOL_PROBE\"\n"), {}).output, "seen");
}

}  // namespace
}  // namespace stenor
