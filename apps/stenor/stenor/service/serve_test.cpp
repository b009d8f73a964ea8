// The real `stenor serve` in a temporary home: start-up in order and its
// failures, the single instance, --once, shutdown by signal, and the peer
// check, all through the program and its socket.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stop_token>

#include "dispatch/cancellation_error.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "posix/process_info.h"
#include "stenor/dictation/local_inference_process.h"
#include "stenor/runtimes/shell_quote.h"
#include "stenor/service/agent_process_test_support.h"
#include "support/pulse_server.h"

namespace stenor::testing {
namespace {

// A well-formed request for a method the agent does not have. The answer is a fixed text that
// echoes the id, so comparing it whole shows that an agent reads, parses and replies, whatever
// state it is in.
constexpr const char* kRequest = "{\"id\":\"r1\",\"method\":\"ping\",\"version\":1}\n";
constexpr const char* kUnsupported = "{\"error\":\"unsupported method: ping\",\"id\":\"r1\",\"ok\":false,\"version\":1}\n";

// False for a missing path as well, so it can be polled while an agent starts. lstat() does not
// follow a symbolic link, so a link to a socket does not count as one.
bool isSocket(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Keeps the permission bits only, without the file type and the set-id and sticky bits. For a
// missing path it records a failure and returns 0, since `info` starts zeroed.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Runs the built agent as a separate process whose socket, status directory and store lie in the
// temporary home. The tests watch it from outside: through the socket, the events in the status
// directory, the files it leaves and the way it ends.
class ServeCommand : public support::TempHomeTest {
 protected:
  ServeCommand() { tempHome.setEnv("VANTLE_STENOR_DISABLE_UI", "1"); }

  fs::path root() const { return tempHome.root(); }
  fs::path statusDir() const { return root() / "status"; }
  fs::path storeDB() const { return root() / "store" / "vantle.sqlite3"; }
  // The agent treats this folder differently from a custom one even when its socket is named with
  // --socket: a mode of 0755 is corrected to 0700 here, while a custom folder keeps it.
  fs::path standardFolder() const { return root() / "data" / "Vantle" / "Stenor" / "run"; }
  fs::path standardSocket() const { return standardFolder() / "agent.sock"; }

  // Only the words that follow `serve`. AgentProcess takes them as they are; a test that builds
  // its own argv puts the program and `serve` in front.
  std::vector<std::string> arguments(const fs::path& socket, bool once = false) const {
    std::vector<std::string> words{"--socket", socket.string(), "--status-dir", statusDir().string(),
                                   "--store-db", storeDB().string()};
    if (once) words.push_back("--once");
    return words;
  }

  // Replaces the whole file, so a test can call it again to change the version under a running
  // agent.
  static void writeApplicationInfo(const fs::path& app, const std::string& version) {
    support::writeText(app / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
                       "<key>CFBundleIdentifier</key><string>io.quorb.vantle.desktop</string>"
                       "<key>CFBundleShortVersionString</key><string>" + version + "</string>"
                       "</dict>\n</plist>\n");
  }

  // A copy of the built agent installed in the application folder `app`,
  // version 1.2.0; the installed program's path.
  static fs::path installApplication(const fs::path& app) {
    // copy_file() does not make missing folders, so "bin" has to exist first. Neither copy below
    // overwrites, so install into a given `app` only once.
    fs::create_directories(app / "bin");
    const fs::path installed = app / "bin" / "stenor";
    fs::copy_file(builtAgent(), installed);
    // Its resources (the store's schema) beside it, as an installation has them.
    fs::copy(builtAgent().parent_path().parent_path() / "share", app / "share", fs::copy_options::recursive);
    writeApplicationInfo(app, "1.2.0");
    return installed;
  }

  // A silent microphone of the test's sound server for the agents of this
  // test, which run `speechCommand`: their environment, or absent (the
  // test skips) without a sound server.
  std::optional<support::Environment> silentMicrophone(const std::string& speechCommand) {
    const auto server = support::testPulseServer();
    if (!server) return std::nullopt;
    // The same name goes to the sound server and into the agent's microphone document, which is
    // how the agent comes to record from this source.
    const std::string name = support::pulseDeviceName("vantle_serve", "microphone");
    microphone_.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + name});
    // Written to the test's status directory, so an agent finds it only when it is started with
    // that --status-dir, as arguments() does.
    support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + name + "\"}");
    return support::Environment{{"PULSE_SERVER", *server},
                                {"VANTLE_STENOR_ASR_COMMAND", speechCommand},
                                {"VANTLE_STENOR_ASR_MODEL_ID", "slow-speech"},
                                {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}};
  }

