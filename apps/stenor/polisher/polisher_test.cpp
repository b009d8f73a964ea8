#include "polisher/polisher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "posix/process_info.h"
#include "support/child_process.h"
#include "support/device_output.h"
#include "support/private_mount.h"
#include "support/temp_home.h"
#include "support/terminal_session.h"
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

// The folder of --output is the user's: writing there takes nothing of
// theirs, however much a name looks like a temporary file.
TEST_F(PolisherProgram, WritingTheOutputLeavesTheUsersOtherFilesInItsFolder) {
  const fs::path userFolder = dir() / "userdir";
  fs::create_directories(userFolder);
  const std::vector<std::string> theirs = {".notes.tmp-20240101", ".report.tmp-draft001", ".o.txt.tmp-ab12cd34",
                                           "o.txt.vantle-write-ab12cd34"};
  for (const auto& name : theirs) support::writeText(userFolder / name, "mine");
  std::vector<std::string> argv = command(input("hi"));
  argv[6] = (userFolder / "o.txt").string();  // the --output
  const auto result = support::runChild(argv, answer("Hi."));
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(support::readText(userFolder / "o.txt"), "Hi.");
  for (const auto& name : theirs) EXPECT_EQ(support::readText(userFolder / name), "mine") << name;
}

// A read-only or full folder for --output is named as the user gave it,
// with the system's cause, and nothing is written.
TEST_F(PolisherProgram, AnOutputThatCannotBeWrittenIsNamedWithItsCause) {
  if (const auto reason = support::privateMountSkipReason()) GTEST_SKIP() << *reason;
  const fs::path disk = dir() / "disk";
  fs::create_directories(disk);
  const fs::path in = input("hi");
  struct Row {
    support::MountState state;
    const char* cause;
  } rows[] = {{support::MountState::readOnly, "Read-only file system"},
              {support::MountState::full, "No space left on device"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cause);
    std::vector<std::string> argv = command(in);
    argv[6] = (disk / "o.txt").string();  // the --output
    const auto result = support::runChild(support::withPrivateMount(disk, row.state, argv), answer("Hi."));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "polisher: write " + (disk / "o.txt").string() + ": " + row.cause + "\n");
  }
}

// An output that is no place in a folder (a FIFO, /dev/stdout, /dev/null)
// is written into as it stands, not replaced by a file; a FIFO that nothing
// reads fails at once, naming it.
TEST_F(PolisherProgram, AnOutputThatIsNoFileIsWrittenIntoAsItStands) {
  if (const auto reason = support::privateMountSkipReason()) GTEST_SKIP() << *reason;
  const fs::path in = input("hi");
  for (const auto kind : support::kDeviceOutputs) {
    SCOPED_TRACE(support::describe(kind));
    const auto run = support::runWithDeviceOutput(
        kind, dir(),
        [&](const std::string& out) {
          auto argv = command(in);
          argv[6] = out;  // the --output
          return argv;
        },
        answer("Hi."));
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.standardError;
    EXPECT_EQ(run.received, kind == support::DeviceOutput::null ? "" : "Hi.");
    EXPECT_TRUE(run.stayedAFIFO);
  }
  const fs::path unread = dir() / "unread";
  ASSERT_EQ(::mkfifo(unread.c_str(), 0600), 0);
  auto argv = command(in);
  argv[6] = unread.string();
  const auto result = support::runChild(argv, answer("Hi."));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError,
            "polisher: The output " + unread.string() + " cannot be written: it is a FIFO that nothing reads from.\n");
}

