// `stenor serve` as a user starts it in a terminal window, on a
// pseudo-terminal of the test's, dictating through its socket from the
// test's sound server: a speech command that reads its standard input and
// the terminal's modes never stops on that terminal, and when the terminal
// closes, the agent shuts down and nothing of a speech command it was
// running is left.

#include <signal.h>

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
  support::expectGroupEnds(group);
}

}  // namespace
}  // namespace stenor::testing