  // Starts a dictation of the agent at the standard socket and stops it, so
  // that its speech command runs.
  void startAndStopDictation() {
    const std::string start = exchange(standardSocket(), "{\"id\":\"a\",\"method\":\"startDictation\",\"version\":1}\n");
    // A failed ASSERT returns from this helper only, not from the test. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(start.find("\"status\":\"prepared\""), std::string::npos) << start;
    // The reply is not looked at: the speech command may start some time after it, so a test waits
    // for the marker file its command writes.
    exchange(standardSocket(), "{\"id\":\"b\",\"method\":\"stopDictation\",\"version\":1}\n");
  }

  // Blocks until the program ends, so it suits starts that are expected to fail; nothing here
  // connects to the socket.
  support::ProgramRun serveOnce(const fs::path& socket) {
    std::vector<std::string> words{builtAgent().string(), "serve"};
    for (auto& word : arguments(socket, true)) words.push_back(word);
    return support::runProgram(builtAgent(), words);
  }

  // Held by the fixture so that the sound source outlives the call that made it and is there for
  // as long as the test's agents run.
  std::optional<support::PulseModule> microphone_;  // silentMicrophone()'s
};

// Asking serve for help starts nothing: no agent on the user's standard
// socket, no folder, no status event.
TEST_F(ServeCommand, HelpAmongItsOptionsPrintsTheUsageAndStartsNothing) {
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    // No --socket is given, so an agent that did start would use the standard socket; that is why
    // the standard folder is checked below.
    AgentProcess agent({"--status-dir", statusDir().string(), word});
    support::waitUntil([&] { return !agent.running(); });
    // stop() is for the failing case, where the option was ignored and the agent serves on; a
    // plain wait() would then not return.
    const auto run = agent.running() ? agent.stop(SIGKILL) : agent.wait();  // an agent that started is stopped
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput.rfind("stenor commands:\n", 0), 0u) << run.standardOutput;
    EXPECT_FALSE(fs::exists(standardFolder()));
    EXPECT_FALSE(fs::exists(statusDir()));
  }
}

