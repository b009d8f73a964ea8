#include "polisher/polisher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "posix/process_info.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace polisher {
namespace {

namespace fs = std::filesystem;
using support::Environment;

const std::string kMissing = "polisher: Expected --model, --input and --output (Polisher error 1)\n";

class PolisherProgram : public support::TempHomeTest {
 protected:
  fs::path polisher() const { return support::binaryDirectory() / "polisher"; }
  fs::path fake() const { return support::binaryDirectory().parent_path() / "fakes/llama-completion/llama-completion"; }
  fs::path dir() const { return tempHome.root(); }
  fs::path argsFile() const { return dir() / "args"; }
  fs::path output() const { return dir() / "out.txt"; }

  fs::path input(const std::string& text) {
    const fs::path path = dir() / "in.txt";
    support::writeText(path, text);
    return path;
  }

  std::vector<std::string> command(const fs::path& in, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {polisher().string(), "--model", "/models/m.gguf", "--input", in.string(),
                                     "--output", output().string(), "--binary", fake().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  Environment answer(const std::string& text) const {
    return {{"FAKE_COMPLETION_OUTPUT", text}, {"FAKE_COMPLETION_ARGS", argsFile().string()}};
  }

  std::vector<std::string> toolArguments() const {
    std::vector<std::string> args;
    const std::string bytes = support::readText(argsFile());
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == '\0') {
        args.push_back(bytes.substr(start, i - start));
        start = i + 1;
      }
    return args;
  }
};

TEST_F(PolisherProgram, MissingRequiredOptionsFailWithCodeOne) {
  const std::vector<std::vector<std::string>> cases = {
      {polisher().string()},
      {polisher().string(), "--model", "m", "--input", "i"},
      {polisher().string(), "--model", "m", "--input", "i", "--output"},  // unpaired last word
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.size());
    const auto result = support::runChild(argv);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, kMissing);
    EXPECT_EQ(result.standardOutput, "");
  }
}

TEST_F(PolisherProgram, HelpAloneShowsEachOptionAndIsOtherwiseAnOrdinaryWord) {
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    const auto result = support::runChild({polisher().string(), word});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError.rfind("usage: polisher ", 0), 0u) << result.standardError;
    for (const char* option : {"--model", "--input", "--output", "--mode", "--template", "--binary"})
      EXPECT_NE(result.standardError.find(std::string("\n  ") + option + " <"), std::string::npos) << option;
  }
  // Among other words it is a key like any other.
  const auto result = support::runChild({polisher().string(), "--help", "--model", "m"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError, kMissing);
}

TEST_F(PolisherProgram, RunsTheToolOnceWithItsFourteenArgumentsForEachTemplate) {
  struct Row {
    const char* name;
    const char* promptStart;
    const char* answer;
  } rows[] = {
      {"qwen3", "<|im_start|>system\n", "<think>\nplan\n</think>\n\nHello there.<|im_end|>more"},
      {"chatml", "<|im_start|>system\n", "Hello there.<|im_end|>"},
      {"gemma4", "<|turn>system\n", "Hello there.<turn|>trailing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result =
        support::runChild(command(input("hello there"), {"--template", row.name}), answer(row.answer));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(support::readText(output()), "Hello there.");
    const auto args = toolArguments();
    ASSERT_EQ(args.size(), 14u);
    EXPECT_EQ(args[0], "-m");
    EXPECT_EQ(args[1], "/models/m.gguf");
    EXPECT_EQ(args[2], "-p");
    EXPECT_EQ(args[3].rfind(row.promptStart, 0), 0u);
    const std::vector<std::string> tail = {"-n", "256", "-c", "2048", "--temp", "0", "--simple-io",
                                           "--no-display-prompt", "--no-warmup", "-no-cnv"};
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()), tail);
  }
}

