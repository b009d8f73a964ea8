// The contract under load. Starts the built `stenor serve` (no user
// interface) in a temporary home, then has 1, 8 and 200 clients at once each
// send requests one after the other, every request on a connection of its
// own as the desktop application does: connect, one line out, read to the
// close. Reports requests per second, p50 and p99 of each request's time from
// connect to close, errors (a refused connect, a short or wrong answer), and
// the agent's open descriptors before and after. The peer is a bare server
// in this process that accepts, reads one line and writes a fixed answer on
// the same kind of socket. Bounded: a fixed number of requests per row.
//
//   build/bin/bench_contract_load [requests per row, default 4000]

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The environment startAgent copies for the agent it spawns; POSIX leaves this declaration to the
// program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One line of the printed table. load() fills it by position in a braced initialiser, so a field
// added or moved here has to be matched there. The requests field holds the number really sent,
// which can be lower than the number asked for.
struct Row {
  std::string server;
  std::string method;
  int clients = 0;
  int requests = 0;
  double seconds = 0;
  double p50Ms = 0, p99Ms = 0;
  int errors = 0;
};

// Returns a connected descriptor that the caller must close, or -1. The address is zeroed first
// and the copy stops one byte short of sun_path, so the path stays null-terminated.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on its own connection; false when anything went wrong.
bool exchange(const std::string& path, const std::string& line, const std::string& expect) {
  const int fd = connectTo(path);
  if (fd < 0) return false;
  // A short send counts as a failure. MSG_NOSIGNAL turns a peer that has already closed into an
  // error return instead of a SIGPIPE.
  bool ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  std::string answer;
  char buffer[4096];
  // The close of the connection marks the end of the answer. After a failed send the loop is
  // skipped, since ok is tested before read. A read error ends it just as end of file does, and
  // the check below then judges what arrived.
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  // The trailing newline shows that the answer came whole; the expected text shows that it was the
  // right one.
  return ok && !answer.empty() && answer.back() == '\n' && answer.find(expect) != std::string::npos;
}

// Runs the clients as threads that start sending as soon as they are created, then merges their
// latencies. A failed request is timed and sorted with the rest, besides being counted as an
// error.
Row load(const std::string& server, const std::string& path, const std::string& method, int clients, int requests,
         const std::string& expect) {
  const std::string line = "{\"id\":\"b\",\"method\":\"" + method + "\",\"version\":1}\n";
  // One vector for each client, all created before the first thread starts: the threads append
  // without a lock because none touches another's vector and the outer one never grows.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> errors = 0;
  // Integer division: 4001 requests over 8 clients give 500 each, so 4000 are sent. At least one
  // each keeps the merged list from being empty.
  const int each = std::max(1, requests / clients);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<size_t>(c)];
      mine.reserve(static_cast<size_t>(each));
      for (int i = 0; i < each; ++i) {
        const auto begin = Clock::now();
        if (!exchange(path, line, expect)) ++errors;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  // The value at rank q of the sorted times: with 4000 of them, p50 is all[2000] and p99 is
  // all[3960]. The min keeps the index inside the list for q up to 1.
  const auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]; };
  return {server, method, clients, static_cast<int>(all.size()), seconds, at(0.50), at(0.99), errors.load()};
}