TEST_F(ServeCommand, AStartUpFailureEndsTheCommandAndLeavesNoSocketBehind) {
  const fs::path plain = root() / "plain";
  support::writeText(plain, "not a folder");
  // Built to be exactly 103 bytes: the root, a slash, the padding and the 7 bytes of "/a.sock".
  // With a root of 40 bytes the padding is 55, and 40 + 1 + 55 + 7 = 103. The row adds an "x" to
  // reach 104. The root may have at most 95 bytes, or the unsigned subtraction wraps round.
  const fs::path longSocket = root() / std::string(103 - root().string().size() - 8, 'p') / "a.sock";
  // `prepare` runs just before its row's start, not when the table is built, because the rows
  // share the temporary home and some change the same path.
  struct Row {
    const char* name;
    fs::path socket;
    std::function<void()> prepare;
    std::function<std::string()> message;
  } rows[] = {
      {"a socket path of 104 bytes", longSocket.string() + "x", [] {},
       [&] { return "socket failed: Socket path is too long for a Unix socket: " + longSocket.string() + "x"; }},
      {"the standard folder owned by another user", standardSocket(),
       [&] {
         fs::create_directories(standardFolder());
         // Giving a folder to another user needs the privilege to change owners, so this row fails
         // when the tests run as an ordinary user.
         ASSERT_EQ(::chown(standardFolder().c_str(), 4242, 4242), 0);
       },
       [&] {
         return "socket failed: Socket directory " + standardFolder().string() +
                " must be a directory owned by the current user";
       }},
      {"the standard folder is a file", standardSocket(),
       [&] {
         // The row before left a folder of another owner at this path; it has to go before a plain
         // file can take its place. Keep these two rows in this order.
         fs::remove_all(standardFolder());
         support::writeText(standardFolder(), "");
       },
       [&] {
         return "socket failed: Socket directory " + standardFolder().string() +
                " must be a directory owned by the current user";
       }},
      {"a folder below a plain file", plain / "run" / "agent.sock", [] {},
       [&] { return "could not create " + (plain / "run").string() + ": Not a directory"; }},
      {"the lock file is a folder", root() / "custom" / "agent.sock",
       [&] { fs::create_directories(root() / "custom" / "agent.sock.lock"); },
       [&] { return "socket failed: open() failed for " + (root() / "custom" / "agent.sock.lock").string(); }},
      {"the socket path names a user's file", root() / "notes.txt",
       [&] { support::writeText(root() / "notes.txt", "my notes"); },
       [&] {
         return "socket failed: Socket path " + (root() / "notes.txt").string() +
                " holds something that is not a socket; it was left in place";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    const auto run = serveOnce(row.socket);
    EXPECT_EQ(run.exitStatus, 1);
    // The whole of standard error is compared, so a second line or a different prefix fails as
    // well.
    EXPECT_EQ(run.err, "stenor failed: " + row.message() + "\n");
    // Asks for a socket rather than for any file, because in the last row the user's notes rightly
    // stay at that path.
    EXPECT_FALSE(isSocket(row.socket));
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  EXPECT_EQ(support::readText(root() / "notes.txt"), "my notes");
  // A path that is too long is refused before its folder is made.
  EXPECT_FALSE(fs::exists(longSocket.parent_path()));
}

TEST_F(ServeCommand, FailuresAfterTheLockReleaseItAndRemoveTheSocket) {
  // A plain file used as a folder makes everything below it impossible to create, even for a
  // privileged user whom permission bits would not stop.
  const fs::path plain = root() / "plain";
  support::writeText(plain, "not a folder");
  const fs::path socket = root() / "run" / "agent.sock";
  // An unusable store and an unwritable status folder, each followed by a
  // clean start on the same socket: the lock was released.
  for (const auto& words : {std::vector<std::string>{"--socket", socket.string(), "--store-db", (plain / "db").string()},
                            std::vector<std::string>{"--socket", socket.string(), "--status-dir", plain.string()}}) {
    SCOPED_TRACE(words.back());
    std::vector<std::string> argv{builtAgent().string(), "serve"};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto run = support::runProgram(builtAgent(), argv);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    // Only the prefix is compared; the rest of the message is left open here.
    EXPECT_TRUE(run.err.starts_with("stenor failed: ")) << run.err;
    EXPECT_FALSE(fs::exists(socket));
  }
  // Were the lock still held, this agent would report one already running and leave, and the
  // listening event awaited below would not come.
  AgentProcess agent(arguments(socket));
  waitForStage(statusDir(), "contract-server-listening");
  EXPECT_EQ(exchange(socket, kRequest), kUnsupported);
}

TEST_F(ServeCommand, PreparesTheSocketFolderAndServesOnce) {
  // The same sum as in the start-up failures, without the extra "x": the longest path that is
  // accepted.
  const fs::path exact = root() / std::string(103 - root().string().size() - 8, 'q') / "a.sock";
  // Guards the sum above: a path of another length would leave the limit untested without any sign
  // of it.
  ASSERT_EQ(exact.string().size(), 103u);
  struct Row {
    const char* name;
    fs::path socket;
    std::function<void()> prepare;
    mode_t folderMode;  // afterwards
  } rows[] = {
      {"the standard folder, made 0755 by someone", standardSocket(),
       [&] {
         // The mode is set by a separate chmod because the one create_directories() gives depends
         // on the umask.
         fs::create_directories(standardFolder());
         ::chmod(standardFolder().c_str(), 0755);
       },
       0700},
      {"a custom folder of 0755 is left alone", root() / "custom" / "agent.sock",
       [&] {
         fs::create_directories(root() / "custom");
         ::chmod((root() / "custom").c_str(), 0755);
       },
       0755},
      {"a missing custom folder is made owner-only", root() / "new" / "deeper" / "agent.sock", [] {}, 0700},
      {"a socket path of exactly 103 bytes", exact, [] {}, 0700},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    AgentProcess agent(arguments(row.socket, true));
    // Waits for the event as well as the file, so that the modes below are read once the agent has
    // reported that it listens and not halfway through its start.
    support::waitUntil([&] { return isSocket(row.socket) && stageCount(statusDir(), "contract-server-listening") > 0; });
    EXPECT_EQ(modeOf(row.socket), 0600u);
    EXPECT_EQ(modeOf(row.socket.parent_path()), row.folderMode);
    // This is the single connection that --once allows; it is what lets the wait() below return.
    EXPECT_EQ(exchange(row.socket, kRequest), kUnsupported);
    const auto run = agent.wait();
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput, "contract server listening at " + row.socket.string() + "\n");
    EXPECT_FALSE(fs::exists(row.socket));
    EXPECT_EQ(modeOf(fs::path(row.socket.string() + ".lock")), 0600u);  // the lock file stays
    // Listening events are counted over the whole file. Left in place, this row's event would
    // satisfy the next row's wait before its agent is ready.
    fs::remove(statusDir() / "events.jsonl");
  }
}

TEST_F(ServeCommand, WithOnceTheFirstConnectionEndsTheServiceWhateverItWas) {
  const fs::path socket = root() / "run" / "agent.sock";
  // In turn: a complete request, text that is not JSON, a subscription, a subscription without its
  // version, and a connection that closes without sending a byte. None may keep the agent serving.
  const char* firsts[] = {
      kRequest,
      "not json\n",
      "{\"id\":\"s\",\"method\":\"subscribe\",\"version\":1}\n",
      "{\"id\":\"s\",\"method\":\"subscribe\"}\n",
      "",
  };
  for (const char* first : firsts) {
    SCOPED_TRACE(first);
    fs::remove(statusDir() / "events.jsonl");
    AgentProcess agent(arguments(socket, true));
    waitForStage(statusDir(), "contract-server-listening");
    auto connection = connectTo(socket);
    ASSERT_TRUE(connection);
    sendAll(connection->get(), first);
    ::shutdown(connection->get(), SHUT_WR);
    // The sending side was closed above, so the agent sees the end of the input, which is all the
    // empty row ever sends. Reading to the end then waits until the agent has closed its side.
    readToEnd(connection->get());
    const auto run = agent.wait();
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_FALSE(fs::exists(socket));
  }
}

TEST_F(ServeCommand, ASecondAgentOnTheSameSocketLeavesOrWaitsForTheFirst) {
  AgentProcess first(arguments(standardSocket()));
  waitForStage(statusDir(), "contract-server-listening");

  // Started without the successor variable, so it does not wait for the lock: it says that an
  // agent is running and exits with 0, since that is no failure.
  std::vector<std::string> argv{builtAgent().string(), "serve"};
  for (auto& word : arguments(standardSocket())) argv.push_back(word);
  const auto second = support::runProgram(builtAgent(), argv);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.err, "stenor: already running for " + standardSocket().string() + "\n");
  // Still one event: the second agent left before it came to listen.
  EXPECT_EQ(stageCount(statusDir(), "contract-server-listening"), 1);

  // A successor waits for the lock and takes over once the first has gone.
  AgentProcess successor(arguments(standardSocket()), {{"VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS", "30"}});
  EXPECT_EQ(exchange(standardSocket(), kRequest), kUnsupported);  // still the first one
  EXPECT_TRUE(successor.running());
  first.stop(SIGTERM);
  // The file now holds the first agent's event too, so the successor's is the second. Waiting for
  // one would return at once.
  waitForStage(statusDir(), "contract-server-listening", 2);
  EXPECT_EQ(exchange(standardSocket(), kRequest), kUnsupported);
}

TEST_F(ServeCommand, ASecondAgentLeavesTheRunningAgentsLogWhereItIs) {
  const fs::path logs = root() / "logs";
  const support::Environment toLog{{"VANTLE_STENOR_LOG_DIR", logs.string()}};
  AgentProcess first(arguments(standardSocket()), toLog);
  waitForStage(statusDir(), "contract-server-listening");
  // Grows the file to 5 MiB (5 * 1024 * 1024 bytes) by filling it with zero bytes, which saves
  // writing that much log.
  fs::resize_file(logs / "stenor.log", 5'242'880);  // due for rotation

  // env sets the variable and then becomes the agent, so the setting reaches this one program and
  // the test's own environment stays as it was.
  std::vector<std::string> argv{"/usr/bin/env", "VANTLE_STENOR_LOG_DIR=" + logs.string(), builtAgent().string(),
                                "serve"};
  for (auto& word : arguments(standardSocket())) argv.push_back(word);
  const auto second = support::runProgram("/usr/bin/env", argv);
  EXPECT_EQ(second.exitStatus, 0);
  // The log the first agent writes stays in place, and the second one's
  // lines went into it too.
  EXPECT_FALSE(fs::exists(logs / "stenor.1.log"));
  // The first agent is ended before the log is read, so nothing is still writing to it.
  first.stop(SIGTERM);
  const std::string log = support::readText(logs / "stenor.log");
  EXPECT_NE(log.find("stenor: already running for " + standardSocket().string()), std::string::npos);
}

TEST_F(ServeCommand, TerminatingSignalsShutTheServiceDownBeforeTheyEndIt) {
  // SIGHUP: the agent's terminal closed.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove(statusDir() / "events.jsonl");
    AgentProcess agent(arguments(standardSocket()));
    waitForStage(statusDir(), "contract-server-listening");
    ASSERT_TRUE(isSocket(standardSocket()));
    const auto run = agent.stop(signal);
    // The process has to die of the signal itself, not exit with a status. serveAgent() pauses
    // after its shutdown so that the signal hub can raise the signal again; the missing socket
    // below shows that the shutdown came first.
    EXPECT_EQ(run.signal, signal);
    EXPECT_FALSE(fs::exists(standardSocket()));
  }
}