TEST_F(PolisherProgram, ModeAndContextDocumentShapeThePrompt) {
  struct Row {
    const char* name;
    std::string inputText;
    std::vector<std::string> extra;
    const char* mustContain;
    const char* mustNotContain;
  } rows[] = {
      {"literal", "so um yes", {"--mode", "Literal Transcript"}, "Only add punctuation", "Remove filler"},
      {"lower-case literal is cleanup", "so um yes", {"--mode", "literal"}, "Remove filler", "Only add punctuation"},
      {"later option wins", "so um yes", {"--mode", "Literal Transcript", "--mode", "cleanup"}, "Remove filler",
       "Only add punctuation"},
      {"context document", R"({"vantleContextVersion":1,"source":"ship kubectl","context":{"terms":["kubectl"]}})",
       {}, "Spelling reference: {\"terms\":[\"kubectl\"]}", "vantleContextVersion"},
      {"no context", R"({"vantleContextVersion":1,"source":"ship it"})", {}, "ship it", "Spelling reference"},
      {"other version is plain text", R"({"vantleContextVersion":2,"source":"x"})", {}, "vantleContextVersion",
       "Spelling reference"},
      {"number source is plain text", R"({"vantleContextVersion":1,"source":5})", {}, "\"source\":5",
       "Spelling reference"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = support::runChild(command(input(row.inputText), row.extra), answer("Fine."));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::string prompt = toolArguments().at(3);
    EXPECT_NE(prompt.find(row.mustContain), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(row.mustNotContain), std::string::npos) << prompt;
  }
}

TEST_F(PolisherProgram, FailuresLeaveTheOutputFileAlone) {
  struct Row {
    const char* name;
    std::string inputText;
    std::vector<std::string> extra;
    Environment env;
    std::string expectedError;
    bool toolRan;
  } rows[] = {
      {"unsupported template", "hi", {"--template", "QWEN3"}, answer("x"),
       "polisher: Unsupported cleanup model template (Polisher error 3)\n",
       false},
      {"tool exit status", "hi", {}, {{"FAKE_COMPLETION_EXIT", "3"}, {"FAKE_COMPLETION_ARGS", argsFile().string()}},
       "polisher: the completion tool failed (Polisher error 3)\n", true},
      {"only chat markup", "hi", {}, answer("<|im_end|>"),
       "polisher: Cleanup returned an invalid response; use the original transcript. (Polisher error 2)\n",
       true},
      {"bare context value", R"({"vantleContextVersion":1,"source":"a","context":"b"})", {}, answer("x"), "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(argsFile());
    support::writeText(output(), "previous");
    const auto result = support::runChild(command(input(row.inputText), row.extra), row.env);
    EXPECT_EQ(result.exitStatus, 1);
    if (!row.expectedError.empty()) {
      EXPECT_EQ(result.standardError, row.expectedError);
    }
    EXPECT_EQ(support::readText(output()), "previous");
    EXPECT_EQ(fs::exists(argsFile()), row.toolRan);
  }
}

TEST_F(PolisherProgram, InputErrorsComeBeforeTemplateErrors) {
  auto argv = command(dir() / "missing.txt", {"--template", "nope"});
  const auto result = support::runChild(argv, answer("x"));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardError.find("missing.txt"), std::string::npos) << result.standardError;
  EXPECT_EQ(result.standardError.rfind("polisher: ", 0), 0u) << result.standardError;
  EXPECT_EQ(result.standardError.find("Polisher error 3"), std::string::npos);
}

TEST_F(PolisherProgram, FindsTheToolBesideItsOwnPath) {
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(polisher(), bin / "polisher");
  fs::create_symlink(fake(), bin / "llama-completion");
  const auto result = support::runChild({(bin / "polisher").string(), "--model", "m", "--input",
                                         input("hi").string(), "--output", output().string()},
                                        answer("Hi."));
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(support::readText(output()), "Hi.");
}

TEST_F(PolisherProgram, TerminationIsRelayedToTheTool) {
  const fs::path ready = dir() / "ready";
  support::Child child(command(input("hi")), {{"FAKE_COMPLETION_HANG", "1"}, {"FAKE_COMPLETION_READY", ready.string()}});
  support::waitUntil([&] { return fs::exists(ready); });
  // The tool runs: from its spawn on a SIGTERM waits for the relay.
  ::kill(child.pid(), SIGTERM);
  const auto result = child.wait();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError, "polisher: the completion tool failed (Polisher error 15)\n");
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(PolisherProgram, ARelayedTerminationFailsTheRunHoweverTheToolEnds) {
  // A tool that takes SIGTERM as "finish now" and exits 0 after its answer,
  // and one that ignores it and is killed 5 s after the relay.
  for (const char* onTerm : {"finish", "ignore"}) {
    SCOPED_TRACE(onTerm);
    const fs::path ready = dir() / "ready";
    fs::remove(ready);
    support::writeText(output(), "previous");
    support::Child child(command(input("hi")), {{"FAKE_COMPLETION_OUTPUT", "Fine."},
                                                {"FAKE_COMPLETION_HANG", "1"},
                                                {"FAKE_COMPLETION_TERM", onTerm},
                                                {"FAKE_COMPLETION_READY", ready.string()}});
    support::waitUntil([&] { return fs::exists(ready) && !support::readText(ready).empty(); });
    const pid_t tool = std::stoi(support::readText(ready));
    ::kill(child.pid(), SIGTERM);
    support::waitUntil([&] { return !posix::isProcessAlive(child.pid()); });
    if (posix::isProcessAlive(child.pid())) ::kill(tool, SIGKILL);  // a hung run ends the test, not the suite
    const auto result = child.wait();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "polisher: the completion tool failed (Polisher error 15)\n");
    EXPECT_EQ(support::readText(output()), "previous");
    EXPECT_FALSE(posix::isProcessAlive(tool));
  }
}

