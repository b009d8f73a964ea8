// A soak of the agent as a user runs it, killed twice along the way: ten
// toggle dictations through the real `stenor serve` on the test display and
// sound server, each started and stopped by the shortcut (XTest) and
// recognised by the whisper-cli stand-in, which hears a recording as
// "dictation <its name>". The agent is killed outright (SIGKILL) once while
// dictation 3 records and once while dictation 5's speech command runs, and
// started again each time; nothing a killed agent started may outlive it.
// Every paste must have its completed row, the killed sessions must end
// failed with their recordings kept (owner-only), the store must pass its
// integrity check after every kill, and the third
// agent's memory must not grow from its first dictation (6) to its fifth (10).

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "posix/process_info.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/service/xtest_keyboard.h"
#include "stenor/store/sqlite.h"
#include "support/pulse_server.h"

namespace stenor::testing {
namespace {

const std::vector<KeySym> kShortcut{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F11};

// The agent's resident memory in KiB (VmRSS of /proc/<pid>/status).
long residentKiB(pid_t pid) {
  const std::string status = support::readText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Whether a process below the agent runs the whisper-cli stand-in.
bool runsSpeechCommand(pid_t agent) {
  for (const pid_t pid : descendantsOf(agent)) {
    const auto words = posix::commandLine(pid).value_or(std::vector<std::string>{});
    for (const auto& word : words)
      if (word.ends_with("/whisper-cli")) return true;
  }
  return false;
}

class HotkeyDictationX11Soak : public support::TempHomeTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    server = support::testPulseServer();
    if (!server) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    ASSERT_TRUE(keyboard.ok());
    const std::string microphone = support::pulseDeviceName("vantle_soak", "microphone");
    mic.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + microphone});
    support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
    // Toggle on Control+Option+Shift+F11 (virtual key 103): a press starts, the next stops.
    support::writeText(dataHome() / "Vantle" / "trigger-state.json",
                       R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "⌃⌥⇧F11",
                           "keyCode": 103, "modifiers": ["ctrl", "option", "shift"]}}})");
  }

  fs::path dataHome() const { return tempHome.root() / "data"; }
  fs::path statusDir() const { return dataHome() / "Vantle" / "Stenor" / "status"; }
  fs::path storeDB() const { return dataHome() / "Vantle" / "vantle.sqlite3"; }
  fs::path socket() const { return dataHome() / "Vantle" / "Stenor" / "run" / "agent.sock"; }
  fs::path hold() const { return tempHome.root() / "hold-recognition"; }

  void startAgent() {
    const fs::path whisper = support::binaryDirectory() / "fakes" / "whisper-cli";
    agent.emplace(std::vector<std::string>{"--standard-paths"},
                  support::Environment{
                      {"PULSE_SERVER", *server},
                      {"VANTLE_STENOR_ASR_COMMAND",
                       whisper.string() + " -m ggml-fake.bin -f {audio} -l {language} -otxt -of {output} -np"},
                      {"VANTLE_STENOR_ASR_MODEL_ID", "ggml-fake"},
                      {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"},
                      {"WHISPER_FAKE_HOLD", hold().string()},
                  });
    waitForStage(statusDir(), "hotkey-listening", ++starts);
  }

  foundation::JSONValue snapshot() {
    const std::string line = exchange(socket(), "{\"id\":\"s\",\"method\":\"getCaptureSnapshot\",\"version\":1}\n");
    const foundation::JSONValue reply = foundation::parseJSON(line);
    const foundation::JSONValue* result = reply.member("result");
    return result ? *result : foundation::JSONValue();
  }
  std::string field(const foundation::JSONValue& value, const char* key) {
    const auto* member = value.member(key);
    return member && member->asString() ? *member->asString() : "";
  }
  // Waits until the microphone has delivered audio into the recording.
  void awaitAudio() {
    support::waitUntil([&] {
      const std::string line = exchange(socket(), "{\"id\":\"m\",\"method\":\"getCaptureMeter\",\"version\":1}\n");
      const foundation::JSONValue reply = foundation::parseJSON(line);
      const auto* result = reply.member("result");
      const auto* frames = result ? result->member("capturedFrameCount") : nullptr;
      return frames && frames->asInt() && *frames->asInt() > 0;
    });
  }
  // Presses the shortcut once and waits until the capture reads `state`;
  // returns its session.
  std::string toggleUntil(const std::string& state) {
    keyboard.tap(kShortcut);
    std::string session;
    support::waitUntil([&] {
      const auto now = snapshot();
      session = field(now, "sessionId");
      return field(now, "state") == state;
    });
    return session;
  }
  // Kills the agent outright; whatever it had started must go with it.
  void killAgent() {
    const std::set<pid_t> started = descendantsOf(agent->pid());
    EXPECT_EQ(agent->stop(SIGKILL).signal, SIGKILL);
    agent.reset();
    const auto left = [&] {
      std::set<pid_t> alive;
      for (const pid_t pid : started)
        if (posix::isProcessAlive(pid)) alive.insert(pid);
      return alive;
    };
    support::waitUntil([&] { return left().empty(); });
    for (const pid_t pid : left()) {
      const auto words = posix::commandLine(pid).value_or(std::vector<std::string>{});
      ADD_FAILURE() << "the killed agent's process " << pid << " (" << (words.empty() ? "?" : words[0])
                    << ") outlived it";
      ::kill(pid, SIGKILL);
    }
    sqlite::Connection store(storeDB());
    auto check = store.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
  }
  std::optional<std::string> storeText(const std::string& sql, const std::string& session) {
    sqlite::Connection connection(storeDB());
    auto statement = connection.prepare(sql);
    statement.bindText(1, session);
    if (!statement.step()) return std::nullopt;
    return statement.optionalText(0);
  }

  std::optional<std::string> server;
  std::optional<support::PulseModule> mic;
  Keyboard keyboard;
  std::optional<AgentProcess> agent;
  int starts = 0;
};