// A FIFO output whose reader stops early (`head -c 100`) is a write error
// naming the output, not a SIGPIPE that ends polisher unheard.
TEST_F(PolisherProgram, AnOutputWhoseReaderGoesAwayIsAWriteError) {
  const fs::path in = input("hi");
  const std::string cleaned(100'000, 'w');  // more than a pipe holds
  std::string requested;
  const auto run = support::runWithAReaderThatStopsEarly(
      dir(),
      [&](const std::string& out) {
        requested = out;
        auto argv = command(in);
        argv[6] = out;  // the --output
        return argv;
      },
      answer(cleaned));
  EXPECT_EQ(run.result.exitStatus, 1) << "signal " << run.result.signal;
  EXPECT_EQ(run.result.standardError, "polisher: write " + requested + ": Broken pipe\n");
  EXPECT_EQ(run.received, cleaned.substr(0, 100));
}

// The default tool lies beside the path the program was started by, as
// given: a link keeps its own folder's tool. Started by a bare name (found
// through PATH) it lies beside the program file itself, and is never the
// one in the folder the user stands in.
TEST_F(PolisherProgram, FindsTheToolBesideThePathItWasStartedBy) {
  const fs::path bin = dir() / "bin", elsewhere = dir() / "elsewhere", links = dir() / "links";
  for (const auto& folder : {bin, elsewhere, links}) fs::create_directories(folder);
  fs::copy_file(polisher(), bin / "polisher");
  fs::create_symlink(bin / "polisher", links / "polisher");
  // Each folder's tool notes its folder, then answers as the stand-in does.
  const fs::path ran = dir() / "tool-ran";
  for (const auto& folder : {bin, elsewhere, links}) {
    support::writeText(folder / "llama-completion", "#!/bin/sh\necho '" + folder.string() + "' >> '" +
                                                        ran.string() + "'\nexec '" + fake().string() + "' \"$@\"\n");
    fs::permissions(folder / "llama-completion", fs::perms::owner_all);
  }
  const std::string options =
      " --model m --input '" + input("hi").string() + "' --output '" + output().string() + "'";
  struct Row {
    const char* name;
    std::string shellCommand;
    fs::path toolFolder;
  } rows[] = {
      {"by its path", "exec '" + (bin / "polisher").string() + "'" + options, bin},
      {"by a bare name from a folder holding the tool's name", "cd '" + elsewhere.string() + "' && exec polisher" + options,
       bin},
      {"by a bare name with the current folder on PATH", "cd '" + elsewhere.string() + "' && PATH=:$PATH exec polisher" + options,
       bin},
      {"through a link by its relative path", "cd '" + links.string() + "' && exec ./polisher" + options, links},
      {"through a link by its whole path", "cd '" + elsewhere.string() + "' && exec '" + (links / "polisher").string() +
                                                "'" + options,
       links},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(output());
    fs::remove(ran);
    Environment env = answer("Hi.");
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    const auto result = support::runChild({"/bin/sh", "-c", row.shellCommand}, env);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(support::readText(output()), "Hi.");
    EXPECT_EQ(support::readText(ran), row.toolFolder.string() + "\n");
  }
  const auto usage = support::runChild({polisher().string(), "--help"});
  EXPECT_NE(usage.standardError.find("never one in the current folder"), std::string::npos) << usage.standardError;
}

// The input is read as stenor's --text-file is: from any readable file but
// a folder, a pipe and /dev/stdin included, and never past 1 MiB (a link to
// /dev/zero ends there).
TEST_F(PolisherProgram, InputIsAnyReadableFileOfAtMostOneMebibyte) {
  const fs::path big = dir() / "big.txt";
  support::writeText(big, std::string((1 << 20) + 1, 'a'));
  fs::create_symlink(input("hi"), dir() / "link.txt");
  struct Row {
    fs::path path;
    const char* expectedInError;  // empty: the run succeeds
  } rows[] = {
      {"/dev/zero", "holds more than the 1048576 bytes"},
      {dir(), "Is a directory"},
      {big, "holds more than the 1048576 bytes"},
      {dir() / "link.txt", ""},  // a link to a regular file is read
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    fs::remove(output());
    const auto result = support::runChild(command(row.path), answer("Fine."));
    if (*row.expectedInError == '\0') {
      EXPECT_EQ(result.exitStatus, 0) << result.standardError;
      EXPECT_EQ(support::readText(output()), "Fine.");
      continue;
    }
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find(row.path.string()), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find(row.expectedInError), std::string::npos) << result.standardError;
    EXPECT_LT(result.maxResidentKiB, 100 * 1024) << "peak resident memory in KiB";
    EXPECT_FALSE(fs::exists(output()));
  }
}