// A SIGTERM that lands after the tool was spawned but before the relay is
// set up must still reach the tool, not end polisher and leave the tool
// running. The run happens in a child process of the test, which raises
// SIGTERM at itself in exactly that moment.
TEST_F(PolisherProgram, ATerminationRightAfterTheSpawnStillReachesTheTool) {
  const fs::path ready = dir() / "ready";
  const pid_t run = ::fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    ::setenv("FAKE_COMPLETION_HANG", "1", 1);
    ::setenv("FAKE_COMPLETION_READY", ready.c_str(), 1);
    ::signal(SIGTERM, SIG_DFL);
    try {
      const Completion completion = runCompletion(fake(), {}, [] { ::raise(SIGTERM); });
      ::_exit(completion.status == SIGTERM ? 0 : 10);
    } catch (...) {
      ::_exit(11);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  const bool endedBySignal = WIFSIGNALED(status);
  if (endedBySignal) {
    // End the tool it left behind (it holds our output streams open).
    support::waitUntil([&] { return fs::exists(ready) && !support::readText(ready).empty(); });
    ::kill(std::stoi(support::readText(ready)), SIGKILL);
  }
  ASSERT_FALSE(endedBySignal) << "polisher was ended by signal " << WTERMSIG(status) << " with its tool running";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the tool did not end by the relayed SIGTERM";
}

// A tool that prints without end must not take polisher's memory with it,
// nor become the "cleaned" text.
TEST_F(PolisherProgram, AToolPrintingPastAnyAnswerIsStoppedAndNothingIsWritten) {
  const fs::path tool = dir() / "flood";
  support::writeText(tool, "#!/bin/sh\nhead -c 300000000 /dev/zero | tr '\\0' a\n");
  fs::permissions(tool, fs::perms::owner_all);
  support::writeText(output(), "previous");
  std::vector<std::string> argv = command(input("hello there"));
  argv.back() = tool.string();  // the --binary
  const auto result = support::runChild(argv);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError,
            "polisher: Cleanup returned an invalid response; use the original transcript. (Polisher error 2)\n");
  ASSERT_EQ(fs::file_size(output()), 8u) << "the tool's output became the cleaned text";
  EXPECT_EQ(support::readText(output()), "previous");
  EXPECT_LT(result.maxResidentKiB, 100 * 1024) << "peak resident memory in KiB";
}

}  // namespace
}  // namespace polisher
