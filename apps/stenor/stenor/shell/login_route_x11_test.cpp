// Each way to start the agent at login, run as the login would run it and
// then dictating with the hot key: `login-item register`'s user unit, its
// autostart entry where no user service manager answers, and
// `install-launch-agent`'s unit. The speech command is set only where the
// route is registered; the agent must hear a recording through it (the
// whisper-cli stand-in, which hears one as "dictation <its name>") and
// paste the text into a small X client.
//
// The autostart entry is launched by GLib's desktop-entry launcher (`gio
// launch`), which desktop sessions use, and by dex (`dex -a`), which a bare
// X session runs from ~/.xinitrc, for a home folder whose path holds a
// space, and one holding a "%" too. No user service manager runs
// here, so the unit's lines are read by the rules systemd documents for
// them (ExecStart, Environment=, EnvironmentFile= and a drop-in), after
// systemd-analyze has checked the unit.

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "fakes/paste_target/paste_target_process.h"
#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/service/x11_dictation_test_support.h"
#include "stenor/shell/lifecycle_test_support.h"
#include "stenor/shell/login_environment.h"
#include "support/pulse_server.h"

namespace stenor::testing {
namespace {

const std::vector<KeySym> kShortcut{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F11};
const fs::path kDesktopLauncher = "/usr/bin/gio";
const fs::path kAutostartRunner = "/usr/bin/dex";

// One value of a unit line with its specifiers resolved: only "%%" is
// ever written, any other specifier would change the value.
std::string withoutSpecifiers(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    EXPECT_TRUE(i + 1 < value.size() && value[i + 1] == '%') << "a specifier in " << value;
    out.push_back('%');
    ++i;
  }
  return out;
}

// The words of a unit line (ExecStart=, Environment=): separated by
// blanks, double-quoted, with C escapes; in ExecStart "$$" stands for "$".
std::vector<std::string> unitWords(const std::string& value, bool command) {
  std::vector<std::string> words;
  const std::string text = withoutSpecifiers(value);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    const bool quoted = text[i] == '"';
    if (quoted) ++i;
    for (; i < text.size() && (quoted ? text[i] != '"' : text[i] != ' '); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        word.push_back(text[++i]);
      } else if (command && text[i] == '$') {
        EXPECT_TRUE(i + 1 < text.size() && text[i + 1] == '$') << "a variable in " << value;
        word.push_back('$');
        ++i;
      } else {
        word.push_back(text[i]);
      }
    }
    if (quoted) ++i;
    words.push_back(word);
  }
  return words;
}

// An environment file as EnvironmentFile= reads it: NAME=VALUE lines,
// "#" and ";" comments; a double-quoted value unescapes \" \\ \` \$ and
// keeps any other backslash; a single-quoted one is verbatim.
std::map<std::string, std::string> environmentFile(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::istringstream lines(support::readText(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string raw = line.substr(equals + 1);
    std::string value;
    if (!raw.empty() && raw.front() == '\'') {
      value = raw.substr(1, raw.rfind('\'') - 1);
    } else if (!raw.empty() && raw.front() == '"') {
      for (size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && std::string("\"\\`$").find(raw[i + 1]) != std::string::npos)
          ++i;
        value.push_back(raw[i]);
      }
    } else {
      value = raw;
    }
    out[line.substr(0, equals)] = value;
  }
  return out;
}

// What the user manager would start for `unit`: its ExecStart words and
// the environment its Environment= lines (the unit's, then its drop-ins'
// in name order) and then its EnvironmentFile= lines give, over the
// manager's own (this process's).
struct UnitStart {
  std::vector<std::string> argv;
  support::Environment environment;
};

