// The agent's self-restart as the written service unit runs it: the test
// reads the unit that `login-item register` wrote, starts its ExecStart with
// its Environment= as the user's service manager does, restarts it the way
// its Restart= rule says, and fires the restart path once in the agent (the
// restart probe does what the bar's Restart action does). Outside the
// manager the agent starts its successor itself.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include "stenor/service/agent_process_test_support.h"
#include "stenor/shell/lifecycle_test_support.h"

namespace stenor::testing {
namespace {

constexpr const char* kRequest = "{\"id\":\"r1\",\"method\":\"ping\",\"version\":1}\n";

// What the user's service manager reads of a unit.
struct ServiceUnit {
  std::vector<std::string> execStart;
  std::map<std::string, std::string> environment;
  std::string restart;
};

// One quoted word of a unit line as systemd reads it: backslash escapes
// inside quotes, "%%" for "%", and in ExecStart "$$" for "$".
std::string unquoteWord(const std::string& text, size_t& at, bool dollars) {
  std::string word;
  EXPECT_EQ(text[at], '"') << text;
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    char c = text[at];
    if (c == '\\') c = text[++at];
    else if ((c == '%' || (dollars && c == '$')) && at + 1 < text.size() && text[at + 1] == c) ++at;
    word.push_back(c);
  }
  ++at;
  return word;
}

ServiceUnit readUnit(const std::string& text) {
  ServiceUnit unit;
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = text.substr(begin, end - begin);
    if (line.starts_with("ExecStart=")) {
      for (size_t at = 10; at < line.size(); ++at)
        if (line[at] == '"') unit.execStart.push_back(unquoteWord(line, at, true));
    } else if (line.starts_with("Environment=")) {
      size_t at = 12;
      const std::string assignment = unquoteWord(line, at, false);
      unit.environment[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
    } else if (line.starts_with("Restart=")) {
      unit.restart = line.substr(8);
    }
  }
  return unit;
}

// Starts `argv` with the test's environment plus `extra`, its output to
// /dev/null: a successor would inherit pipes and keep them open.
pid_t spawnQuiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra) {
  return spawnDetached(argv, environmentWith({extra.begin(), extra.end()}));
}