// The peer: accept, read up to the newline, write a fixed line, close.
class BareServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns. With a backlog of 8, further blocking connects wait on Linux until the thread
  // accepts.
  explicit BareServer(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    // Set before the shutdown that wakes the blocked accept4: the loop then finds the flag on its
    // next turn and ends. In the other order it could go round again.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the listener is closed, so the thread can't use a descriptor number that has
    // been given to something else. The socket file is removed last, which lets the next
    // BareServer bind the same path.
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  // Takes one connection at a time, so with many clients the measured latency includes the wait in
  // the queue.
  void serve() {
    const std::string answer = "{\"error\":\"unsupported method: ping\",\"id\":\"b\",\"ok\":false,\"version\":1}\n";
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char c;
      // Stops at the newline, at end of file or on an error; main's probe-style connect and close
      // would end it too.
      while (::read(fd, &c, 1) == 1 && c != '\n') {
      }
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// Counts the entries of the process's fd directory in /proc; a directory that can't be opened
// gives 0.
int openDescriptors(pid_t pid) {
  int count = 0;
  std::error_code error;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    ++count;
  return count;
}

// Spawns the stenor binary that lies beside this benchmark's own executable and returns its pid,
// or -1 when the spawn fails. The caller has to end and reap it.
pid_t startAgent(const fs::path& root, const std::string& socket) {
  const fs::path agent = fs::read_symlink("/proc/self/exe").parent_path() / "stenor";
  for (const char* sub : {"home", "data", "state", "cache", "config"}) fs::create_directories(root / sub);
  // Made apart from the others because it is then narrowed to mode 0700, which the XDG base
  // directory specification asks of a runtime directory.
  fs::create_directories(root / "runtime");
  ::chmod((root / "runtime").c_str(), 0700);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
  for (const auto& [name, sub] : std::vector<std::pair<std::string, std::string>>{
           {"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},
           {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "runtime"}})
    variables.push_back(name + "=" + (root / sub).string());
  variables.push_back("VANTLE_STENOR_DISABLE_UI=1");
  std::vector<std::string> words{agent.string(), "serve", "--socket", socket, "--standard-paths"};
  // These hold pointers into the strings above, so words and variables must not change from here
  // until the spawn. Both arrays end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  for (auto& variable : variables) envp.push_back(variable.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error go to /dev/null, which keeps the agent's output out of the
  // printed table.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 200, so that the 200-client rows have a request for each client. Text that isn't a
  // number reads as 0 and becomes 200.
  const int requests = argc > 1 ? std::max(200, std::atoi(argv[1])) : 4000;
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "vantle-load-XXXXXX").string();
  // mkdtemp replaces the X's in place, so root may be taken from pattern only after this call.
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const std::string socket = (root / "agent.sock").string();
  const pid_t agent = startAgent(root, socket);
  if (agent <= 0) return 1;
  // Waits for the agent to listen, trying up to 2000 times with 5 ms between tries, about 10 s of
  // sleeping.
  for (int tries = 0; tries < 2000; ++tries) {
    const int fd = connectTo(socket);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int before = openDescriptors(agent);

  std::vector<Row> rows;
  const std::string peerSocket = (root / "bare.sock").string();
  for (int clients : {1, 8, 200}) {
    // An error answer is the expected one here: it exercises the connection and the parsing with
    // hardly any work behind them, and the bare server sends the same text.
    rows.push_back(load("stenor serve", socket, "ping", clients, requests, "unsupported method: ping"));
    rows.push_back(load("stenor serve", socket, "getTrayPreset", clients, requests, "\"ok\":true"));
    // Lives for one turn of the loop; its destructor frees the socket path for the next turn.
    BareServer peer(peerSocket);
    rows.push_back(load("bare server", peerSocket, "ping", clients, requests, "unsupported method: ping"));
  }
  // By default six rows of 4000 requests, 24000 connections, lie between the two counts, so even a
  // rare descriptor left open would show.
  const int after = openDescriptors(agent);

  std::printf("| server | method | clients | requests | requests/s | p50 ms | p99 ms | errors |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Row& row : rows)
    std::printf("| %s | %s | %d | %d | %.0f | %.3f | %.3f | %d |\n", row.server.c_str(), row.method.c_str(),
                row.clients, row.requests, row.requests / row.seconds, row.p50Ms, row.p99Ms, row.errors);
  std::printf("\nagent's open descriptors: %d before, %d after\n", before, after);

  ::kill(agent, SIGTERM);
  // The agent is reaped before its directory is removed, so it is no longer writing there.
  int status = 0;
  ::waitpid(agent, &status, 0);
  std::error_code error;
  fs::remove_all(root, error);
  return 0;
}