// Started through nohup, the agent outlives its terminal.
TEST_F(ServeCommand, AHangUpItWasStartedIgnoringLeavesItServing) {
  // nohup sets SIGHUP to be ignored and then executes the agent in its own process. An ignored
  // signal stays ignored across exec, and the child's pid is the agent's.
  std::vector<std::string> argv{"/usr/bin/nohup", builtAgent().string(), "serve"};
  for (const std::string& argument : arguments(standardSocket())) argv.push_back(argument);
  support::Child agent(argv, {});
  waitForStage(statusDir(), "contract-server-listening");
  ::kill(agent.pid(), SIGHUP);
  // An answer after the hang-up shows that the agent is still there; SIGTERM, which nohup leaves
  // alone, ends it afterwards.
  EXPECT_EQ(exchange(standardSocket(), kRequest), kUnsupported);
  ::kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.wait().signal, SIGTERM);
  EXPECT_FALSE(fs::exists(standardSocket()));
}

TEST_F(ServeCommand, ShutdownEndsTheSpeechCommandOfADictationBeingProcessedAndLeavesNoProcessBehind) {
  const fs::path started = root() / "speech-started";
  // A speech command that starts a child of its own and takes its time.
  const auto environment = silentMicrophone("touch " + started.string() + "; sleep 60; echo late > {output}");
  if (!environment) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  // Every process the agent leaves when it ends becomes the test's.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  {
    AgentProcess agent(arguments(standardSocket()), *environment);
    waitForStage(statusDir(), "contract-server-listening");
    ASSERT_NO_FATAL_FAILURE(startAndStopDictation());
    // Without this wait SIGTERM could arrive before the speech command runs, and the test would
    // pass with nothing to clean up.
    support::waitUntil([&] { return fs::exists(started); });
    const auto run = agent.stop(SIGTERM);
    EXPECT_EQ(run.signal, SIGTERM) << run.standardError;
  }
  // No child, grandchild or zombie of the agent is left.
  const bool leftovers = ::waitid(P_ALL, 0, nullptr, WEXITED | WNOHANG | WNOWAIT) == 0;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // The waitid() above also returns 0 when children exist but none has ended, because of WNOHANG;
  // it fails only when there is no child at all. So a running leftover counts as much as a zombie.
  // WNOWAIT left any zombie in place, and they are collected here so that later tests do not meet
  // them.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_FALSE(leftovers) << "a process of the agent outlived it";
  EXPECT_FALSE(fs::exists(standardSocket()));
}