UnitStart unitStart(const fs::path& unit) {
  std::vector<fs::path> files{unit};
  std::error_code ec;
  const fs::path dropIns = unit.string() + ".d";
  if (fs::is_directory(dropIns, ec)) {
    std::vector<fs::path> confs;
    for (const auto& entry : fs::directory_iterator(dropIns))
      if (entry.path().extension() == ".conf") confs.push_back(entry.path());
    std::sort(confs.begin(), confs.end());
    files.insert(files.end(), confs.begin(), confs.end());
  }
  UnitStart start;
  std::vector<std::string> environmentFiles;
  for (const fs::path& file : files) {
    std::istringstream lines(support::readText(file));
    std::string section;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.front() == '[') section = line;
      if (section != "[Service]") continue;
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
      if (key == "ExecStart") start.argv = unitWords(value, true);
      if (key == "Environment")
        for (const std::string& word : unitWords(value, false))
          start.environment[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
      if (key == "EnvironmentFile") environmentFiles.push_back(withoutSpecifiers(value));
    }
  }
  for (std::string file : environmentFiles) {
    const bool optional = file.front() == '-';
    if (optional) file.erase(0, 1);
    if (optional && !fs::exists(file, ec)) continue;
    for (const auto& [name, value] : environmentFile(file)) start.environment[name] = value;
  }
  return start;
}

// An agent this test did not start itself (the desktop launcher did): its
// process id from the start line of its log, ended by that id.
class LaunchedAgent {
 public:
  explicit LaunchedAgent(pid_t pid) : pid_(pid) {}
  ~LaunchedAgent() { stop(); }
  LaunchedAgent(const LaunchedAgent&) = delete;
  LaunchedAgent& operator=(const LaunchedAgent&) = delete;

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    support::waitUntil([&] { return !alive(); });
    pid_ = -1;
  }

 private:
  // Gone, or a zombie left to the process that adopted it.
  bool alive() const {
    std::error_code ec;
    const fs::path stat = "/proc/" + std::to_string(pid_) + "/stat";
    if (!fs::exists(stat, ec)) return false;
    const std::string text = support::readText(stat);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }
  pid_t pid_;
};

class HotkeyDictationX11LoginRoutes : public X11DictationTest<LifecycleTest> {
 protected:
  void SetUp() override {
    if (::access(kDesktopLauncher.c_str(), X_OK) != 0)
      GTEST_SKIP() << "gio (Debian's libglib2.0-bin) is not installed; no autostart entry can be launched";
    X11DictationTest::SetUp();
    if (setUpStopped()) return;
    // The settings reach the agent only through the route.
    for (const std::string& name : loginEnvironmentNames()) tempHome.setEnv(name, std::nullopt);
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    const std::string microphone = support::pulseDeviceName("vantle_login", "microphone");
    mic.emplace(*server, "module-null-source", std::vector<std::string>{"source_name=" + microphone});
    support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
    writeToggleShortcut(dataHome());
  }

  fs::path runtime() const { return root() / "runtime"; }
  fs::path statusDir() const { return dataHome() / "Vantle" / "Stenor" / "status"; }
  fs::path socket() const { return dataHome() / "Vantle" / "Stenor" / "run" / "agent.sock"; }
  // The configuration folder of the moment: a row may move the home.
  static fs::path config() { return std::getenv("XDG_CONFIG_HOME"); }
  static fs::path settingsFile() { return config() / "systemd" / "user" / "io.quorb.vantle.stenor.env"; }
  static fs::path autostartEntry() { return config() / "autostart" / "io.quorb.vantle.stenor.desktop"; }
  static fs::path startScript() { return config() / "systemd" / "user" / "io.quorb.vantle.stenor.start.sh"; }

