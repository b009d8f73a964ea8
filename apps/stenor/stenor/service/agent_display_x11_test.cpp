// The real `stenor serve` and an X server of the test's own that it stops
// and starts under the running agent: a display that goes away ends neither
// the agent nor the dictation in progress, and a display that comes (late,
// or back again) gives the agent its hot key and its clipboard again. The
// speech command is a script that hears "words from the test" once the test
// opens its gate, so the display can go while the dictation is processed.

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>

#include "foundation/json.h"
#include "stenor/service/agent_process_test_support.h"
#include "stenor/service/xtest_keyboard.h"
#include "stenor/store/sqlite.h"
#include "support/private_x_server.h"
#include "support/pulse_server.h"
#include "support/silent_display.h"

namespace stenor::testing {
namespace {

// GDK's own words when its display goes away ("Gdk-Message: stenor: Fatal IO
// error 11 (...) on X server :5."): losing the display is what these tests
// do, so this one passes the check below; any other GLib warning or
// critical in the agents' log fails the test.
constexpr std::string_view kGdkDisplayLost = "Fatal IO error";

// The GLib warnings and criticals of `log` (GLib's default handler writes
// "Domain-WARNING **" and "Domain-CRITICAL **"), GDK's display-lost one left out.
std::vector<std::string> glibWarnings(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool warning = line.find("-WARNING **") != std::string::npos || line.find("-CRITICAL **") != std::string::npos;
    const bool displayLost = line.find("Gdk-") != std::string::npos && line.find(kGdkDisplayLost) != std::string::npos;
    if (warning && !displayLost) found.push_back(line);
  }
  return found;
}

std::string requestLine(const std::string& method, const std::string& params = "{}") {
  return R"({"id":"t","method":")" + method + R"(","params":)" + params + R"(,"version":1})" "\n";
}

std::string text(const foundation::JSONValue& value, const char* key) {
  const auto* member = value.member(key);
  const auto* string = member ? member->asString() : nullptr;
  return string ? *string : "<missing>";
}

// Writes `text` to `file` in one step, as the manager answers: a file
// read half-written would be a manager that has lost the display.
void replaceWhole(const fs::path& file, const std::string& text) {
  support::writeText(file.string() + ".new", text);
  fs::rename(file.string() + ".new", file);
}

const std::vector<KeySym> kShortcut{XK_Control_L, XK_Alt_L, XK_Shift_L, XK_F11};

const std::string kRefusal = "Authorization required, but no authorization protocol specified";

class AgentDisplayX11 : public AgentHomeTest {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    pulse = support::testPulseServer();
    if (!pulse) GTEST_SKIP() << "VANTLE_TEST_PULSE_SERVER is not set";
    const std::string microphone = support::pulseDeviceName("vantle_display", "quiet");
    source.emplace(*pulse, "module-null-source", std::vector<std::string>{"source_name=" + microphone});
    support::writeText(statusDir() / "audio-input.json", "{\"deviceId\":\"" + microphone + "\"}");
    writeToggleShortcut(dataHome());
    support::writeText(speech(), "#!/bin/sh\nwhile [ ! -e '" + gate().string() +
                                     "' ]; do sleep 0.05; done\necho 'words from the test' > \"$1\"\n");
    ::chmod(speech().c_str(), 0755);
    // A successor the agent starts outlives it; as the subreaper the test
    // inherits it and can end it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    keyboard.reset();
    if (const pid_t left = agentBehind(socket()); left > 0) ::kill(left, SIGKILL);
    for (pid_t pid : agents) ::kill(pid, SIGKILL);
    support::writeText(gate(), "");  // a speech command left waiting ends too
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(glibWarnings(agentLog()), std::vector<std::string>{});
    if (HasFailure()) std::cerr << "the agents' log:\n" << agentLog();
  }

  fs::path speech() const { return tempHome.root() / "speech"; }
  fs::path gate() const { return tempHome.root() / "speech-may-answer"; }
  fs::path logFile() const { return tempHome.root() / "agent.log"; }
  std::string agentLog() const {
    std::error_code error;
    return fs::exists(logFile(), error) ? support::readText(logFile()) : std::string();
  }