// The log of the speech tool an agent ran when it was killed outright goes
// at the next start; the log of a run still at work in another process (here
// the test's own) stays.
TEST_F(ServeCommand, AKilledAgentsRuntimeLogGoesAtTheNextStartWhileARunningOnesStays) {
  // Taken afresh at each call, so the sets from different moments can be compared.
  const auto inferenceLogs = [] {
    std::set<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(foundation::paths::privateScratchDirectory()))
      if (entry.path().filename().string().starts_with("vantle-inference-")) logs.insert(entry.path());
    return logs;
  };
  // A speech tool that says which process it is and takes its time.
  const auto slowTool = [&](const std::string& name) {
    // `$$` is the shell's pid, and exec turns that same process into the sleep, so the number in
    // the marker stays the pid of the running tool. The script is quoted because it has to reach
    // sh as one argument.
    const fs::path marker = root() / name;
    return "/bin/sh -c " + shellQuote("echo $$ > " + marker.string() + "; exec sleep 60");
  };
  const fs::path killedTool = root() / "killed-tool";
  const auto environment = silentMicrophone(slowTool("killed-tool"));
  if (!environment) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
  {
    AgentProcess agent(arguments(standardSocket()), *environment);
    waitForStage(statusDir(), "contract-server-listening");
    ASSERT_NO_FATAL_FAILURE(startAndStopDictation());
    // The redirection creates the marker before echo fills it, so an existing file may still be
    // empty; stoi() below would throw on that.
    support::waitUntil([&] { return fs::exists(killedTool) && !support::readText(killedTool).empty(); });
    // SIGKILL cannot be handled, so the agent gets no chance to remove the log, which is the state
    // this test needs.
    agent.stop(SIGKILL);
  }
  // Its tool dies with it, and with the tool the last hold on the log.
  const pid_t tool = std::stoi(support::readText(killedTool));
  support::waitUntil([&] { return !posix::isProcessAlive(tool); });
  const auto leftBehind = inferenceLogs();
  // Exactly one, so that the count of 2 awaited below can only mean that the second run has made
  // its log.
  ASSERT_EQ(leftBehind.size(), 1u);

  std::stop_source stopRun;
  // run() blocks until its command ends or the token is stopped, hence a thread of its own. The
  // cancellation is the expected end and is swallowed; another exception would come out of
  // running.get().
  auto running = std::async(std::launch::async, [&] {
    try {
      LocalInferenceProcess::run(slowTool("running-tool"), 120, stopRun.get_token());
    } catch (const dispatch::CancellationError&) {
    }
  });
  support::waitUntil([&] { return fs::exists(root() / "running-tool") && inferenceLogs().size() == 2; });
  // What remains after taking out the killed agent's log is the log of the run in this process.
  auto atWork = inferenceLogs();
  for (const fs::path& log : leftBehind) atWork.erase(log);

  AgentProcess next(arguments(standardSocket()));
  // The killed agent's event is still in the file, so the new agent's is the second.
  waitForStage(statusDir(), "contract-server-listening", 2);
  // Comparing whole sets checks both halves at once: the abandoned log is gone and the one in use
  // is still there.
  EXPECT_EQ(inferenceLogs(), atWork);
  stopRun.request_stop();
  running.get();
  // A run that is cancelled removes its own log, so nothing is left once get() has returned.
  EXPECT_TRUE(inferenceLogs().empty());
}

