// A soak of the agent as a user runs it, killed twice along the way: ten
// toggle dictations through the real `stenor serve` on the test display and
// sound server, each started and stopped by the shortcut (XTest) and
// recognised by the whisper-cli stand-in, which hears a recording as
// "dictation <its name>". The agent is killed outright (SIGKILL) once while
// dictation 3 records and once while dictation 5 is being recognised, and
// started again each time, the second kill only once the speech command
// runs. Nothing a killed agent started may live on after it: the processes
// below it before the kill must all end. Every paste must have its completed
// row, the killed sessions must end failed with their recordings kept
// (owner-only), the store must pass its integrity check after every kill,
// and the third agent's memory must not grow from its first dictation (6) to
// its fifth (10). (Its recordings are short: bench/capture measures the
// agent's memory over dictations of real length.)

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/service/x11_dictation_test_support.h"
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

// A process as /proc shows it. Its start time tells it from a later process
// that was handed the same pid.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
  char state = '?';
  std::string command;  // the command line, its arguments joined by spaces
};

// A /proc file's text; "" once the process has gone.
std::string readProcFile(const fs::path& path) {
  std::string text;
  foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

std::optional<ProcessEntry> readProcess(pid_t pid) {
  const fs::path folder = "/proc/" + std::to_string(pid);
  const std::string stat = readProcFile(folder / "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state, parent, then 17 more fields up to the start time.
  std::istringstream fields(stat.substr(close + 1));
  ProcessEntry entry;
  entry.pid = pid;
  fields >> entry.state >> entry.parent;
  std::string skipped;
  for (int field = 0; field < 17; ++field) fields >> skipped;
  fields >> entry.start;
  if (!fields) return std::nullopt;
  std::string command = readProcFile(folder / "cmdline");
  for (char& c : command)
    if (c == '\0') c = ' ';
  entry.command = command;
  return entry;
}

// Every process below `root` now: its children, theirs, and so on.
std::vector<ProcessEntry> descendants(pid_t root) {
  std::multimap<pid_t, ProcessEntry> byParent;
  std::error_code error;
  for (const auto& item : fs::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto entry = readProcess(std::stoi(name))) byParent.emplace(entry->parent, *entry);
  }
  std::vector<ProcessEntry> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (auto [at, end] = byParent.equal_range(parent); at != end; ++at) {
      found.push_back(at->second);
      parents.push_back(at->second.pid);
    }
  }
  return found;
}

// Which of `processes` still run (a zombie has ended), with whatever those
// have started since.
std::vector<ProcessEntry> stillRunning(const std::vector<ProcessEntry>& processes) {
  std::vector<ProcessEntry> running;
  for (const auto& process : processes) {
    const auto now = readProcess(process.pid);
    if (!now || now->start != process.start || now->state == 'Z') continue;
    running.push_back(*now);
    for (const auto& below : descendants(process.pid))
      if (below.state != 'Z') running.push_back(below);
  }
  return running;
}

std::string describe(const std::vector<ProcessEntry>& processes) {
  std::string out;
  for (const auto& process : processes) out += "\n  " + std::to_string(process.pid) + " " + process.command;
  return out;
}

class HotkeyDictationX11Soak : public X11DictationTest<AgentHomeTest> {
 protected:
  void SetUp() override {
    X11DictationTest::SetUp();
    if (setUpStopped()) return;
    const std::string microphone = support::pulseDeviceName("vantle_soak", "microphone");
    mic.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + microphone});
    support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
    writeToggleShortcut(dataHome());
  }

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
  // The processes below the agent now whose command line holds `name`.
  std::vector<ProcessEntry> agentChildrenNamed(const std::string& name) {
    std::vector<ProcessEntry> named;
    for (const auto& process : descendants(agent->pid()))
      if (process.command.find(name) != std::string::npos) named.push_back(process);
    return named;
  }
  // Kills the agent outright: everything it had started must end with it,
  // and the store must stay sound.
  void killAgent() {
    const std::vector<ProcessEntry> started = descendants(agent->pid());
    EXPECT_EQ(agent->stop(SIGKILL).signal, SIGKILL);
    agent.reset();
    std::vector<ProcessEntry> left;
    support::waitUntil([&] {
      left = stillRunning(started);
      return left.empty();
    });
    EXPECT_TRUE(left.empty()) << "the killed agent left running:" << describe(left);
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

  std::optional<support::PulseModule> mic;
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
      // Killed only once the speech command runs (held by the hold file).
      support::waitUntil([&] { return !agentChildrenNamed("whisper-cli").empty(); });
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
