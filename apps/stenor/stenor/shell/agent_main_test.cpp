#include "stenor/shell/agent_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/error.h"
#include "stenor/foundation/spike_error.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

fs::path stenorProgram() { return support::binaryDirectory() / "stenor"; }

std::string goldenUsage() {
  const char* source = std::getenv("VANTLE_SOURCE_DIR");
  const fs::path golden =
      fs::path(source ? source : ".") / "apps/stenor/stenor/shell/testdata/help.golden";
  return support::readText(golden);
}

support::ProgramRun runStenor(std::vector<std::string> words) {
  words.insert(words.begin(), stenorProgram().string());
  return support::runProgram(stenorProgram(), words);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += " " + w;
  return text;
}

TEST(AgentMain, HelpPrintsTheUsageTextByteForByte) {
  const std::string golden = goldenUsage();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(std::string(usageText()) + "\n", golden);
  const std::vector<std::vector<std::string>> rows = {
      {}, {"help"}, {"--help"}, {"-h"}, {"help", "--status-dir"},
  };
  for (const auto& words : rows) {
    SCOPED_TRACE("stenor" + joined(words));
    const auto run = runStenor(words);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, golden);
    EXPECT_EQ(run.err, "");
  }
}

TEST(AgentMain, FailuresPrintOneLineAndExitOne) {
  support::TempHome home;
  const struct {
    std::vector<std::string> words;
    std::string err;
  } rows[] = {
      // Fails in its handler, as it will once the store is there.
      {{"recover-last", "--paste"}, "stenor failed: missing required argument --store-db\n"},
      {{"Help"}, "stenor failed: unsupported command: Help\n"},
      {{"copy", "--text"}, "stenor failed: missing value for --text\n"},
      {{"login-item"},
       "stenor failed: missing required argument login-item "
       "<status|register|unregister|open-settings>\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("stenor" + joined(row.words));
    const auto run = runStenor(row.words);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

// The failure line itself, written to a file in place of standard error.
std::pair<int, std::string> reported(const std::exception_ptr& error) {
  std::FILE* sink = std::tmpfile();
  const int status = reportFailure(error, sink);
  std::string text;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(sink);
  return {status, text};
}

TEST(AgentMain, ReportsEachKindOfFailure) {
  const struct {
    std::exception_ptr error;
    int status;
    std::string line;
  } rows[] = {
      {std::make_exception_ptr(SpikeError::agentAlreadyRunning("/run/v/agent.sock")), 0,
       "stenor: already running for /run/v/agent.sock\n"},
      {std::make_exception_ptr(SpikeError::noSpeechDetected()), 1,
       "stenor failed: no speech was detected\n"},
      {std::make_exception_ptr(SpikeError::socketFailed("bind: Address in use")), 1,
       "stenor failed: socket failed: bind: Address in use\n"},
      {std::make_exception_ptr(
           foundation::PlatformError("NSCocoaErrorDomain", 260, "read /x: No such file")),
       1, "stenor failed: read /x: No such file\n"},
      {std::make_exception_ptr(std::runtime_error("bad thing")), 1, "stenor failed: bad thing\n"},
      {std::make_exception_ptr(7), 1, "stenor failed: unknown error\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto [status, line] = reported(row.error);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(line, row.line);
  }
}

}  // namespace
}  // namespace stenor