  // The speech command as a user sets it in the shell that registers.
  support::Environment speechSettings() const {
    const fs::path whisper = support::binaryDirectory() / "fakes" / "whisper-cli";
    return {{"VANTLE_STENOR_ASR_COMMAND",
             whisper.string() + " -m ggml-fake.bin -f {audio} -l {language} -otxt -of {output} -np"},
            {"VANTLE_STENOR_ASR_MODEL_ID", "ggml-fake"},
            {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"}};
  }

  support::ChildResult registerWith(const std::vector<std::string>& words, const fs::path& program) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return support::runChild(argv, speechSettings());
  }

  std::string capture(const char* key) {
    const std::string line = exchange(socket(), "{\"id\":\"s\",\"method\":\"getCaptureSnapshot\",\"version\":1}\n");
    const foundation::JSONValue reply = foundation::parseJSON(line);
    const auto* result = reply.member("result");
    const auto* value = result ? result->member(key) : nullptr;
    return value && value->asString() ? *value->asString() : "";
  }
  std::int64_t capturedFrames() {
    const std::string line = exchange(socket(), "{\"id\":\"m\",\"method\":\"getCaptureMeter\",\"version\":1}\n");
    const foundation::JSONValue reply = foundation::parseJSON(line);
    const auto* result = reply.member("result");
    const auto* frames = result ? result->member("capturedFrameCount") : nullptr;
    return frames && frames->asInt() ? *frames->asInt() : 0;
  }

  // Waits for the agent's hot key, then dictates once with it; the text
  // the client received.
  std::optional<std::string> dictate(fakes::PasteTargetProcess& target) {
    waitForStage(statusDir(), "hotkey-listening", ++starts);
    if (HasFailure()) return std::nullopt;
    keyboard.tap(kShortcut);
    std::string session;
    support::waitUntil([&] {
      session = capture("sessionId");
      return capture("state") == "recording";
    });
    support::waitUntil([&] { return capturedFrames() > 0; });
    keyboard.tap(kShortcut);
    const auto text = fakes::PasteTargetProcess::pastedText(target.nextLine(std::chrono::seconds(30)));
    if (text) {
      EXPECT_EQ(*text, "dictation " + session);
    }
    support::waitUntil([&] { return capture("state") == "completed"; });
    return text;
  }

  void setState(const std::string& word) { support::writeText(root() / "systemctl.state", word + "\n"); }

  fs::path agentLog() const { return root() / "state" / "Vantle" / "stenor.log"; }
  size_t agentLogSize() const {
    std::error_code ec;
    const auto size = fs::file_size(agentLog(), ec);
    return ec ? 0 : static_cast<size_t>(size);
  }
  // The process id in the first start line the installed agent's log
  // gained past `offset`.
  pid_t loggedAgentPid(size_t offset) {
    pid_t pid = -1;
    support::waitUntil([&] {
      if (agentLogSize() <= offset) return false;
      const std::string text = support::readText(agentLog());
      const size_t at = text.find(" started (pid ", offset);
      if (at == std::string::npos || text.find(')', at) == std::string::npos) return false;
      pid = static_cast<pid_t>(std::stol(text.substr(at + 14)));
      return true;
    });
    return pid;
  }

  std::optional<support::PulseModule> mic;
  int starts = 0;
};

TEST_F(HotkeyDictationX11LoginRoutes, EachRouteStartsAnAgentThatDictatesWithTheSettingsOfItsRegistration) {
  fakes::PasteTargetProcess target({"--name", "Notes"});
  ASSERT_EQ(target.nextLine(), "ready");
  const fs::path agent = installApp();
  // The store's schema, which the install puts beside the programs.
  fs::copy(support::buildDirectory() / "share", appFolder() / "share", fs::copy_options::recursive);
  const fs::path unitFolder = configHome() / "systemd" / "user";

  enum class Start { unit, gio, dex };  // who starts the agent at login
  struct Route {
    const char* name;
    std::vector<std::string> words;
    Start start;
    const char* kind;  // the report's route, for login-item
    const char* home;  // the home folder under the test's root, for a home other than the fixture's
  };
  const Route routes[] = {
      {"login-item register: the user unit", {"login-item", "register"}, Start::unit, "user-unit", nullptr},
      {"login-item register: the autostart entry by gio, a space in the home", {"login-item", "register"},
       Start::gio, "autostart-entry", "a home"},
      {"login-item register: the autostart entry by dex, a space in the home", {"login-item", "register"},
       Start::dex, "autostart-entry", "a home"},
      {"login-item register: the autostart entry by gio, a % in the home", {"login-item", "register"},
       Start::gio, "autostart-entry", "100% a%20home"},
      {"login-item register: the autostart entry by dex, a % in the home", {"login-item", "register"},
       Start::dex, "autostart-entry", "100% a%20home"},
      {"install-launch-agent: the user unit", {"install-launch-agent"}, Start::unit, nullptr, nullptr},
  };
  const fs::path fixtureHome = home(), fixtureConfig = config();
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    if (route.start == Start::dex && ::access(kAutostartRunner.c_str(), X_OK) != 0) {
      std::cout << "dex (Debian's dex) is not installed; the row is not run: " << route.name << "\n";
      continue;
    }
    const bool withManager = route.start == Start::unit;
    const fs::path userHome = route.home ? root() / route.home : fixtureHome;
    fs::create_directories(userHome);
    tempHome.setEnv("HOME", userHome.string());
    tempHome.setEnv("XDG_CONFIG_HOME", (route.home ? userHome / ".config" : fixtureConfig).string());
    setState("disabled");
    tempHome.setEnv("FAKE_SYSTEMCTL_NO_BUS", withManager ? std::nullopt : std::optional<std::string>("1"));
    fs::remove(settingsFile());
    auto registered = registerWith(route.words, agent);
    ASSERT_EQ(registered.exitStatus, 0) << registered.standardOutput << registered.standardError;
    if (!withManager) {
      // Again, over the first registration's files.
      registered = registerWith(route.words, agent);
      ASSERT_EQ(registered.exitStatus, 0) << registered.standardOutput << registered.standardError;
    }

    // Owner-only: it holds what the user's commands run.
    struct stat settings {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &settings), 0);
    EXPECT_EQ(settings.st_mode & 07777, 0600u);
    if (route.kind) {
      const foundation::JSONValue report = foundation::parseJSON(registered.standardOutput);
      EXPECT_EQ(*report.member("message")->asString(), "Vantle starts at login.");
      EXPECT_EQ(report.member("warning"), nullptr) << registered.standardOutput;
      const auto* told = report.member("route");
      ASSERT_NE(told, nullptr) << registered.standardOutput;
      EXPECT_EQ(*told->member("kind")->asString(), route.kind);
      EXPECT_EQ(*told->member("file")->asString(), (withManager ? unitFile() : autostartEntry()).string());
      EXPECT_EQ(*told->member("environmentFile")->asString(), settingsFile().string());
    }