TEST_F(HotkeyDictationX11Soak, TenDictationsSurviveTwoKillsWithTheStoreIntact) {
  fakes::PasteTargetProcess target({"--name", "Notes"});
  ASSERT_EQ(target.nextLine(), "ready");
  startAgent();

  std::map<std::string, std::string> pasted;  // session id -> the text pasted for it
  std::set<std::string> killed;
  std::map<int, long> resident;
  for (int dictation = 1; dictation <= 10; ++dictation) {
    SCOPED_TRACE("dictation " + std::to_string(dictation));
    if (dictation == 5) support::writeText(hold(), "");
    const std::string session = toggleUntil("recording");
    ASSERT_FALSE(session.empty());
    awaitAudio();
    if (dictation == 3) {
      killAgent();
      killed.insert(session);
      startAgent();
      continue;
    }
    keyboard.tap(kShortcut);
    if (dictation == 5) {
      // Killed only once the speech command runs, so that its end is checked too.
      support::waitUntil([&] { return runsSpeechCommand(agent->pid()); });
      EXPECT_EQ(field(snapshot(), "pipelineStage"), "transcribing");
      killAgent();
      fs::remove(hold());
      killed.insert(session);
      startAgent();
      continue;
    }
    const auto text = fakes::PasteTargetProcess::pastedText(target.nextLine(std::chrono::seconds(30)));
    ASSERT_TRUE(text) << "nothing was pasted";
    pasted[session] = *text;
    support::waitUntil([&] { return field(snapshot(), "state") == "completed"; });
    resident[dictation] = residentKiB(agent->pid());
  }

  ASSERT_EQ(pasted.size(), 8u);
  for (const auto& [session, text] : pasted) {
    SCOPED_TRACE(session);
    EXPECT_EQ(storeText("SELECT status FROM capture_sessions WHERE id = ?", session), "completed");
    EXPECT_EQ(storeText("SELECT raw_text FROM transcript_segments WHERE session_id = ?", session),
              "dictation " + session);
    EXPECT_EQ(storeText("SELECT COALESCE(NULLIF(cleaned_text, ''), raw_text) FROM transcript_segments "
                        "WHERE session_id = ?",
                        session),
              text);
  }
  for (const auto& session : killed) {
    SCOPED_TRACE(session);
    EXPECT_EQ(storeText("SELECT status FROM capture_sessions WHERE id = ?", session), "failed");
    const auto recording = storeText("SELECT local_path FROM audio_assets WHERE session_id = ?", session);
    ASSERT_TRUE(recording && !recording->empty());
    struct stat info {};
    ASSERT_EQ(::stat(recording->c_str(), &info), 0) << *recording;
    EXPECT_GT(info.st_size, 44) << "the recording holds what was heard";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  sqlite::Connection store(storeDB());
  auto sessions = store.prepare("SELECT COUNT(*) FROM capture_sessions");
  ASSERT_TRUE(sessions.step());
  EXPECT_EQ(sessions.text(0), "10");
  // One process served dictations 6 to 10: its memory settles after the first.
  ASSERT_GT(resident[6], 0);
  std::cout << "agent resident memory: " << resident[6] << " KiB after dictation 6, " << resident[10]
            << " KiB after 10\n";
  EXPECT_LE(std::abs(resident[10] - resident[6]), resident[6] / 10)
      << "after dictation 6: " << resident[6] << " KiB, after 10: " << resident[10] << " KiB";
  EXPECT_EQ(agent->stop(SIGTERM).signal, SIGTERM);
}

}  // namespace
}  // namespace stenor::testing
