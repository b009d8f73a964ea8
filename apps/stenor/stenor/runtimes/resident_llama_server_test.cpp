/*
 * Drives ResidentLlamaServer against a fake llama-server process and checks requests, replies,
 * child lifetime, timers and pid files. The model file doubles as the fake's configuration: its
 * key=value lines choose loading, replies and signal handling, and the tests read the .args and
 * .request files beside it to see what the child was given. Timer tests use a FakeClock whose
 * sleeps block; they wait until the expected sleeper is registered before advancing it, so that
 * the step is counted from the start of that sleep.
 */
#include "stenor/runtimes/resident_llama_server.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "foundation/paths.h"
#include "posix/child_process.h"
#include "posix/process_info.h"
#include "stenor/runtimes/resident_errors.h"
#include "stenor/runtimes/resident_server_reaper.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace stenor {
namespace {

using support::readText;
using support::waitUntil;
using support::writeText;
using namespace std::chrono_literals;

// Turns the outcome into text so that failures can be compared as users see them. Only
// foundation::Error is caught; another exception escapes and fails the test.
std::string describe(const std::function<void()>& work) {
  try {
    work();
    return "no error";
  } catch (const foundation::Error& e) {
    return e.description();
  }
}

class ResidentServerTest : public support::TempHomeTest {
 protected:
  fs::path fake() const { return support::binaryDirectory() / "fakes" / "llama-server"; }
  fs::path statusDir() const { return tempHome.root() / "status"; }
  fs::path model(const std::string& name, const std::string& config) const {
    const fs::path path = tempHome.root() / "models" / name;
    writeText(path, config);
    return path;
  }
  ResidentCleanupSpec spec(const fs::path& model) const {
    return {fake(), model.string(), polisher::CleanupTemplate::qwen3};
  }
  // Counts the "--" lines that close each launch's argument list in the .args file. The check of
  // the preceding character accepts "--" at the start of a line only, so an argument that merely
  // ends in two dashes adds nothing.
  static int launches(const fs::path& model) {
    const std::string args = readText(model.string() + ".args");
    int count = 0;
    for (size_t at = 0; (at = args.find("--\n", at)) != std::string::npos; ++at)
      if (at == 0 || args[at - 1] == '\n') ++count;
    return count;
  }
  // With pollSleeper null the health probes keep sleeping in real time even when clock is a fake.
  // Readiness therefore proceeds without advancing the clock, and its waiters are just the
  // deadline, idle and kill timers. The instance is configured at once, so its children are
  // recorded in the pid file.
  std::shared_ptr<ResidentLlamaServer> server(std::string role = "cleanup",
                                              std::shared_ptr<dispatch::Clock> clock = nullptr) {
    auto s = ResidentLlamaServer::create(std::move(role), {.clock = std::move(clock), .pollSleeper = nullptr});
    s->configure(statusDir());
    return s;
  }
  // The socket an earlier agent run (pid 1) gave this role's child.
  static std::string earlierSocket(const std::string& role = "cleanup") {
    return (foundation::paths::privateTemporaryDirectory() / ("vantle-" + role + "-1.sock")).string();
  }
  static ResidentPreferences warm(int idleSeconds = 300) {
    return {.cleanup = ResidentPreferences::Cleanup::smart, .memory = ResidentPreferences::Memory::warm,
            .idleSeconds = idleSeconds};
  }
};

TEST_F(ResidentServerTest, CompletionSendsTheCleanupRequestAndReadsPlainOrChunkedReplies) {
  for (const std::string chunked : {"0", "1"}) {
    SCOPED_TRACE("chunked=" + chunked);
    // The doubled backslash leaves the two characters \n in the file, since a real line break
    // would end the completion line. The expected "Hello there." shows that the template drops the
    // think block and the text from <|im_end|> on.
    const fs::path m = model("qwen-" + chunked + ".gguf",
                             "chunked=" + chunked + "\ncompletion=<think>plan</think>\\n\\nHello there.<|im_end|>more\n");
    auto s = server();
    const std::string source = "hello there";
    EXPECT_EQ(s->complete(spec(m), source, false, warm(), 30), "Hello there.");

    const auto state = s->snapshot();
    ASSERT_TRUE(state.pid);
    // The test process plays the agent, so its own pid stands in the socket name.
    const fs::path socket = foundation::paths::privateTemporaryDirectory() /
                            ("vantle-cleanup-" + std::to_string(::getpid()) + ".sock");
    EXPECT_EQ(state.socketPath, socket.string());
    // Only we may reach the socket: its folder is ours and closed to everyone else.
    struct stat folder {};
    ASSERT_EQ(::lstat(socket.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_uid, ::getuid());
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(readText(statusDir() / "cleanup-server.pid"), std::to_string(*state.pid) + "\n");
    // Compares the whole argument list in order: a cleanup launch has neither --mmproj nor
    // --cache-ram, and the single closing "--" shows one launch.
    EXPECT_EQ(readText(m.string() + ".args"),
              "--model\n" + m.string() + "\n--host\n" + socket.string() +
                  "\n--ctx-size\n4096\n--parallel\n1\n--flash-attn\nauto\n--no-webui\n--log-verbosity\n1\n--\n");

    const auto body = foundation::parseJSON(readText(m.string() + ".request"));
    const polisher::CleanupTemplate qwen = polisher::CleanupTemplate::qwen3;
    EXPECT_EQ(*body.member("prompt")->asString(), qwen.prompt(source, "", false));
    EXPECT_EQ(*body.member("n_predict")->asInt(), 256);
    EXPECT_EQ(*body.member("temperature")->asInt(), 0);
    EXPECT_EQ(*body.member("cache_prompt")->asBool(), true);
    EXPECT_EQ(foundation::writeJSON(*body.member("stop")), "[\"<|im_end|>\",\"<|endoftext|>\"]");
    // Five members and no more, so a parameter added to the request fails here until the test
    // names it.
    EXPECT_EQ(body.asObject()->size(), 5u);
    s->stop();
    // No waiting is needed: stopLocked removes the socket and the pid file before stop() returns,
    // even if the process takes longer to end.
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_FALSE(fs::exists(statusDir() / "cleanup-server.pid"));
  }
}

TEST_F(ResidentServerTest, TwoConcurrentColdRequestsShareOneChild) {
  // The 300 ms load gives the second request time to arrive while the first child is loading,
  // where start hands it the same task. Should it come later, it finds the ready child, and the
  // count is still one.
  const fs::path m = model("slow.gguf", "load_ms=300\n");
  auto s = server();
  auto first = std::async(std::launch::async, [&] { return s->complete(spec(m), "one", false, warm(), 30); });
  auto second = std::async(std::launch::async, [&] { return s->complete(spec(m), "two", false, warm(), 30); });
  EXPECT_EQ(first.get(), "Cleaned.");
  EXPECT_EQ(second.get(), "Cleaned.");
  EXPECT_EQ(launches(m), 1);
  const auto state = s->snapshot();
  EXPECT_EQ(state.activeUsers, 0);
  EXPECT_TRUE(state.hasChild);
  s->stop();
}

TEST_F(ResidentServerTest, ModelSwitchWhileLoadingFailsTheWaiterAndReplacesTheChild) {
  // This load never completes, so the first request can end early only through the switch to the
  // other model.
  const fs::path a = model("a.gguf", "load=forever\n");
  const fs::path b = model("b.gguf", "completion=From B.\n");
  auto s = server();
  auto waiting = std::async(std::launch::async, [&] {
    return describe([&] { s->complete(spec(a), "x", false, warm(), 60); });
  });
  // Waits until the first request has its child, because the pid read next is empty before that.
  waitUntil([&] { return s->snapshot().loading && s->snapshot().activeUsers == 1; });
  const pid_t oldPid = *s->snapshot().pid;
  // A different launch makes start stop the first child, which cancels its task and wakes the
  // waiting request with the error checked below.
  EXPECT_EQ(s->complete(spec(b), "y", false, warm(), 60), "From B.");
  EXPECT_EQ(waiting.get(), "Cleanup runtime stopped: the cleanup model changed while loading");
  const auto state = s->snapshot();
  EXPECT_NE(state.pid, oldPid);
  // The end of the old load must not remove the new child's file; the handle comparison in watch
  // sees to that.
  EXPECT_EQ(readText(statusDir() / "cleanup-server.pid"), std::to_string(*state.pid) + "\n");
  // The old child only gets a signal during the switch and ends in its own time, hence the
  // polling.
  waitUntil([&] { return !posix::isProcessAlive(oldPid); });
  s->stop();
}

TEST_F(ResidentServerTest, AServerThatIgnoresTerminationIsKilledAfterTheGrace) {
  auto clock = std::make_shared<dispatch::FakeClock>();
  clock->setBlockingSleeps(true);
  auto s = server("speech", clock);
  const LlamaServerLaunch launch{.server = fake(), .model = model("stubborn.gguf", "sigterm=ignore\n").string()};
  EXPECT_EQ(s->transcribe(launch, "RIFF", warm(), 16, 30), "transcribed");
  const pid_t pid = *s->snapshot().pid;
  // As on a model switch: stop() returns at once and the old server stays for now.
  s->stop();
  // The server forgets the child as soon as it has signalled it, so the snapshot is empty while
  // the process still lives.
  EXPECT_FALSE(s->snapshot().hasChild);
  EXPECT_TRUE(posix::isProcessAlive(pid));
  // The kill timer is the one sleeper left (the idle release was cancelled,
  // perhaps before its thread even began to sleep).
  waitUntil([&] {
    const auto sleeps = clock->sleeps();
    return clock->waiters() == 1 && std::count(sleeps.begin(), sleeps.end(), 5s) == 1;
  });
  // 4 s of the 5 s grace leave the process alive. The next second completes it, and the timer
  // thread sends SIGKILL, so the end has to be polled for.
  clock->advance(4s);
  EXPECT_TRUE(posix::isProcessAlive(pid));
  clock->advance(1s);
  waitUntil([&] { return !posix::isProcessAlive(pid); });
  ::kill(pid, SIGKILL);  // when the test fails, the stand-in must not outlive it
}

// serve settles the release before it returns the text, so with no other request active the child
// is already dropped when complete returns, and the checks need no waiting.
TEST_F(ResidentServerTest, ReleasePolicyStopsRightAfterTheRequest) {
  auto s = server();
  ResidentPreferences release = warm();
  release.memory = ResidentPreferences::Memory::release;
  EXPECT_EQ(s->complete(spec(model("m.gguf", "")), "x", false, release, 30), "Cleaned.");
  const auto state = s->snapshot();
  EXPECT_FALSE(state.hasChild);
  EXPECT_FALSE(fs::exists(statusDir() / "cleanup-server.pid"));
  EXPECT_EQ(ResidentServerReaper::entries().count("cleanup"), 0u);
  // An empty folder shows that the socket was unlinked and nothing else was left beside it.
  EXPECT_TRUE(fs::is_empty(foundation::paths::privateTemporaryDirectory()));
}

// On the fake clock the first request at T sets the release for T + 60 s. The second at T + 30 s
// cancels that and sets T + 90 s, so the child is still there at T + 89 s and goes one second
// later.
TEST_F(ResidentServerTest, WarmTimerStopsIdleSecondsAfterTheLastRequest) {
  auto clock = std::make_shared<dispatch::FakeClock>();
  clock->setBlockingSleeps(true);
  auto s = server("cleanup", clock);
  const auto m = spec(model("m.gguf", ""));
  s->complete(m, "x", false, warm(60), 30);
  // The release timer is the one sleeper left (the caller's deadline timer has been joined).
  waitUntil([&] { return clock->waiters() == 1 && clock->sleeps().back() == 60s; });
  clock->advance(30s);
  // A request at T + 30 s moves the stop to 60 s after it ends.
  const size_t sleepsBefore = clock->sleeps().size();
  s->complete(m, "y", false, warm(60), 30);
  // The new timer sleeps and the cancelled one has left.
  waitUntil([&] { return clock->sleeps().size() == sleepsBefore + 1 && clock->waiters() == 1; });
  clock->advance(59s);
  EXPECT_TRUE(s->snapshot().hasChild);
  clock->advance(1s);
  waitUntil([&] { return !s->snapshot().hasChild; });
  // Still one launch: the second request was served by the child of the first.
  EXPECT_EQ(launches(m.model), 1);
}

TEST_F(ResidentServerTest, ApplyStopsCleanupForLightModesAndOnlyRearmsSpeech) {
  auto clock = std::make_shared<dispatch::FakeClock>();
  clock->setBlockingSleeps(true);
  auto cleanup = server("cleanup", clock);
  auto speech = server("speech", clock);
  const fs::path m = model("m.gguf", "transcript=words\n");
  cleanup->complete(spec(m), "x", false, warm(), 30);
  // cacheRAMMiB 0 differs from unset: it puts an explicit "--cache-ram 0" on the command line.
  const LlamaServerLaunch launch{.server = fake(), .model = m.string(), .mmproj = "/p/mmproj.gguf",
                                 .contextSize = 4096, .cacheRAMMiB = 0};
  EXPECT_EQ(speech->transcribe(launch, "RIFF", warm(), 1024, 30), "words");
  ResidentPreferences light = warm();
  light.cleanup = ResidentPreferences::Cleanup::light;
  // Read after the request has ended, so the only step counted below is the one apply makes. A
  // difference of exactly 1 shows that speech had its release rescheduled once instead of being
  // stopped.
  const long generation = speech->snapshot().generation;
  cleanup->apply(light);
  speech->apply(light);
  EXPECT_FALSE(cleanup->snapshot().hasChild);
  EXPECT_TRUE(speech->snapshot().hasChild);
  EXPECT_EQ(speech->snapshot().generation, generation + 1);
  speech->stop();
}

TEST_F(ResidentServerTest, ReadinessGivesUpAfterTwoMinutes) {
  auto clock = std::make_shared<dispatch::FakeClock>();
  clock->setBlockingSleeps(true);
  auto s = server("cleanup", clock);
  auto result = std::async(std::launch::async, [&] {
    // A timeout of 1000 s keeps the caller's deadline far behind the 120 s load limit, so the
    // limit is what ends this request.
    return describe([&] { s->complete(spec(model("m.gguf", "load=forever\n")), "x", false, warm(), 1000); });
  });
  waitUntil([&] { return clock->waiters() == 1; });  // the caller waits for its deadline
  // The load's start time was taken before the caller began to wait, so 121 s takes it past the
  // limit. The next real-time poll notices.
  clock->advance(121s);
  EXPECT_EQ(result.get(), "Cleanup model took too long to load.");
  // The caller wakes as soon as the task is finished, but watch stops the child only after that,
  // so its absence has to be polled for.
  waitUntil([&] { return !s->snapshot().hasChild; });
  EXPECT_FALSE(fs::exists(statusDir() / "cleanup-server.pid"));
}

TEST_F(ResidentServerTest, CallerDeadlineLeavesTheChildLoading) {
  auto clock = std::make_shared<dispatch::FakeClock>();
  clock->setBlockingSleeps(true);
  auto s = server("cleanup", clock);
  auto result = std::async(std::launch::async, [&] {
    // 3 s is far below the load limit, so it is the caller's deadline that passes here while the
    // load itself goes on.
    return describe([&] { s->complete(spec(model("m.gguf", "load=forever\n")), "x", false, warm(), 3); });
  });
  waitUntil([&] { return clock->waiters() == 1; });
  clock->advance(3s);
  EXPECT_EQ(result.get(), "Local model timed out. Your recording was kept.");
  // The timed-out request has given up only its own wait. It also armed an idle release of 300 s,
  // which does not fire because the clock stands still from here.
  EXPECT_TRUE(s->snapshot().loading);
  s->stop();
}

// Each row sets up the fake for one failure and expects the text a user would read. The HTTP row
// has 1000 characters and expects the first 300, and the text of the "exits while loading" row
// keeps the line break of the fake's error output.
TEST_F(ResidentServerTest, FailuresAndReplyShapes) {
  struct Row {
    std::string name;
    std::string config;
    std::string expected;
    // Rows may shorten this. These servers run on the real clock, so the one that never answers
    // costs 0.3 s and not 30 s.
    double timeoutSeconds = 30;
  };
  const std::string longBody(1000, 'e');
  const std::vector<Row> rows = {
      {"exits while loading", "exit=model file is corrupt", "Cleanup runtime stopped: model file is corrupt\n"},
      {"server error", "status=500\nreply=" + longBody, "Cleanup runtime returned HTTP 500: " + longBody.substr(0, 300)},
      {"array reply", "reply=[1]", "Cleanup runtime returned an invalid response."},
      {"content not a string", "reply={\"content\":3}", "Cleanup runtime returned an invalid response."},
      {"template rejects", "completion=Here is the text", "Cleanup returned an invalid response; use the original transcript."},
      {"not JSON", "reply=<html>", "no error"},
      {"never answers", "hang=1", "Local model timed out. Your recording was kept.", 0.3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = server();
    const fs::path m = model(row.name + ".gguf", row.config + "\n");
    const std::string outcome = describe([&] { s->complete(spec(m), "x", false, warm(), row.timeoutSeconds); });
    // The expected text of this row is not compared, since the message comes from the JSON parser;
    // its opening sentence is checked instead.
    if (row.name == "not JSON") {
      // The parser's own error.
      EXPECT_EQ(outcome.rfind("The data couldn't be read because it isn't in the correct format.", 0), 0u) << outcome;
    } else {
      EXPECT_EQ(outcome, row.expected);
    }
    // Holds after each failure because serve lowers the count on the throwing path too; a count
    // left above zero would keep the child from being released.
    EXPECT_EQ(s->snapshot().activeUsers, 0);
    s->stop();
  }
  auto s = server();
  // A program that does not exist fails in the spawn itself, so the error comes back in an already
  // finished task and no child is recorded.
  ResidentCleanupSpec missing{tempHome.root() / "no-such-server", model("m.gguf", "").string(),
                              polisher::CleanupTemplate::chatml};
  EXPECT_EQ(describe([&] { s->complete(missing, "x", false, warm(), 30); }).rfind("Cleanup runtime stopped: could not launch", 0),
            0u);
  EXPECT_FALSE(s->snapshot().hasChild);
}

// A message without content gives an empty transcript, and spaces around the text are kept. An
// empty choices list and a choice without a message are both invalid replies.
TEST_F(ResidentServerTest, ChatRepliesAndTheAudioRequest) {
  struct Row {
    std::string reply;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"{\"choices\":[{\"message\":{\"role\":\"assistant\"}}]}", ""},
      {"{\"choices\":[{\"message\":{\"content\":\" spaced \"}}]}", " spaced "},
      {"{\"choices\":[]}", "Cleanup runtime returned an invalid response."},
      {"{\"choices\":[{\"text\":\"x\"}]}", "Cleanup runtime returned an invalid response."},
  };
  auto s = server("speech");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    const fs::path m = model("speech.gguf", "reply=" + row.reply + "\n");
    const LlamaServerLaunch launch{.server = fake(), .model = m.string()};
    // Holds the transcript or the error text, so one column of expectations serves both kinds of
    // row.
    std::string outcome;
    try {
      outcome = s->transcribe(launch, "RIFF", warm(), 1024, 30);
    } catch (const foundation::Error& e) {
      outcome = e.description();
    }
    EXPECT_EQ(outcome, row.expected);
    // The rows share a model path, so their launches compare equal. Without this stop the next row
    // would reuse the running child instead of starting one on the rewritten configuration.
    s->stop();
  }
  // Reads the request of the last row; the audio part does not depend on the reply. "UklGRg==" is
  // the base64 form of the four bytes "RIFF".
  const auto body = foundation::parseJSON(readText(tempHome.root() / "models" / "speech.gguf.request"));
  EXPECT_EQ(foundation::writeJSON(body),
            "{\"max_tokens\":1024,\"messages\":[{\"content\":[{\"input_audio\":{\"data\":\"UklGRg==\",\"format\":"
            "\"wav\"},\"type\":\"input_audio\"}],\"role\":\"user\"}],\"temperature\":0}");
}

TEST_F(ResidentServerTest, StalePidFilesEndOnlyALlamaServer) {
  const fs::path pidFile = statusDir() / "cleanup-server.pid";
  // 1, 0 and -7 parse but fail the check for a pid above 1. The letters, the empty text and
  // 99999999999, which is beyond int32_t, do not parse. The file is removed in all six cases.
  for (const std::string text : {"1", "0", "-7", "letters", "", "99999999999"}) {
    SCOPED_TRACE(text);
    writeText(pidFile, text);
    ResidentLlamaServer::create("cleanup")->configure(statusDir());
    EXPECT_FALSE(fs::exists(pidFile));
  }

  // A live process that is not a llama-server is left alone: our SIGKILL decides how it ends.
  posix::ChildProcess other = posix::ChildProcess::spawn("/bin/sleep", {"60"});
  writeText(pidFile, std::to_string(other.pid()) + "\n");
  auto s = ResidentLlamaServer::create("cleanup");
  s->configure(statusDir());
  EXPECT_FALSE(fs::exists(pidFile));
  ::kill(other.pid(), SIGKILL);
  // wait() reports the signal that ended the process, so SIGKILL here means that configure sent no
  // fatal SIGTERM before it.
  EXPECT_EQ(other.wait(), SIGKILL);

  // A llama-server left by an earlier run is asked to terminate, on the first configure only.
  const fs::path m = model("stale.gguf", "load=forever\n");
  posix::SpawnOptions quiet;
  quiet.error = posix::Stdio::null();
  posix::ChildProcess stale = posix::ChildProcess::spawn(fake(), {"--model", m.string(), "--host", earlierSocket()}, quiet);
  waitUntil([&] { return posix::commandLine(stale.pid()).has_value(); });
  // The space, the plus sign and the line break check that the text is trimmed and one leading
  // plus accepted before the pid is read.
  writeText(pidFile, " +" + std::to_string(stale.pid()) + "\n");
  // This instance took its folder above, so the new pid file stays, ready for the fresh instance
  // below.
  s->configure(statusDir());  // already configured: nothing happens
  EXPECT_TRUE(fs::exists(pidFile));
  auto fresh = ResidentLlamaServer::create("cleanup");
  fresh->configure(std::nullopt);  // no folder: nothing happens, a later call still works
  fresh->configure(statusDir());
  EXPECT_EQ(stale.wait(), SIGTERM);
  EXPECT_FALSE(fs::exists(pidFile));
}

// The pid in the file may since belong to anyone's llama-server: only one
// started with this role's socket in our private folder is ended, also when
// its binary was replaced on disk after it started.
TEST_F(ResidentServerTest, AStalePidEndsOnlyALlamaServerOnOurSocket) {
  const fs::path pidFile = statusDir() / "cleanup-server.pid";
  const fs::path m = model("stale.gguf", "load=forever\n");
  const fs::path replaced = tempHome.root() / "old-install" / "llama-server";
  // The rows that must survive each break one condition: the first has a fitting name in the wrong
  // folder, the second the right folder with the other role's prefix.
  struct Row {
    const char* name;
    std::string socket;
    bool replaceBinary;
    bool ended;
  } rows[] = {
      {"our socket", earlierSocket(), false, true},
      {"our socket, binary replaced since", earlierSocket(), true, true},
      {"another user's socket", (tempHome.root() / "vantle-cleanup-7.sock").string(), false, false},
      {"the other role's socket", earlierSocket("speech"), false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path program = fake();
    if (row.replaceBinary) {
      fs::create_directories(replaced.parent_path());
      // Works on a copy, because the program is deleted while it runs and the shared fake must
      // stay for the other tests.
      fs::copy_file(fake(), replaced, fs::copy_options::overwrite_existing);
      program = replaced;
    }
    posix::SpawnOptions quiet;
    quiet.error = posix::Stdio::null();
    posix::ChildProcess child = posix::ChildProcess::spawn(program, {"--model", m.string(), "--host", row.socket}, quiet);
    // The parent may run on before the kernel has set up the new program's arguments.
    waitUntil([&] { return posix::commandLine(child.pid()).has_value(); });
    if (row.replaceBinary) {
      // Linux marks the path of a running program whose file is gone with " (deleted)"; the
      // assertion below makes sure the row really tests that case.
      fs::remove(replaced);
      ASSERT_TRUE(posix::executablePath(child.pid())->ends_with("/llama-server (deleted)"));
    }
    writeText(pidFile, std::to_string(child.pid()) + "\n");
    ResidentLlamaServer::create("cleanup")->configure(statusDir());
    EXPECT_FALSE(fs::exists(pidFile));
    if (row.ended) {
      EXPECT_EQ(child.wait(), SIGTERM);
    } else {
      // A signal already sent might not have taken effect at this point, so the wait below settles
      // it: a SIGTERM from configure would show up there as the cause of death.
      EXPECT_TRUE(child.isRunning());
      ::kill(child.pid(), SIGKILL);
      EXPECT_EQ(child.wait(), SIGKILL);
    }
  }
}

// A pre-warmed child that no request ever uses goes after the idle time,
// under either memory policy.
TEST_F(ResidentServerTest, APrewarmedChildNoRequestUsesIsReleasedAfterTheIdleTime) {
  // The release policy acts when a request ends, and here there is none. prewarm therefore arms
  // the idle timer under both policies, and both passes expect the same 60 s.
  for (const auto memory : {ResidentPreferences::Memory::warm, ResidentPreferences::Memory::release}) {
    SCOPED_TRACE(memory == ResidentPreferences::Memory::warm ? "warm" : "release");
    auto clock = std::make_shared<dispatch::FakeClock>();
    clock->setBlockingSleeps(true);
    auto s = server("cleanup", clock);
    ResidentPreferences preferences = warm(60);
    preferences.memory = memory;
    s->prewarm(spec(model("m.gguf", "")), preferences);
    waitUntil([&] { return !s->snapshot().loading; });
    // prewarm waits for nothing and starts no deadline timer, so the one sleeper is the idle
    // release.
    waitUntil([&] { return clock->waiters() == 1 && clock->sleeps().back() == 60s; });
    clock->advance(59s);
    EXPECT_TRUE(s->snapshot().hasChild);
    clock->advance(1s);
    waitUntil([&] { return !s->snapshot().hasChild; });
    EXPECT_FALSE(fs::exists(statusDir() / "cleanup-server.pid"));
  }
}

}  // namespace
}  // namespace stenor