int exitStatusOf(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class AgentRestart : public LifecycleTest {
 protected:
  AgentRestart() {
    tempHome.setEnv("VANTLE_STENOR_DISABLE_UI", "1");
    tempHome.setEnv("VANTLE_RESTART_PROBE_ONCE", marker().string());
    // The installed copy has no resources folder beside it.
    tempHome.setEnv("VANTLE_LOCAL_STORE_SCHEMA", (support::buildDirectory() / "share" / "vantle" / "schema.sql").string());
    // A successor the agent starts outlives it; as the subreaper the test
    // inherits it and can tell whether there was one.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~AgentRestart() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  fs::path marker() const { return root() / "restart-once"; }
  fs::path socket() const { return dataHome() / "Vantle" / "Stenor" / "run" / "agent.sock"; }
  fs::path statusDir() const { return dataHome() / "Vantle" / "Stenor" / "status"; }

  // The unit that `login-item register` writes for an installed agent that
  // is the restart probe.
  ServiceUnit writtenUnit() {
    const fs::path agent = installApp();
    fs::remove(agent);
    fs::copy_file(support::binaryDirectory() / "stenor_restart_probe", agent);
    const auto run = stenor({"login-item", "register"}, agent);
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
    return readUnit(support::readText(configHome() / "systemd" / "user" / "io.quorb.vantle.stenor.service"));
  }

  // The children of the test that were not among `before`: what an agent
  // started since then and left to the test.
  static std::set<pid_t> childrenSince(const std::set<pid_t>& before) {
    std::set<pid_t> added;
    for (const pid_t pid : childrenOf(::getpid()))
      if (!before.contains(pid)) added.insert(pid);
    return added;
  }
};

TEST_F(AgentRestart, UnderTheServiceManagerTheAgentExitsAndItsUnitBringsItBack) {
  const ServiceUnit unit = writtenUnit();
  ASSERT_FALSE(unit.execStart.empty());
  EXPECT_EQ(unit.environment.at("XPC_SERVICE_NAME"), "io.quorb.vantle.stenor");
  ASSERT_EQ(unit.restart, "always");

  // A process an earlier test in this program left running, as a server
  // stand-in does by design: no successor of the agent.
  support::Child earlier({"/bin/sleep", "600"});
  support::writeText(marker(), "");
  const std::set<pid_t> before = childrenOf(::getpid());
  const pid_t first = spawnQuiet(unit.execStart, unit.environment);
  EXPECT_EQ(exitStatusOf(first), 75);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(childrenSince(before).empty()) << "the agent started a successor the manager would kill";
  EXPECT_EQ(stageCount(statusDir(), "contract-server-listening"), 1);

  // Restart=always: the manager starts the unit again.
  support::Child again(unit.execStart, unit.environment);
  waitForStage(statusDir(), "contract-server-listening", 2);
  EXPECT_EQ(agentBehind(socket()), again.pid());
  EXPECT_NE(exchange(socket(), kRequest).find("\"id\":\"r1\""), std::string::npos);
}

// An agent started by hand holds the socket when the login agent starts:
// the login agent waits instead of ending (which its unit would restart
// until the manager gives up) and answers once the other one ends; the
// login item names the other agent meanwhile. A second agent started by
// hand still ends at once.
TEST_F(AgentRestart, UnderTheServiceManagerTheAgentTakesOverFromOneStartedByHand) {
  const ServiceUnit unit = writtenUnit();
  const fs::path agent = unit.execStart.front();
  const auto loginItem = [&](const char* action) {
    const auto run = stenor({"login-item", action}, agent);
    EXPECT_EQ(run.exitStatus, 0) << run.standardOutput << run.standardError;
    return foundation::parseJSON(run.standardOutput);
  };
  const pid_t byHand = spawnQuiet(unit.execStart, {});
  waitForStage(statusDir(), "contract-server-listening");
  ASSERT_EQ(agentBehind(socket()), byHand);
  const auto second = support::runChild(unit.execStart);
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.standardError, "stenor: already running for " + socket().string() + "\n");

  const fs::path log = root() / "login-agent.log";
  const foundation::UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  const pid_t login = spawnDetached(unit.execStart, environmentWith({unit.environment.begin(), unit.environment.end()}),
                                    logFd.get());
  const std::string waiting = "Another agent (pid " + std::to_string(byHand) + ") serves " + socket().string() +
                              "; this one takes over when it ends.";
  support::waitUntil([&] { return support::readText(log).find(waiting) != std::string::npos; });
  EXPECT_EQ(agentBehind(socket()), byHand);

  for (const char* action : {"status", "register"}) {
    SCOPED_TRACE(action);
    const foundation::JSONValue report = loginItem(action);
    EXPECT_EQ(*report.member("message")->asString(), "Vantle starts at login.");
    const foundation::JSONValue* running = report.member("runningAgent");
    ASSERT_NE(running, nullptr) << foundation::writeJSON(report);
    EXPECT_EQ(*running->member("pid")->asInt(), byHand);
    EXPECT_EQ(*running->member("message")->asString(),
              "An agent started by hand (pid " + std::to_string(byHand) + ") serves " + socket().string() +
                  "; the login agent takes over when it ends.");
  }

  ::kill(byHand, SIGTERM);
  EXPECT_EQ(exitStatusOf(byHand), 128 + SIGTERM);
  waitForStage(statusDir(), "contract-server-listening", 2);
  EXPECT_EQ(agentBehind(socket()), login);
  EXPECT_NE(exchange(socket(), kRequest).find("\"id\":\"r1\""), std::string::npos);
  // The login agent itself is no agent beside it.
  EXPECT_EQ(loginItem("status").member("runningAgent"), nullptr);

  // Stopped while it waits, an agent ends as the signal asks.
  const pid_t waiter = spawnDetached(unit.execStart, environmentWith({unit.environment.begin(), unit.environment.end()}),
                                     logFd.get());
  support::waitUntil([&] {
    return support::readText(log).find("Another agent (pid " + std::to_string(login) + ")") != std::string::npos;
  });
  ::kill(waiter, SIGTERM);
  EXPECT_EQ(exitStatusOf(waiter), 128 + SIGTERM);
  EXPECT_EQ(agentBehind(socket()), login);
  ::kill(login, SIGTERM);
  EXPECT_EQ(exitStatusOf(login), 128 + SIGTERM);
}

TEST_F(AgentRestart, OutsideTheServiceManagerTheAgentHandsOverToItsSuccessor) {
  ServiceUnit unit = writtenUnit();
  unit.environment.erase("XPC_SERVICE_NAME");  // as a session's autostart entry runs it

  support::writeText(marker(), "");
  const pid_t first = spawnQuiet(unit.execStart, unit.environment);
  EXPECT_EQ(exitStatusOf(first), 0);
  waitForStage(statusDir(), "contract-server-listening", 2);
  const pid_t successor = agentBehind(socket());
  ASSERT_GT(successor, 0);
  EXPECT_NE(successor, first);
  EXPECT_NE(exchange(socket(), kRequest).find("\"id\":\"r1\""), std::string::npos);
  ::kill(successor, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(successor, &status, 0), successor);  // adopted: it was the agent's own child
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace stenor::testing