TEST_F(ServeCommand, AfterAKillTheNextAgentReplacesTheStaleSocket) {
  {
    AgentProcess killed(arguments(standardSocket()));
    waitForStage(statusDir(), "contract-server-listening");
    killed.stop(SIGKILL);
  }
  // SIGKILL leaves no time to remove the socket. This is checked first because without a stale
  // socket the rest would show nothing but a plain start.
  ASSERT_TRUE(isSocket(standardSocket()));  // left behind
  AgentProcess next(arguments(standardSocket()));
  waitForStage(statusDir(), "contract-server-listening", 2);
  EXPECT_EQ(exchange(standardSocket(), kRequest), kUnsupported);
}

// The agent as the installed desktop application carries it: its bundle's
// Info.plist names the version. The application is replaced under the
// running agent, as an update does.
TEST_F(ServeCommand, AnAgentOfTheInstalledApplicationKnowsItAndNamesTheLaunchItCameFrom) {
  const fs::path app = root() / "Applications" / "Vantle.app";
  auto writeInfo = [&](const std::string& version) { writeApplicationInfo(app, version); };
  const fs::path installed = installApplication(app);
  const fs::path tccutilLog = root() / "tccutil.log";
  // Puts the test's fake tool in place of the real one. It writes to the log named next, so the
  // existence of that file tells whether the agent ran it.
  tempHome.setEnv("VANTLE_TOOL_TCCUTIL", (support::sourceDirectory() / "tests" / "fakes" / "tccutil" / "tccutil").string());
  tempHome.setEnv("FAKE_TCCUTIL_LOG", tccutilLog.string());
  tempHome.setEnv("DISPLAY", std::nullopt);  // nothing can paste yet, so the reset goes ahead
  const fs::path socket = root() / "run" / "agent.sock";

  // `toolRuns` also marks the row of the installed agent, the only one that has a version to
  // report.
  struct Row {
    const char* name;
    fs::path program;
    const char* resetMessage;
    bool toolRuns;
  } rows[] = {
      {"the installed agent", installed, "Turn on Vantle in the list again.", true},
      {"an agent outside any application", builtAgent(), "Only the installed Vantle app can reset its permission.", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removed for each row; otherwise the first row's log would make it look as if the second
    // agent had run the tool too.
    fs::remove(tccutilLog);
    fs::remove(statusDir() / "events.jsonl");
    std::vector<std::string> argv{row.program.string(), "serve"};
    for (auto& word : arguments(socket)) argv.push_back(word);
    support::Child agent(argv);
    waitForStage(statusDir(), "contract-server-listening");
    // The agent is already serving, so the 1.2.0 expected below can only come from what it read
    // before this change.
    writeInfo("1.3.0");

    const auto reset = foundation::parseJSON(
        exchange(socket, "{\"id\":\"a\",\"method\":\"resetAccessibilityPermission\",\"version\":1}\n"));
    EXPECT_EQ(*reset.member("result")->member("message")->asString(), row.resetMessage);
    EXPECT_EQ(fs::exists(tccutilLog), row.toolRuns);
    const auto status = foundation::parseJSON(exchange(socket, "{\"id\":\"s\",\"method\":\"getStatus\",\"version\":1}\n"));
    const auto* identity = status.member("result")->member("identity");
    ASSERT_TRUE(identity);
    // The agent reports a resolved path, so the expected one has its symbolic links resolved too.
    EXPECT_EQ(*identity->member("executable")->asString(), fs::canonical(row.program).string());
    if (row.toolRuns)
      EXPECT_EQ(*identity->member("version")->asString(), "1.2.0");
    else
      EXPECT_TRUE(identity->member("version")->isNull());
    // Puts back the version that the application was installed with, so that each row starts from
    // the same tree.
    writeInfo("1.2.0");
  }
}

// The agent's log holds what was dictated: owner-only, in a folder of ours
// made owner-only, while a folder the user named for it keeps its mode.
TEST_F(ServeCommand, TheAgentLogIsOwnerOnlyAndAFolderTheUserNamedKeepsItsMode) {
  const fs::path installed = installApplication(root() / "Applications" / "Vantle.app");
  // Where the log goes when the user names no folder.
  const fs::path ownFolder = root() / "state" / "Vantle";
  const fs::path named = root() / "my-logs";
  struct Row {
    const char* name;
    std::optional<fs::path> namedFolder;  // VANTLE_STENOR_LOG_DIR
    fs::path folder;
    bool folderExists;
    mode_t folderMode;  // afterwards
  } rows[] = {
      {"our own folder, left 0755 with a 0644 log", std::nullopt, ownFolder, true, 0700},
      {"a folder the user named", named, named, true, 0755},
      {"a folder the user named that is missing", root() / "new" / "logs", root() / "new" / "logs", false, 0700},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(statusDir() / "events.jsonl");
    // Sets up what an earlier run could have left. The modes are set explicitly, as the umask
    // would otherwise decide them, and differ from the expected 0600 so that the agent has to
    // tighten the log itself.
    if (row.folderExists) {
      fs::create_directories(row.folder);
      ASSERT_EQ(::chmod(row.folder.c_str(), 0755), 0);
      support::writeText(row.folder / "stenor.log", "an older run\n");
      ASSERT_EQ(::chmod((row.folder / "stenor.log").c_str(), 0644), 0);
    }
    std::vector<std::string> argv{"/usr/bin/env", "VANTLE_STENOR_LOG_DIR=" + row.namedFolder.value_or("").string(),
                                  installed.string(), "serve"};
    for (auto& word : arguments(root() / "run" / "agent.sock")) argv.push_back(word);
    support::Child agent(argv);
    waitForStage(statusDir(), "contract-server-listening");
    ::kill(agent.pid(), SIGTERM);
    agent.wait();
    // The file becomes owner-only in every row, even inside a named folder that stays 0755; only
    // the folder's own treatment differs.
    EXPECT_EQ(modeOf(row.folder / "stenor.log"), 0600u);
    EXPECT_EQ(modeOf(row.folder), row.folderMode);
    EXPECT_NE(support::readText(row.folder / "stenor.log").find(" started (pid "), std::string::npos);
  }
  // The last row had two levels to make, "new" and "logs"; the upper one has to be owner-only as
  // well.
  EXPECT_EQ(modeOf(root() / "new"), 0700u);
}

// The installed agent's start line names the display version of its
// Info.plist, the version update-status gives; an application whose
// Info.plist has no display version says "development".
TEST_F(ServeCommand, TheStartLineNamesTheVersionOfTheInstalledTree) {
  const fs::path prefix = root() / "opt" / "Vantle.app";
  // Installs the build tree for real, so the Info.plist read here is the one the build produces
  // and not one written by the test.
  const auto install = support::runChild({support::cmakeCommand().string(), "--install",
                                          support::buildDirectory().string(), "--prefix", prefix.string()});
  ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;
  const fs::path installed = prefix / "bin" / "stenor";
  const auto update = support::runChild({installed.string(), "update-status"});
  ASSERT_EQ(update.exitStatus, 0) << update.standardError;
  // Asked of the program itself, so the test names no version and needs no change when the version
  // moves on.
  const std::string version = *foundation::parseJSON(update.standardOutput).member("currentVersion")->asString();
  const struct {
    const char* name;
    fs::path program;
    std::string version;
  } rows[] = {
      {"the installed tree", installed, version},
      {"an application without the key", installApplication(root() / "Applications" / "Vantle.app"), "development"},
  };
  const fs::path logs = root() / "logs";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(statusDir() / "events.jsonl");
    // Each row begins without a log, so the start line found below is that of this row's agent.
    fs::remove_all(logs);
    std::vector<std::string> argv{"/usr/bin/env", "VANTLE_STENOR_LOG_DIR=" + logs.string(), row.program.string(),
                                  "serve"};
    for (auto& word : arguments(root() / "run" / "agent.sock")) argv.push_back(word);
    support::Child agent(argv);
    waitForStage(statusDir(), "contract-server-listening");
    ::kill(agent.pid(), SIGTERM);
    agent.wait();
    const std::string log = support::readText(logs / "stenor.log");
    // env executes the program in its own process, so the pid known to the test is the one the
    // agent writes. The line end is part of the text, so nothing may follow the closing bracket.
    const std::string line = " stenor " + row.version + " started (pid " + std::to_string(agent.pid()) + ")\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
}

// In a forked child: becomes uid 4242, which may not open the 0600 socket,
// then takes CAP_DAC_OVERRIDE back so that it reaches it after all, and
// writes what the agent answered to `out`. Only async-signal-safe calls.
[[noreturn]] void askAsAnotherUser(const char* socket, int out) {
  // The group is changed first, because after the user id has been given up the process may no
  // longer do so. Leaving uid 0 clears the effective capabilities, but PR_SET_KEEPCAPS keeps the
  // permitted ones for later. Each step that fails has an exit status of its own, from 10 to 13.
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresgid(4242, 4242, 4242) != 0 || ::setresuid(4242, 4242, 4242) != 0)
    ::_exit(10);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the address was zeroed, so the path always
  // ends in a null byte.
  std::strncpy(address.sun_path, socket, sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // This connection has to fail with EACCES. It shows that the socket's mode does keep this user
  // out, so that reaching it later is due to the capability alone.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno != EACCES) ::_exit(11);
  ::close(fd);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface takes two 32-bit halves of the capability sets. CAP_DAC_OVERRIDE
  // lies in the first; the second stays zero, which drops everything else.
  __user_cap_data_struct data[2]{};
  data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(12);
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Now the file mode no longer stops the connection, so a refusal from here on is the agent's
  // own, made by looking at who is connecting.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(13);
  ::send(fd, kRequest, std::strlen(kRequest), MSG_NOSIGNAL);  // the agent may not read it
  char buffer[512];
  // Reads until the agent closes the connection, passing each piece on to the test through the
  // pipe.
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) ::write(out, buffer, static_cast<size_t>(n));
  ::_exit(0);
}