  // `stenor serve --standard-paths` with the test's environment changed by
  // `changes` (none removes a variable); both its output streams, and those
  // of any successor, go to logFile().
  pid_t startAgent(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::optional<std::string>> all{
        {"PULSE_SERVER", *pulse},
        {"VANTLE_STENOR_ASR_COMMAND", speech().string() + " {output}"},
        {"VANTLE_STENOR_ASR_MODEL_ID", "fake-asr"},
        {"VANTLE_STENOR_ASR_RUNTIME_ID", "whisper.cpp"},
        {"VANTLE_STENOR_DISABLE_UI", std::nullopt},
    };
    for (const auto& [name, value] : changes) all[name] = value;
    const foundation::UniqueFd log(::open(logFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const pid_t pid =
        spawnDetached({builtAgent().string(), "serve", "--standard-paths"}, environmentWith(all), log.get());
    agents.push_back(pid);
    return pid;
  }

  // The stand-in user manager, whose environment is managerFile().
  fs::path managerFile() const { return tempHome.root() / "manager-environment"; }
  std::map<std::string, std::optional<std::string>> withManager(
      std::map<std::string, std::optional<std::string>> environment) const {
    environment["VANTLE_TOOL_SYSTEMCTL"] =
        (support::sourceDirectory() / "tests" / "fakes" / "systemctl" / "systemctl").string();
    environment["FAKE_SYSTEMCTL_ENVIRONMENT"] = managerFile().string();
    return environment;
  }

  // How many of the agents' log lines end with `end`.
  int logLinesEndingWith(const std::string& end) const {
    int found = 0;
    std::istringstream log(agentLog());
    for (std::string line; std::getline(log, line);) found += line.ends_with(end);
    return found;
  }

  // How `pid` ended: its exit status, or 128 + the signal.
  static int endOf(pid_t pid) {
    int status = 0;
    support::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  foundation::JSONValue result(const std::string& method, const std::string& params = "{}") {
    const std::string reply = exchange(socket(), requestLine(method, params));
    const auto parsed = foundation::parseJSON(reply);
    const auto* found = parsed.member("result");
    EXPECT_TRUE(found) << method << ": " << reply;
    return found ? *found : foundation::JSONValue();
  }
  std::string captureState() { return text(result("getCaptureMeter"), "state"); }

  // The agent's store, read while the agent may be writing it.
  sqlite::Connection openStore() {
    sqlite::Connection connection(storeDB());
    connection.exec("PRAGMA busy_timeout = 30000");
    return connection;
  }
  // The column of every dictation in the store, oldest first.
  std::vector<std::string> dictations(const std::string& column) {
    std::vector<std::string> out;
    std::error_code error;
    if (!fs::exists(storeDB(), error)) return out;
    sqlite::Connection connection = openStore();
    auto statement = connection.prepare("SELECT " + column +
                                        " FROM capture_sessions WHERE kind = 'dictation' ORDER BY created_at, rowid");
    while (statement.step()) out.push_back(statement.optionalText(0).value_or("<null>"));
    return out;
  }
  // Why the dictation `session` reached the user as it did ("not-copied",
  // ...), once its delivery is recorded.
  std::string deliveryReason(const std::string& session) {
    std::string reason = "<none>";
    support::waitUntil([&] {
      sqlite::Connection connection = openStore();
      auto statement = connection.prepare("SELECT detail_json FROM audit_events WHERE id = ?");
      statement.bindText(1, session + "-audit-delivered");
      if (statement.step()) reason = text(foundation::parseJSON(statement.text(0)), "reason");
      return reason != "<none>";
    });
    return reason;
  }

  // One dictation through the hot key, pressed on `display`, until it is
  // stored.
  void dictateWithTheHotKey(const std::string& display) {
    const int recordings = stageCount(statusDir(), "recording");
    const size_t stored = dictations("status").size();
    keyboard.emplace(display.c_str());
    ASSERT_TRUE(keyboard->ok());
    keyboard->tap(kShortcut);
    waitForStage(statusDir(), "recording", recordings + 1);
    keyboard->tap(kShortcut);
    support::waitUntil([&] {
      const auto statuses = dictations("status");
      return statuses.size() == stored + 1 && statuses.back() == "completed";
    });
  }

  // One dictation started and stopped on the socket, until it is stored
  // and the agent is ready for the next.
  void dictateOnTheSocket() {
    const size_t stored = dictations("status").size();
    const foundation::JSONValue started = result("startDictation", R"({"mode": "talk"})");
    ASSERT_EQ(text(started, "status"), "prepared") << foundation::writeJSON(started);
    result("stopDictation");
    support::waitUntil([&] {
      const auto statuses = dictations("status");
      return statuses.size() == stored + 1 && statuses.back() == "completed" && captureState() == "completed";
    });
  }

  std::optional<std::string> pulse;
  std::optional<support::PulseModule> source;
  std::optional<Keyboard> keyboard;
  std::vector<pid_t> agents;
};

TEST_F(AgentDisplayX11, WithoutTheBarALostDisplayEndsNeitherTheAgentNorItsDictation) {
  support::PrivateXServer x;
  const pid_t agent = startAgent({{"DISPLAY", x.name()}, {"VANTLE_STENOR_DISABLE_UI", "1"}});
  waitForStage(statusDir(), "contract-server-listening");
  // The copy opens the clipboard's connection, which the agent then keeps.
  EXPECT_EQ(text(result("copyText", R"({"text": "before", "paste": false})"), "message"), "Text copied to clipboard.");
  const foundation::JSONValue started = result("startDictation", R"({"mode": "talk"})");
  ASSERT_EQ(text(started, "status"), "prepared") << foundation::writeJSON(started);
  const std::string session = text(started, "recordId");
  result("stopDictation");
  support::waitUntil([&] { return captureState() == "processing"; });  // the speech command waits for the gate

  x.stop();
  waitForStage(statusDir(), "display-lost");
  support::writeText(gate(), "");
  support::waitUntil([&] { return captureState() == "completed"; });
  const foundation::JSONValue status = result("getStatus");
  ASSERT_TRUE(status.member("outcome")) << foundation::writeJSON(status);
  EXPECT_EQ(text(*status.member("outcome"), "title"), "Couldn't copy · text kept");
  EXPECT_EQ(dictations("status"), std::vector<std::string>{"completed"});
  EXPECT_EQ(deliveryReason(session), "not-copied");
  EXPECT_EQ(text(result("copyText", R"({"text": "meanwhile", "paste": false})"), "message"),
            "Text could not be copied to the clipboard.");
  EXPECT_EQ(agentBehind(socket()), agent);

  // The display comes back: so does the clipboard.
  x.restart();
  waitForStage(statusDir(), "display-connected");
  EXPECT_EQ(text(result("copyText", R"({"text": "after", "paste": false})"), "message"), "Text copied to clipboard.");
  EXPECT_EQ(stageCount(statusDir(), "display-lost"), 1);
  EXPECT_NE(agentLog().find("went away"), std::string::npos) << agentLog();
  ::kill(agent, SIGTERM);
  EXPECT_EQ(endOf(agent), 128 + SIGTERM);
}

// With the bar the agent ends the recording the hot key started (no key can
// end it now), stores it and starts again: outside a service manager as a
// successor of its own, under one by exiting 75 for its unit's Restart= to
// start it. The next agent finds the display once it is back and has the
// hot key and the clipboard again.
TEST_F(AgentDisplayX11, WithTheBarALostDisplayStoresTheDictationAndTheNextAgentGetsTheHotKeyBack) {
  const struct {
    const char* name;
    std::optional<std::string> service;  // XPC_SERVICE_NAME, as the unit sets it
    int exitStatus;
  } rows[] = {
      {"started by hand", std::nullopt, 0},
      {"under the service manager", "io.quorb.vantle.stenor", 75},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const fs::path& file : {statusDir() / "events.jsonl", gate(), storeDB(), fs::path(storeDB().string() + "-wal"),
                                 fs::path(storeDB().string() + "-shm")})
      fs::remove(file);
    support::PrivateXServer x;
    const std::map<std::string, std::optional<std::string>> environment{{"DISPLAY", x.name()},
                                                                        {"XPC_SERVICE_NAME", row.service}};
    const pid_t first = startAgent(environment);
    waitForStage(statusDir(), "hotkey-listening");
    keyboard.emplace(x.name().c_str());
    ASSERT_TRUE(keyboard->ok());
    keyboard->tap(kShortcut);
    waitForStage(statusDir(), "recording");
    keyboard.reset();  // the test's own connection goes before its server

    x.stop();
    waitForStage(statusDir(), "display-lost");
    support::writeText(gate(), "");
    EXPECT_EQ(endOf(first), row.exitStatus);
    ASSERT_EQ(dictations("status"), std::vector<std::string>{"completed"});
    EXPECT_EQ(deliveryReason(dictations("id").front()), "not-copied");
    EXPECT_EQ(stageCount(statusDir(), "agent-restart"), 1);
    // Under the manager no successor is left for the manager to kill; the
    // manager starts the unit again.
    const bool successorLeft = ::waitid(P_ALL, 0, nullptr, WEXITED | WNOHANG | WNOWAIT) == 0;
    EXPECT_EQ(successorLeft, !row.service);
    if (row.service) startAgent(environment);

    waitForStage(statusDir(), "contract-server-listening", 2);
    waitForStage(statusDir(), "display-unavailable");
    const pid_t next = agentBehind(socket());
    ASSERT_GT(next, 0);
    EXPECT_NE(next, first);
    agents.push_back(next);

    x.restart();
    waitForStage(statusDir(), "display-connected");
    waitForStage(statusDir(), "hotkey-listening", 2);
    dictateWithTheHotKey(x.name());
    EXPECT_EQ(deliveryReason(dictations("id").back()), "no-target");  // on the clipboard again
    EXPECT_EQ(stageCount(statusDir(), "display-unavailable"), 1);
    keyboard.reset();
    ::kill(next, SIGTERM);
    EXPECT_EQ(endOf(next), 128 + SIGTERM);
  }
}

// An agent started before its display (a unit started ahead of the session)
// says so once, keeps looking, and has its hot key once the server is up,
// whether DISPLAY names it or the user service manager's environment does.
TEST_F(AgentDisplayX11, AnAgentStartedBeforeItsDisplayGetsTheHotKeyOnceTheServerStarts) {
  const fs::path managerEnvironment = managerFile();
  const struct {
    const char* name;
    bool fromManager;
  } rows[] = {
      {"DISPLAY names the server", false},
      {"the user manager's environment names it", true},
  };
  support::writeText(gate(), "");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    replaceWhole(managerEnvironment, "HOME=/nowhere\n");
    fs::remove(statusDir() / "events.jsonl");
    std::optional<support::PrivateXServer> x(std::in_place);
    const std::string name = x->name();
    x->stop();  // its number is free and nothing listens there now
    const pid_t agent =
        startAgent(withManager({{"DISPLAY", row.fromManager ? std::nullopt : std::optional(name)}}));
    waitForStage(statusDir(), "display-unavailable");
    EXPECT_EQ(stageCount(statusDir(), "hotkey-listening"), 0);

    // The session starts: its server, then (for the manager) its DISPLAY.
    x->restart();
    if (row.fromManager) replaceWhole(managerEnvironment, "DISPLAY=" + name + "\nHOME=/nowhere\n");
    waitForStage(statusDir(), "display-connected");
    waitForStage(statusDir(), "hotkey-listening");
    EXPECT_EQ(stageCount(statusDir(), "display-unavailable"), 1);
    dictateWithTheHotKey(name);
    keyboard.reset();
    ::kill(agent, SIGTERM);
    EXPECT_EQ(endOf(agent), 128 + SIGTERM);
  }
}

// A session that keeps its cookie outside the home (GDM's
// /run/user/<uid>/gdm/Xauthority, SDDM's xauth_* file) lets in only those
// who have XAUTHORITY. The agent takes it from where it takes DISPLAY (its
// own first, then the user manager's), says again what keeps the display
// out of reach once the display has a name, and lets the X library's own
// refusal reach its log once, not on every look.
TEST_F(AgentDisplayX11, TheCookieFileComesFromTheManagerAsTheDisplayDoes) {
  const fs::path managerEnvironment = managerFile();
  const fs::path systemctlLog = tempHome.root() / "systemctl.log";
  const fs::path cookie = tempHome.root() / "session-run" / "xauth_Tq7Rk2";
  const std::string& refusal = kRefusal;
  const auto setManager = [&](const std::string& text) { replaceWhole(managerEnvironment, text); };
  fs::create_directories(cookie.parent_path());
  std::string secret;
  for (unsigned byte : {0x3a, 0x91, 0x07, 0xee, 0x52, 0xc4, 0x18, 0x6d, 0xb0, 0x2f, 0x79, 0xd3, 0x45, 0x8a, 0xf6, 0x11})
    secret += "0123456789abcdef"[byte >> 4], secret += "0123456789abcdef"[byte & 15];
  const auto addCookie = [&](const std::string& display) { support::addCookie(cookie.string(), display, secret); };
  if (!fs::exists("/usr/bin/xauth")) GTEST_SKIP() << "xauth is not installed";
  // The server loads every cookie of its file, whatever display it names.
  addCookie(":0");
  support::PrivateXServer x({"-auth", cookie.string()});
  addCookie(x.name());
  support::writeText(gate(), "");
  const auto unavailable = [&] {
    std::vector<std::string> out;
    std::istringstream log(support::readText(statusDir() / "events.jsonl"));
    for (std::string line; std::getline(log, line);) {
      const auto event = foundation::parseJSON(line);
      if (text(event, "stage") == "display-unavailable") out.push_back(text(event, "message"));
    }
    return out;
  };
  const auto managerAsks = [&] {
    std::error_code error;
    if (!fs::exists(systemctlLog, error)) return 0;
    const std::string calls = support::readText(systemctlLog);
    int count = 0;
    for (std::size_t at = calls.find("show-environment"); at != std::string::npos;
         at = calls.find("show-environment", at + 1))
      ++count;
    return count;
  };
  const auto manager = withManager({{"FAKE_SYSTEMCTL_LOG", systemctlLog.string()}, {"XAUTHORITY", std::nullopt}});

  const auto linesEndingWith = [&](const std::string& end) { return logLinesEndingWith(end); };
  const auto refusalsLogged = [&] { return linesEndingWith(" " + refusal); };

  {
    SCOPED_TRACE("the agent has DISPLAY, the manager the cookie file");
    // First a stale one: each look tries the default file and that one.
    const fs::path stale = tempHome.root() / "stale-xauth";
    ASSERT_EQ(support::runChild({"/usr/bin/xauth", "-q", "-f", stale.string(), "add", x.name(), ".",
                                 std::string(32, '0')})
                  .exitStatus,
              0);
    setManager("XAUTHORITY=" + stale.string() + "\nHOME=/nowhere\n");
    auto environment = manager;
    environment["DISPLAY"] = x.name();
    const pid_t agent = startAgent(environment);
    waitForStage(statusDir(), "display-unavailable");
    const int asks = managerAsks();
    support::waitUntil([&] { return managerAsks() >= asks + 2; });
    EXPECT_EQ(refusalsLogged(), 1) << agentLog();  // once for each cookie file
    EXPECT_EQ(linesEndingWith(" Invalid MIT-MAGIC-COOKIE-1 key"), 1) << agentLog();
    setManager("XAUTHORITY=" + cookie.string() + "\nHOME=/nowhere\n");
    waitForStage(statusDir(), "hotkey-listening");
    EXPECT_EQ(stageCount(statusDir(), "display-unavailable"), 1);
    ::kill(agent, SIGTERM);
    EXPECT_EQ(endOf(agent), 128 + SIGTERM);
  }

  SCOPED_TRACE("the manager has both, DISPLAY first");
  fs::remove(statusDir() / "events.jsonl");
  fs::remove(logFile());
  setManager("HOME=/nowhere\n");
  auto environment = manager;
  environment["DISPLAY"] = std::nullopt;
  const pid_t agent = startAgent(environment);
  waitForStage(statusDir(), "display-unavailable");
  EXPECT_EQ(unavailable().front().rfind("No X display to reach: DISPLAY is set neither here nor", 0), 0u)
      << unavailable().front();

  setManager("DISPLAY=" + x.name() + "\nHOME=/nowhere\n");
  waitForStage(statusDir(), "display-unavailable", 2);
  EXPECT_EQ(unavailable().back(), "The X display \"" + x.name() + "\" cannot be reached: " + refusal +
                                      " (cookies from " + tempHome.home().string() +
                                      "/.Xauthority). The hot key, the Escape key, pasting and the bar wait for "
                                      "it; the agent keeps looking.");
  // Two more answers of the manager: ten looks at least, each refused.
  const int asks = managerAsks();
  support::waitUntil([&] { return managerAsks() >= asks + 2; });
  EXPECT_EQ(stageCount(statusDir(), "display-unavailable"), 2);
  EXPECT_EQ(refusalsLogged(), 1) << agentLog();
  EXPECT_EQ(agentLog().find("\n\n"), std::string::npos) << agentLog();  // nor the blank lines after it

  // The session's cookie file reaches the manager: the agent is let in.
  setManager("DISPLAY=" + x.name() + "\nHOME=/nowhere\nXAUTHORITY=" + cookie.string() + "\n");
  waitForStage(statusDir(), "display-connected");
  waitForStage(statusDir(), "hotkey-listening");
  tempHome.setEnv("XAUTHORITY", cookie.string());  // the test's own keyboard needs it too
  dictateWithTheHotKey(x.name());
  keyboard.reset();
  EXPECT_EQ(unavailable().size(), 2u) << unavailable().back();
  ::kill(agent, SIGTERM);
  EXPECT_EQ(endOf(agent), 128 + SIGTERM);
}

// An agent whose own DISPLAY and XAUTHORITY (from its unit, or handed on by
// the agent it succeeds) reached the last session's display takes the new
// session's from the user manager once they stop reaching any: after a new
// login the X server keeps its cookie in a file of another name (as SDDM
// names them), on the same display number or another. Nobody restarts the
// agent: it restarts itself once, as for any display it loses.
TEST_F(AgentDisplayX11, AnAgentWhoseOwnValuesOutliveTheirSessionTakesTheNextSessionsFromTheManager) {
  if (!fs::exists("/usr/bin/xauth")) GTEST_SKIP() << "xauth is not installed";
  const struct {
    const char* name;
    bool sameNumber;
  } rows[] = {
      {"the next server takes the same number", true},
      {"the next server takes another number", false},
  };
  support::writeText(gate(), "");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(statusDir() / "events.jsonl");
    const fs::path session = tempHome.root() / (row.sameNumber ? "same-number" : "other-number");
    const fs::path firstCookie = session / "xauth_Qm4Tz1";
    const fs::path nextCookie = session / "xauth_Hw8Ld5";
    const std::string firstSecret = "3a9107ee52c4186db02f79d3458af611", nextSecret = "c0ffee4215e7a93b5d8c61f0724e9ab3";
    ASSERT_NO_FATAL_FAILURE(support::addCookie(firstCookie.string(), ":0", firstSecret));
    std::optional<support::PrivateXServer> first(std::in_place, std::vector<std::string>{"-auth", firstCookie.string()});
    const std::string firstName = first->name();
    ASSERT_NO_FATAL_FAILURE(support::addCookie(firstCookie.string(), firstName, firstSecret));
    // Login 1: the session imports its values into the manager, and the
    // unit's agent starts with them.
    replaceWhole(managerFile(), "DISPLAY=" + firstName + "\nXAUTHORITY=" + firstCookie.string() + "\n");
    const pid_t agent = startAgent(withManager({{"DISPLAY", firstName}, {"XAUTHORITY", firstCookie.string()}}));
    waitForStage(statusDir(), "hotkey-listening");
    tempHome.setEnv("XAUTHORITY", firstCookie.string());
    dictateWithTheHotKey(firstName);
    keyboard.reset();

    // Logout: the server and its cookie file go; the agent restarts and
    // looks with the values it had.
    first->stop();
    fs::remove(firstCookie);
    waitForStage(statusDir(), "display-lost");
    EXPECT_EQ(endOf(agent), 0);
    waitForStage(statusDir(), "contract-server-listening", 2);
    waitForStage(statusDir(), "display-unavailable");
    const pid_t next = agentBehind(socket());
    ASSERT_GT(next, 0);
    agents.push_back(next);

    // Login 2.
    ASSERT_NO_FATAL_FAILURE(support::addCookie(nextCookie.string(), ":0", nextSecret));
    std::optional<support::PrivateXServer> other;
    if (row.sameNumber)
      first->restart({"-auth", nextCookie.string()});
    else
      other.emplace(std::vector<std::string>{"-auth", nextCookie.string()});
    const std::string nextName = row.sameNumber ? firstName : other->name();
    ASSERT_NO_FATAL_FAILURE(support::addCookie(nextCookie.string(), nextName, nextSecret));
    replaceWhole(managerFile(), "DISPLAY=" + nextName + "\nXAUTHORITY=" + nextCookie.string() + "\n");
    ASSERT_NO_FATAL_FAILURE(waitForStage(statusDir(), "display-connected"));
    waitForStage(statusDir(), "hotkey-listening", 2);
    tempHome.setEnv("XAUTHORITY", nextCookie.string());
    dictateWithTheHotKey(nextName);
    keyboard.reset();
    EXPECT_EQ(agentBehind(socket()), next);
    ::kill(next, SIGTERM);
    EXPECT_EQ(endOf(next), 128 + SIGTERM);
  }
}