// A transcript piped in, through /dev/stdin or a FIFO another process
// writes, is cleaned as a file's is.
TEST_F(PolisherProgram, InputFromAPipeIsRead) {
  const fs::path fifo = dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto quoted = [](const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += " '" + word + "'";
    return line;
  };
  const struct {
    const char* name;
    std::string shellCommand;
  } rows[] = {
      {"/dev/stdin on a pipe", "printf 'hello there' | exec" + quoted(command("/dev/stdin"))},
      {"a FIFO", "printf 'hello there' > '" + fifo.string() + "' & exec" + quoted(command(fifo))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(output());
    const auto result = support::runChild({"/bin/sh", "-c", row.shellCommand}, answer("Hello there."));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(support::readText(output()), "Hello there.");
    EXPECT_NE(toolArguments().at(3).find("hello there"), std::string::npos);
  }
  const auto usage = support::runChild({polisher().string(), "--help"});
  EXPECT_NE(usage.standardError.find("/dev/stdin"), std::string::npos) << usage.standardError;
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

// The tool may be a wrapper whose own child holds the output pipe: the
// signal goes to the tool's whole process group, and whatever of it ignores
// the signal is killed after the grace. Each relayed signal fails the run
// with a code no other failure has.
TEST_F(PolisherProgram, TerminalAndStopSignalsReachEveryProcessOfTheTool) {
  const fs::path ready = dir() / "ready";
  const fs::path wrapper = dir() / "wrapper";
  // The child writes its pid and becomes a sleep that keeps the pipe open,
  // taking the relayed signal, or ignoring it when the wrapper is told to.
  support::writeText(wrapper, "#!/bin/sh\n"
                              "sh -c '[ -n \"$IGNORE\" ] && trap \"\" TERM INT HUP; echo $$ > \"$READY\"; exec sleep 600'\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Row {
    int signal;
    bool childIgnoresIt;
    int code;
  } rows[] = {
      {SIGTERM, false, 15}, {SIGINT, false, 130}, {SIGHUP, false, 129}, {SIGTERM, true, 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::strsignal(row.signal) + std::string(row.childIgnoresIt ? ", ignored" : ""));
    fs::remove(ready);
    std::vector<std::string> argv = command(input("hi"));
    argv.back() = wrapper.string();  // the --binary
    Environment env = {{"READY", ready.string()}};
    if (row.childIgnoresIt) env["IGNORE"] = "1";
    support::Child run(argv, env);
    pid_t sleeper = 0;
    support::waitUntil([&] {
      if (!fs::exists(ready) || support::readText(ready).empty()) return false;
      sleeper = std::stoi(support::readText(ready));
      return support::readText("/proc/" + std::to_string(sleeper) + "/comm") == "sleep\n";
    });
    ::kill(run.pid(), row.signal);
    support::waitUntil([&] { return !posix::isProcessAlive(run.pid()) || !posix::isProcessAlive(sleeper); });
    if (posix::isProcessAlive(sleeper)) {
      // The grace passes only once polisher is gone; its tool's child must be gone too.
      support::waitUntil([&] { return !posix::isProcessAlive(run.pid()); });
    }
    // A signal polisher sent just before it ended may take the child a moment
    // later on a busy machine; one never sent leaves it sleeping its 600 s.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (posix::isProcessAlive(sleeper) && std::chrono::steady_clock::now() < settled)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool leftRunning = posix::isProcessAlive(sleeper);
    if (leftRunning) ::kill(sleeper, SIGKILL);  // ends this row, not the suite
    const auto result = run.wait();
    EXPECT_FALSE(leftRunning) << "the tool's child outlived polisher";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError,
              "polisher: the completion tool failed (Polisher error " + std::to_string(row.code) + ")\n");
    EXPECT_FALSE(fs::exists(output()));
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

// Run by hand from a terminal, polisher is its foreground job: the tool
// never stops on that terminal (writing on it under "stty tostop", reading
// it or changing its modes), and what the tool writes on standard error
// still shows there.
TEST_F(PolisherProgram, TheToolNeverStopsOnTheTerminalPolisherRunsIn) {
  const auto wrapper = [&](const std::string& name, const std::string& line) {
    const fs::path path = dir() / name;
    support::writeText(path, "#!/bin/sh\n" + line + "\nexec '" + fake().string() + "' \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const struct {
    const char* name;
    fs::path binary;
    bool stopOutput;  // "stty tostop"
    const char* printed;
  } rows[] = {
      {"writing on standard error under tostop", fake(), true, "working on it"},
      {"changing the terminal's modes", wrapper("modes", "stty -echo < /dev/tty"), false, ""},
      {"reading the terminal", wrapper("reads", "read line < /dev/tty"), false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(output());
    std::vector<std::string> argv = command(input("hi"));
    argv.back() = row.binary.string();  // the --binary
    Environment env = answer("Hi.");
    env["FAKE_COMPLETION_STDERR"] = "working on it\n";
    support::TerminalSession terminal(argv, env, {.stopOutputOfBackgroundJobs = row.stopOutput});
    const auto run = terminal.wait();
    EXPECT_TRUE(run.stoppedBelow.empty()) << "stopped by the terminal:" << support::describeProcesses(run.stoppedBelow);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find(row.printed), std::string::npos) << run.output;
    EXPECT_EQ(support::readText(output()), "Hi.");
  }
}

// However polisher's job on a terminal ends (Ctrl+C, a hang-up, a SIGKILL
// of polisher), the tool and what it started end with it, and nothing of it
// is left stopped. The tool's child writes on the terminal under "stty
// tostop" and then sleeps longer than a wait's guard, so one left running
// is seen.
TEST_F(PolisherProgram, EndingItsJobOnTheTerminalEndsTheToolAndWhatItStarted) {
  const fs::path groupFile = dir() / "tool-group";
  const fs::path wrapper = dir() / "wrapper";
  support::writeText(wrapper, "#!/bin/sh\n"
                              "echo $$ > '" + groupFile.string() + ".tmp' && mv '" + groupFile.string() + ".tmp' '" +
                                  groupFile.string() + "'\n"
                              "sh -c 'echo working on it >&2; sleep 300; echo late'\n"
                              "echo late\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  using End = std::function<void(support::TerminalSession&)>;
  const struct {
    const char* name;
    End end;
    int exitStatus;  // -1: ended by the signal
    int signal;
    const char* printed;
  } rows[] = {
      {"Ctrl+C", [](support::TerminalSession& terminal) { terminal.type("\x03"); }, 1, 0, "(Polisher error 130)"},
      {"a hang-up", [](support::TerminalSession& terminal) { terminal.hangUp(); }, 1, 0, "working on it"},
      {"SIGKILL of polisher", [](support::TerminalSession& terminal) { ::kill(terminal.pid(), SIGKILL); }, -1,
       SIGKILL, "working on it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(groupFile);
    std::vector<std::string> argv = command(input("hi"));
    argv.back() = wrapper.string();  // the --binary
    support::TerminalSession terminal(argv, {}, {.stopOutputOfBackgroundJobs = true});
    // Once the tool has started its child, and that child has written.
    const pid_t group = support::waitForToolGroup(groupFile);
    ASSERT_GT(group, 0);
    support::waitUntil([&] {
      for (const auto& process : support::livingMembersOfGroup(group))
        if (process.command.rfind("sleep", 0) == 0 || process.state == 'T') return true;
      return false;
    });
    row.end(terminal);
    const auto run = terminal.wait();
    EXPECT_TRUE(run.stoppedBelow.empty()) << "stopped by the terminal:" << support::describeProcesses(run.stoppedBelow);
    EXPECT_EQ(run.exitStatus, row.exitStatus) << run.output;
    EXPECT_EQ(run.signal, row.signal) << run.output;
    EXPECT_NE(run.output.find(row.printed), std::string::npos) << run.output;
    support::expectGroupEnds(group);
    EXPECT_FALSE(fs::exists(output()));
  }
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
