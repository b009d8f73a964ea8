/*
 * Checks the command-line front end at two depths. The AgentMain tests that go through runStenor
 * start the built program as a child process and compare its exit status, standard output and
 * standard error. The rest stay in this process: they hand reportFailure an exception directly, or
 * give runCommand a CommandHandlers whose members are replaced by lambdas that record their
 * arguments or return fixed results. Most tests are tables of rows, and SCOPED_TRACE names the row
 * that failed.
 */
#include "stenor/shell/agent_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/error.h"
#include "foundation/paths.h"
#include "stenor/foundation/json_value.h"
#include "stenor/foundation/spike_error.h"
#include "support/captured_output.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

using support::capturedStdout;

fs::path stenorProgram() { return support::binaryDirectory() / "stenor"; }

// The golden file ends in a newline and usageText() does not, so comparisons add "\n" to the
// latter.
std::string goldenUsage() {
  return support::readText(support::sourceDirectory() / "apps/stenor/stenor/shell/testdata/help.golden");
}

// `words` is taken by value: the program path goes in front as argv[0] without changing the
// caller's row, which the tests also use for the trace.
support::ProgramRun runStenor(std::vector<std::string> words) {
  words.insert(words.begin(), stenorProgram().string());
  return support::runProgram(stenorProgram(), words);
}

// Each word brings its own leading space, so "stenor" + joined({"help"}) reads "stenor help" and
// an empty row reads just "stenor".
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += " " + w;
  return text;
}

TEST(AgentMain, HelpPrintsTheUsageTextByteForByte) {
  const std::string golden = goldenUsage();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(std::string(usageText()) + "\n", golden);
  // No words at all also means help, and help ignores what follows it: "--status-dir" without a
  // value is no error here, whereas "copy --text" in the next test is one.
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

// Covers a failure inside a handler as well as malformed command lines. Command words are
// case-sensitive, so "Help" is unsupported although "help" works. Standard output must stay empty,
// so that a caller reading it never takes an error for a result.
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
  // One stream is written and then read back. C requires a repositioning call between the two,
  // which the rewind below provides along with the return to the start.
  std::FILE* sink = std::tmpfile();
  const int status = reportFailure(error, sink);
  std::string text;
  std::rewind(sink);
  // `c` is an int so that EOF stays distinct from a 0xff byte in the text.
  for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(sink);
  return {status, text};
}

// Only agentAlreadyRunning gives status 0 and drops the "failed" wording. A PlatformError shows
// its message without its domain or its code 260, and a thrown value that is no std::exception,
// such as the int 7, still gets a line: "unknown error".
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
           foundation::PlatformError(foundation::domains::kSystem, 260, "read /x: No such file")),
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

// Both commands end in the copyText handler. For paste the flag is forced on, so a given false
// arrives as true; for copy it arrives as given.
TEST(RunCommand, PasteAlwaysPastesAndCopyPassesItsRecordOn) {
  const struct {
    Command::Case which;
    bool pasteGiven;
    bool pasteSeen;
  } rows[] = {
      {Command::Case::paste, false, true},
      {Command::Case::paste, true, true},
      {Command::Case::copy, false, false},
      {Command::Case::copy, true, true},
  };
  for (const auto& row : rows) {
    // The last digit of the trace is the given flag and the digits before it are the command's
    // enum value.
    SCOPED_TRACE(static_cast<int>(row.which) * 10 + row.pasteGiven);
    TextArguments given;
    given.text = "hello";
    given.paste = row.pasteGiven;
    // Empty until the handler runs, so a handler that was never called fails the ASSERT_TRUE
    // instead of passing for default arguments.
    std::optional<TextArguments> seen;
    CommandHandlers handlers;
    handlers.copyText = [&](const TextArguments& arguments) { seen = arguments; };
    EXPECT_EQ(capturedStdout([&] { EXPECT_EQ(runCommand({row.which, given}, handlers), 0); }), "");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->text, "hello");
    EXPECT_EQ(seen->paste, row.pasteSeen);
  }
}

// The match is exact: a capital letter or a trailing space selects the pill fixtures. The
// placement text itself reaches the handler unchanged in every row.
TEST(RunCommand, NotchFixturesOnlyForTheExactWord) {
  using Fixtures = HUDStateGallery::Fixtures;
  const struct {
    std::string placement;
    Fixtures fixtures;
  } rows[] = {
      {"notch", Fixtures::notch}, {"Notch", Fixtures::pill},  {"NOTCH", Fixtures::pill},
      {"pill", Fixtures::pill},   {"notch ", Fixtures::pill},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.placement);
    CommandHandlers handlers;
    handlers.renderHUDStates = [&](Fixtures fixtures, const std::string& placement,
                                   const fs::path& to) {
      EXPECT_EQ(fixtures, row.fixtures);
      EXPECT_EQ(placement, row.placement);
      EXPECT_EQ(to, "shots");
      // The space in the second path shows that paths are printed one per line, without quoting.
      return CommandHandlers::Files{"shots/a.png", "shots/b c.png"};
    };
    const Command command{Command::Case::renderHUDStates,
                          RenderHUDStatesArguments{.output = "shots", .placement = row.placement}};
    EXPECT_EQ(capturedStdout([&] { EXPECT_EQ(runCommand(command, handlers), 0); }),
              "shots/a.png\nshots/b c.png\n");
  }
}

