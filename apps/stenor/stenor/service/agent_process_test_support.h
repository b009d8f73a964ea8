#pragma once
// Test helpers: the built `stenor serve` as a child of the test, and a
// client that talks to it over its socket the way the desktop application
// does (one JSON line out, one line back), written here rather than with
// the agent's own code so that a fault on either side shows.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/json.h"
#include "foundation/unique_fd.h"
#include "stenor/store/sqlite.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

extern "C" char** environ;

namespace stenor::testing {

namespace fs = std::filesystem;

inline fs::path builtAgent() { return support::binaryDirectory() / "stenor"; }

// The dictation shortcut Control+Option+Shift+F11 (virtual key 103) in
// toggle mode, as the agent below `dataHome` reads it: a press starts a
// dictation, the next stops it.
inline void writeToggleShortcut(const fs::path& dataHome) {
  support::writeText(dataHome / "Vantle" / "trigger-state.json",
                     R"({"version": 1, "settings": {"captureMode": "toggle", "hotkey": {"label": "⌃⌥⇧F11",
                         "keyCode": 103, "modifiers": ["ctrl", "option", "shift"]}}})");
}

// A temporary home for an agent started with XDG_DATA_HOME at its "data"
// folder: where that agent keeps its status channel, store and socket.
class AgentHomeTest : public support::TempHomeTest {
 protected:
  fs::path dataHome() const { return tempHome.root() / "data"; }
  fs::path statusDir() const { return dataHome() / "Vantle" / "Stenor" / "status"; }
  fs::path storeDB() const { return dataHome() / "Vantle" / "vantle.sqlite3"; }
  fs::path socket() const { return dataHome() / "Vantle" / "Stenor" / "run" / "agent.sock"; }

  // The first column of the first row `sql` gives; absent without a row.
  std::optional<std::string> storeText(const std::string& sql) {
    sqlite::Connection connection(storeDB());
    auto statement = connection.prepare(sql);
    if (!statement.step()) return std::nullopt;
    return statement.optionalText(0);
  }
};

// `stenor serve` with `arguments` (after "serve"), the test's environment
// plus `extra`.
class AgentProcess {
 public:
  explicit AgentProcess(const std::vector<std::string>& arguments, const support::Environment& extra = {}) {
    std::vector<std::string> argv{builtAgent().string(), "serve"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_.emplace(argv, extra);
  }

  pid_t pid() const { return child_->pid(); }

  // Sends `signal` and collects the run.
  support::ChildResult stop(int signal) {
    ::kill(pid(), signal);
    return child_->wait();
  }
  support::ChildResult wait() { return child_->wait(); }

  // Whether the agent has not ended yet (a zombie counts as ended).
  bool running() const {
    const std::string stat = support::readText("/proc/" + std::to_string(pid()) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

 private:
  std::optional<support::Child> child_;  // killed and reaped on destruction
};

// Every process whose parent is `parent`, ended ones not yet reaped
// included, read from /proc (one gone meanwhile reads as empty and is left
// out) ("pid (name) state ppid ...", the name may hold
// spaces and parentheses).
inline std::set<pid_t> childrenOf(pid_t parent) {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = support::readText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) found.insert(std::stoi(name));
  }
  return found;
}

// `root`'s children, theirs, and so on.
inline std::set<pid_t> descendantsOf(pid_t root) {
  std::set<pid_t> found;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (const pid_t child : childrenOf(parent))
      if (found.insert(child).second) next.push_back(child);
  }
  return found;
}

// How many events of `stage` the status log of `statusDir` holds.
inline int stageCount(const fs::path& statusDir, const std::string& stage) {
  std::error_code error;
  if (!fs::exists(statusDir / "events.jsonl", error)) return 0;
  const std::string log = support::readText(statusDir / "events.jsonl");
  const std::string needle = "\"stage\":\"" + stage + "\"";
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
  return count;
}

inline void waitForStage(const fs::path& statusDir, const std::string& stage, int count = 1) {
  support::waitUntil([&] { return stageCount(statusDir, stage) >= count; });
}

// The events of the status log of `statusDir`, oldest first.
inline std::vector<foundation::JSONValue> statusEvents(const fs::path& statusDir) {
  std::vector<foundation::JSONValue> events;
  std::error_code error;
  if (!fs::exists(statusDir / "events.jsonl", error)) return events;
  const std::string log = support::readText(statusDir / "events.jsonl");
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    events.push_back(foundation::parseJSON(log.substr(start, end - start)));
  return events;
}

inline std::string eventText(const foundation::JSONValue& event, const char* key) {
  const auto* value = event.member(key);
  return value && value->asString() ? *value->asString() : std::string();
}

// The stages written for `session`, in order.
inline std::vector<std::string> sessionStages(const fs::path& statusDir, const std::string& session) {
  std::vector<std::string> stages;
  for (const auto& event : statusEvents(statusDir))
    if (eventText(event, "sessionId") == session) stages.push_back(eventText(event, "stage"));
  return stages;
}

// The last event of `stage` for `session`; null when there is none.
inline foundation::JSONValue sessionEvent(const fs::path& statusDir, const std::string& session,
                                          const std::string& stage) {
  foundation::JSONValue found;
  for (const auto& event : statusEvents(statusDir))
    if (eventText(event, "sessionId") == session && eventText(event, "stage") == stage) found = event;
  return found;
}

// The stage current.json holds; "" when there is none.
inline std::string currentStage(const fs::path& statusDir) {
  std::error_code error;
  if (!fs::exists(statusDir / "current.json", error)) return {};
  return eventText(foundation::parseJSON(support::readText(statusDir / "current.json")), "stage");
}

// A connection to `socket`, or none when nobody listens there.
inline std::optional<foundation::UniqueFd> connectTo(const fs::path& socket) {
  foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  return fd;
}

inline void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    sent += static_cast<size_t>(n);
  }
}

// Everything the agent writes on `fd` until it closes the connection.
inline std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// One line (without its newline) from `fd`; what came before the end of
// the stream when no newline came.
inline std::string readLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The test's own environment with `changes` made to it (none removes a
// variable), as the NAME=value words a started program gets.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    merged[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  std::vector<std::string> words;
  for (const auto& [name, value] : merged) words.push_back(name + "=" + value);
  return words;
}

// Starts `argv` with exactly `environment` (NAME=value words), standard
// input from /dev/null and both output streams on `out`, or on /dev/null
// when `out` is -1; the caller waits for it. Unlike support::Child it
// leaves no pipe open, which a successor the program starts would inherit.
inline pid_t spawnDetached(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           int out = -1) {
  std::vector<std::string> words(argv), variables(environment);
  std::vector<char*> args, envp;
  for (auto& word : words) args.push_back(word.data());
  for (auto& variable : variables) envp.push_back(variable.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd : {1, 2}) {
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, fd);
    else posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The agent process answering on `socket` (its peer credentials), or 0
// when nobody listens there.
inline pid_t agentBehind(const fs::path& socket) {
  auto fd = connectTo(socket);
  if (!fd) return 0;
  ucred peer{};
  socklen_t size = sizeof peer;
  ::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &size);
  return peer.pid;
}

// Sends `bytes` on a new connection and returns all the agent wrote back.
inline std::string exchange(const fs::path& socket, const std::string& bytes) {
  auto fd = connectTo(socket);
  EXPECT_TRUE(fd) << "nobody listens at " << socket;
  if (!fd) return {};
  sendAll(fd->get(), bytes);
  return readToEnd(fd->get());
}

}  // namespace stenor::testing