TEST_F(ServeCommand, AConnectionFromAnotherUserIsRefusedBeforeItsRequestIsRead) {
  AgentProcess agent(arguments(standardSocket(), true));
  waitForStage(statusDir(), "contract-server-listening");
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // Made before the fork, because building a string may allocate memory, which the child must not
  // do.
  const std::string socket = standardSocket().string();
  const pid_t child = ::fork();
  // Does not return, so the child never runs the rest of the test.
  if (child == 0) askAsAnotherUser(socket.c_str(), pipeFds[1]);
  ::close(pipeFds[1]);
  // The test's copy of the writing end was closed above; while it stayed open, reading to the end
  // would never finish.
  foundation::UniqueFd answer(pipeFds[0]);
  int status = 0;
  // The child is waited for before the pipe is read. That works because the short answer fits in
  // the pipe's buffer, so the child does not block while writing it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not become another user and reach the socket";
  // The answer carries no id, unlike the reply to the same request from the agent's own user: the
  // request was not read.
  EXPECT_EQ(readToEnd(answer.get()),
            "{\"error\":\"Vantle agent accepts connections only from the user that owns it.\",\"ok\":false,\"version\":1}\n");
  // The refusal counts as the one connection of --once.
  EXPECT_EQ(agent.wait().exitStatus, 0);
}

}  // namespace
}  // namespace stenor::testing