LaunchAgentArguments labelled(const std::string& label) {
  LaunchAgentArguments arguments;
  arguments.label = label;
  return arguments;
}

// An empty file list prints nothing, not even a blank line. The transcribe handler's return value
// is not printed, while the plist gets a newline added: label "x" gives "<plist>x</plist>\n". For
// removeData the output is the handler's own printf, with nothing added to it.
TEST(RunCommand, PrintsWhatEachCommandReturns) {
  support::TempHome home;
  CommandHandlers handlers;
  handlers.renderStatusIcons = [](const fs::path&) { return CommandHandlers::Files{}; };
  handlers.launchAgentPlist = [](const LaunchAgentArguments& a) {
    return "<plist>" + a.label + "</plist>";
  };
  handlers.transcribe = [](const TranscribeArguments&) { return std::string("the transcript"); };
  handlers.currentUpdateConfiguration = [] { return UpdateConfiguration{}; };
  handlers.runRemoveDataCommand = [](bool dryRun) { std::printf("dry run %d\n", dryRun); };
  const struct {
    Command command;
    std::string out;
  } rows[] = {
      {{Command::Case::renderStatusIcons, RenderStatusIconsArguments{}}, ""},
      {{Command::Case::launchAgentPlist, labelled("x")}, "<plist>x</plist>\n"},
      {{Command::Case::transcribe, TranscribeArguments{}}, ""},
      {{Command::Case::updateStatus, {}}, prettyJSON(toJSON(UpdateConfiguration{})) + "\n"},
      {{Command::Case::removeData, RemoveDataArguments{.dryRun = true}}, "dry run 1\n"},
      {{Command::Case::help, {}}, std::string(usageText()) + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(capturedStdout([&] { EXPECT_EQ(runCommand(row.command, handlers), 0); }), row.out);
  }
}

// A report with `ok` false is still printed in full; only the exit status changes, from 0 to 1.
TEST(RunCommand, ReportsThatAreNotOkExitOne) {
  support::TempHome home;
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    CommandHandlers handlers;
    handlers.loginItem = [&](const LoginItemArguments& arguments, const fs::path& userHome) {
      EXPECT_EQ(arguments.action, LoginItemAction::unregister);
      // runCommand is given no home directory, so it has to find the temporary one by itself.
      EXPECT_EQ(userHome, home.home());
      return LoginItemReport{.ok = ok};
    };
    handlers.uninstall = [&](const UninstallArguments& arguments, const fs::path& userHome) {
      EXPECT_TRUE(arguments.dryRun);
      EXPECT_EQ(userHome, home.home());
      return UninstallReport{.ok = ok};
    };
    const std::string loginReport = prettyJSON(toJSON(LoginItemReport{.ok = ok})) + "\n";
    const std::string uninstallReport = prettyJSON(toJSON(UninstallReport{.ok = ok})) + "\n";
    // Starts at a value that neither outcome expects.
    int status = -1;
    EXPECT_EQ(capturedStdout([&] {
                status = runCommand({Command::Case::loginItem,
                                     LoginItemArguments{.action = LoginItemAction::unregister}},
                                    handlers);
              }),
              loginReport);
    EXPECT_EQ(status, ok ? 0 : 1);
    EXPECT_EQ(capturedStdout([&] {
                status = runCommand({Command::Case::uninstall, UninstallArguments{.dryRun = true}},
                                    handlers);
              }),
              uninstallReport);
    EXPECT_EQ(status, ok ? 0 : 1);
  }
}

TEST(RunCommand, HandlerFailuresPassThrough) {
  CommandHandlers handlers;
  handlers.serve = [](const ServeArguments& arguments) {
    throw SpikeError::agentAlreadyRunning(arguments.socket.string());
  };
  ServeArguments serve;
  serve.socket = "/run/v/agent.sock";
  try {
    runCommand({Command::Case::serve, serve}, handlers);
    // Reached only if runCommand returns normally.
    FAIL() << "returned";
  } catch (const SpikeError& e) {
    EXPECT_EQ(e.errorCase(), SpikeError::Case::agentAlreadyRunning);
    // current_exception() refers to the caught error only while this catch block runs, so the
    // failure line is checked in here.
    EXPECT_EQ(reported(std::current_exception()),
              std::make_pair(0, std::string("stenor: already running for /run/v/agent.sock\n")));
  }
}

}  // namespace
}  // namespace stenor