    if (withManager) {
      if (!verifyUnit(unitFile(), runtime()))
        std::cout << "systemd-analyze (Debian's systemd package) is not installed; the unit is not verified\n";
      // The sound server as the session's manager would have it, in a drop-in.
      support::writeText(unitFolder / "io.quorb.vantle.stenor.service.d" / "session.conf",
                         "[Service]\nEnvironment=\"PULSE_SERVER=" + *server + "\"\n");
      const UnitStart start = unitStart(unitFile());
      ASSERT_FALSE(start.argv.empty());
      EXPECT_EQ(start.argv.front(), agent.string());
      support::Child started(start.argv, start.environment);
      EXPECT_TRUE(dictate(target));
      ::kill(started.pid(), SIGTERM);
      started.wait();
    } else {
      // The session's own environment holds the sound server. dex says
      // nothing and exits 0 even where it refuses an entry: the agent's
      // start in its log tells.
      tempHome.setEnv("PULSE_SERVER", *server);
      const size_t logged = agentLogSize();
      const auto launched =
          route.start == Start::gio
              ? support::runChild({kDesktopLauncher.string(), "launch", autostartEntry().string()})
              : support::runChild({kAutostartRunner.string(), "-a", "-s", autostartEntry().parent_path().string()});
      tempHome.setEnv("PULSE_SERVER", std::nullopt);
      ASSERT_EQ(launched.exitStatus, 0) << launched.standardError;
      EXPECT_EQ(launched.standardError, "");  // GLib says nothing, warnings least of all
      LaunchedAgent started(loggedAgentPid(logged));
      // In the home folder, as the unit's agent is, whichever folder the launcher runs it from.
      EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started.pid()) + "/cwd"), userHome);
      EXPECT_TRUE(dictate(target));
      started.stop();
    }
    if (route.kind) {
      const auto off = support::runChild({agent.string(), "login-item", "unregister"});
      EXPECT_EQ(off.exitStatus, 0) << off.standardOutput;
      for (const fs::path& file : {autostartEntry(), startScript()}) EXPECT_FALSE(fs::exists(file)) << file;
    } else {
      EXPECT_EQ(support::runChild({agent.string(), "uninstall-launch-agent"}).exitStatus, 0);
    }
    fs::remove_all(unitFolder / "io.quorb.vantle.stenor.service.d");
  }
  std::error_code ec;
  if (HasFailure() && fs::exists(agentLog(), ec)) std::cout << "the agents' log:\n" << support::readText(agentLog());
}

}  // namespace
}  // namespace stenor::testing