// DISPLAY names a server that takes the connection and never answers (a
// stopped server, or a tunnel whose far end hangs): the agent's socket is
// answered all the same, the display is reported unavailable with the
// reason, and a dictation, whose copy would open the display too, is stored.
TEST_F(AgentDisplayX11, ADisplayThatNeverAnswersLeavesTheAgentServing) {
  const support::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  support::writeText(gate(), "");
  replaceWhole(managerFile(), "HOME=/nowhere\n");
  const pid_t agent = startAgent(withManager({{"DISPLAY", silent.name()}}));
  ASSERT_NO_FATAL_FAILURE(waitForStage(statusDir(), "display-unavailable"));
  const auto events = statusEvents(statusDir());
  const auto unavailable = std::find_if(events.begin(), events.end(), [](const foundation::JSONValue& event) {
    return eventText(event, "stage") == "display-unavailable";
  });
  ASSERT_NE(unavailable, events.end());
  EXPECT_EQ(eventText(*unavailable, "message"),
            "The X display \"" + silent.name() +
                "\" cannot be reached: the display did not answer. The hot key, the Escape key, pasting and the bar "
                "wait for it; the agent keeps looking.");
  result("getStatus");  // answered: result() fails the test otherwise
  dictateOnTheSocket();
  const foundation::JSONValue status = result("getStatus");
  ASSERT_TRUE(status.member("outcome")) << foundation::writeJSON(status);
  EXPECT_EQ(text(*status.member("outcome"), "title"), "Couldn't copy · text kept");
  ::kill(agent, SIGTERM);
  EXPECT_EQ(endOf(agent), 128 + SIGTERM);
}

