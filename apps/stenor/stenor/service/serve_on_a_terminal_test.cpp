// `stenor serve` as a user starts it in a terminal window, on a
// pseudo-terminal of the test's, dictating through its socket from the
// test's sound server: a speech command that reads its standard input and
// the terminal's modes never stops on that terminal, and when the terminal
// closes, the agent shuts down and nothing of a speech command it was
// running is left; and the next agent tells such a stop from a crash.

#include <signal.h>

#include <cstdlib>
#include <functional>

#include "stenor/service/agent_process_test_support.h"
#include "support/pulse_server.h"
#include "support/terminal_session.h"

namespace stenor::testing {
namespace {

class ServeOnATerminal : public AgentHomeTest {
 protected:
  void SetUp() override {
    server = support::testPulseServer();
    if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    tempHome.setEnv("VANTLE_STENOR_DISABLE_UI", "1");
    const std::string microphone = support::pulseDeviceName("vantle_terminal", "microphone");
    source.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + microphone});
    support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
  }

  fs::path groupFile() const { return tempHome.root() / "tool-group"; }
  fs::path hold() const { return tempHome.root() / "hold"; }

  // Starts a dictation and stops it; returns its session.
  std::string dictate() {
    const std::string start = exchange(socket(), "{\"id\":\"a\",\"method\":\"startDictation\",\"version\":1}\n");
    EXPECT_NE(start.find("\"status\":\"prepared\""), std::string::npos) << start;
    const auto reply = foundation::parseJSON(start);
    const auto* result = reply.member("result");
    const auto* session = result ? result->member("recordId") : nullptr;
    exchange(socket(), "{\"id\":\"b\",\"method\":\"stopDictation\",\"version\":1}\n");
    return session && session->asString() ? *session->asString() : "";
  }

  std::optional<std::string> server;
  std::optional<support::PulseModule> source;
};

TEST_F(ServeOnATerminal, ASpeechCommandReadingTheTerminalNeverHoldsTheDictationAndAHangUpEndsIt) {
  // It reads its standard input and sets the terminal's modes; once `hold`
  // exists it also starts a child that outlasts the test.
  const std::string command = "sh -c 'echo $$ > \"$1\".tmp && mv \"$1\".tmp \"$1\"; read line; stty -echo < /dev/tty; "
                              "[ -e \"$2\" ] && sleep 300; echo words > \"$0\"' {output} " +
                              groupFile().string() + " " + hold().string();
  support::TerminalSession terminal({builtAgent().string(), "serve", "--socket", socket().string(), "--status-dir",
                                     statusDir().string(), "--store-db", storeDB().string()},
                                    {{"PULSE_SERVER", *server},
                                     {"VANTLE_STENOR_ASR_COMMAND", command},
                                     {"VANTLE_STENOR_ASR_MODEL_ID", "terminal-speech"},
                                     {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}});
  std::vector<support::ProcessStatus> stopped;
  const auto reaches = [&](const std::string& stage) {
    support::waitUntil([&] {
      stopped = terminal.stoppedBelow();
      return !stopped.empty() || stageCount(statusDir(), stage) > 0;
    });
    EXPECT_TRUE(stopped.empty()) << "stopped by the terminal:" << support::describeProcesses(stopped);
    return stopped.empty();
  };
  ASSERT_TRUE(reaches("contract-server-listening"));
  const std::string session = dictate();
  ASSERT_TRUE(reaches("completed"));
  EXPECT_EQ(storeText("SELECT raw_text FROM transcript_segments WHERE session_id = '" + session + "'"), "words");

  support::writeText(hold(), "");
  fs::remove(groupFile());
  dictate();
  const pid_t group = support::waitForToolGroup(groupFile());
  ASSERT_GT(group, 0);
  terminal.hangUp();
  const auto run = terminal.wait();
  EXPECT_EQ(run.signal, SIGHUP) << run.output;
  EXPECT_FALSE(fs::exists(socket())) << "the agent did not shut down";
  support::expectGroupEnds(group);
}

// Ctrl+C in the agent's terminal, or the terminal closing, is an orderly
// stop: the next agent, arming the shortcut on the test display, names it
// as the reason of the gap instead of a crash.
class ServeOnATerminalX11 : public AgentHomeTest {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X display";
    writeToggleShortcut(dataHome());
  }
};

TEST_F(ServeOnATerminalX11, CtrlCAndAClosedTerminalAreTheNextAgentsGapReasonNotACrash) {
  using End = std::function<void(support::TerminalSession&)>;
  const struct {
    const char* name;
    End end;
    int signal;
    const char* reason;
  } rows[] = {
      {"Ctrl+C", [](support::TerminalSession& terminal) { terminal.type("\x03"); }, SIGINT,
       "stopped from its terminal (Ctrl+C)"},
      {"a hang-up", [](support::TerminalSession& terminal) { terminal.hangUp(); }, SIGHUP, "its terminal closed"},
  };
  int started = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    support::TerminalSession first({builtAgent().string(), "serve", "--standard-paths"});
    waitForStage(statusDir(), "hotkey-listening", ++started);
    row.end(first);
    EXPECT_EQ(first.wait().signal, row.signal);
    support::TerminalSession next({builtAgent().string(), "serve", "--standard-paths"});
    waitForStage(statusDir(), "hotkey-listening", ++started);
    // Every agent but the very first reports the gap its predecessor left.
    waitForStage(statusDir(), "hotkey-gap", started - 1);
    foundation::JSONValue gap;
    for (const auto& event : statusEvents(statusDir()))
      if (eventText(event, "stage") == "hotkey-gap") gap = event;
    const std::string message = eventText(gap, "message");
    EXPECT_NE(message.find(": " + std::string(row.reason) + ". "), std::string::npos) << message;
    next.type("\x03");
    EXPECT_EQ(next.wait().signal, SIGINT);
  }
}

}  // namespace
}  // namespace stenor::testing