namespace stenor {
namespace {

TEST_F(ResidentServerTest, PrewarmAtDictationStartOnlyForBalancedAndSmart) {
  tempHome.setEnv("VANTLE_STENOR_LLAMA_SERVER", fake().string());
  // The two variables are cleared so that settings of the surrounding environment cannot change
  // what the spec resolves to.
  tempHome.setEnv("VANTLE_STENOR_CLEANUP_COMMAND", std::nullopt);
  tempHome.setEnv("VANTLE_STENOR_DISABLE_RESIDENT_CLEANUP", std::nullopt);
  const fs::path m = model("prewarm.gguf", "");
  RuntimeSelectionLoader loader = [&](const std::optional<fs::path>&) {
    return std::optional(RuntimeModelSelection{.cleanupModelId = "q", .cleanupRuntimeId = "llama.cpp",
                                               .cleanupFamily = "Qwen3", .cleanupArtifactPath = m.string()});
  };
  ResidentPreferences preferences = warm();
  // These modes return before a thread is started, so there is nothing to wait for; the launch
  // count of 1 below confirms that they started no child.
  for (auto mode : {ResidentPreferences::Cleanup::off, ResidentPreferences::Cleanup::light}) {
    preferences.cleanup = mode;
    ResidentLlamaServer::prewarmIfNeeded("q", preferences, statusDir(), loader);
  }
  // automatic is treated as smart, so this call does launch. It works on a detached thread, hence
  // the polling below.
  preferences.cleanup = ResidentPreferences::Cleanup::automatic;
  ResidentLlamaServer::prewarmIfNeeded("q", preferences, statusDir(), loader);
  auto& shared = ResidentLlamaServer::shared();
  waitUntil([&] { return shared.snapshot().hasChild && !shared.snapshot().loading; });  // ready
  EXPECT_EQ(launches(m), 1);
  EXPECT_TRUE(fs::exists(statusDir() / "cleanup-server.pid"));
  // The shared instance outlives this test, so its child has to be stopped here, while the
  // temporary home still exists.
  shared.stop();
}

}  // namespace
}  // namespace stenor