// A session whose cookie the agent cannot find (DISPLAY in its own
// environment, XAUTHORITY nowhere): the X library's refusal reaches the log
// once, whichever part of the agent opens the display, every look and each
// dictation's copy included.
TEST_F(AgentDisplayX11, TheXLibrarysRefusalReachesTheLogOnceHoweverOftenTheDisplayIsOpened) {
  if (!fs::exists("/usr/bin/xauth")) GTEST_SKIP() << "xauth is not installed";
  const fs::path cookie = tempHome.root() / "session-run" / "xauth_Vp3Ks8";
  ASSERT_NO_FATAL_FAILURE(support::addCookie(cookie.string(), ":0", "5e1f0a9c33d84b7762ea0c19fd4b8e21"));
  support::PrivateXServer x({"-auth", cookie.string()});
  support::writeText(gate(), "");
  replaceWhole(managerFile(), "HOME=/nowhere\n");
  const pid_t agent = startAgent(withManager({{"DISPLAY", x.name()}, {"XAUTHORITY", std::nullopt}}));
  waitForStage(statusDir(), "display-unavailable");
  for (int dictation = 0; dictation < 5; ++dictation) {
    SCOPED_TRACE("dictation " + std::to_string(dictation + 1));
    ASSERT_NO_FATAL_FAILURE(dictateOnTheSocket());
  }
  EXPECT_EQ(logLinesEndingWith(kRefusal), 1) << agentLog();
  EXPECT_EQ(agentLog().find("\n\n"), std::string::npos) << agentLog();
  ::kill(agent, SIGTERM);
  EXPECT_EQ(endOf(agent), 128 + SIGTERM);
}

}  // namespace
}  // namespace stenor::testing
