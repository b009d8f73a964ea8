#include "stenor/foundation/agent_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "foundation/file_io.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "update/bundle_information.h"

namespace stenor {
namespace {

using foundation::UniqueFd;

// "stenor.2.log" for "stenor.log" and 2.
fs::path numberedCopy(const fs::path& file, int n) {
  return file.parent_path() / (file.stem().string() + "." + std::to_string(n) + file.extension().string());
}

// A whole-file lock of the open file description: it belongs to the
// descriptor, not the process, so two logs in one process exclude each
// other as two agents do, and closing another descriptor of the file keeps
// it. Never waits; false when another holder's lock conflicts.
bool setLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool isFile(int fd, const struct stat& file) {
  struct stat open;
  return ::fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino;
}

// Whether standard error still writes into the file at `path`.
bool streamsWriteTo(const fs::path& path) {
  struct stat file;
  return ::stat(path.c_str(), &file) == 0 && isFile(STDERR_FILENO, file);
}

// Writes all of `bytes` to `fd`, or stops at the first failure (for a
// terminal opened non-blocking: at the first write it does not take).
void writeSome(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// A folder of ours that exists, is no link and is owned by us: mode 0700.
// Best effort, as the log itself is.
void makeOwnFolderPrivate(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) != foundation::kPrivateFolderMode) (void)::chmod(folder.c_str(), foundation::kPrivateFolderMode);
}

// The folder VANTLE_STENOR_LOG_DIR names, when it names one.
std::optional<fs::path> namedLogDirectory(const std::map<std::string, std::string>& environment) {
  if (auto it = environment.find("VANTLE_STENOR_LOG_DIR"); it != environment.end() && !it->second.empty())
    return fs::path(it->second);
  return std::nullopt;
}

}  // namespace

// The copy's own state, shared with its thread so that it outlives the
// log object at exit: the thread serves until the process ends.
struct AgentLog::TerminalCopy {
  UniqueFd terminal;  // the terminal opened anew, non-blocking
  UniqueFd pipe;      // the read end; the streams write into the other
  std::mutex mu;
  UniqueFd log GUARDED_BY(mu);  // the log file written to now
  std::mutex reading;           // one reader at a time: the thread, or the exit's drain

  void setLog(UniqueFd file) {
    std::lock_guard guard(mu);
    log = std::move(file);
  }

  // Moves what the pipe holds now into the log and the terminal; false
  // when it holds nothing (or has ended).
  bool copyAvailable() {
    char buffer[16384];
    pollfd ready{pipe.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN)) return false;
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    {
      std::lock_guard guard(mu);
      if (log) writeSome(log.get(), buffer, static_cast<size_t>(n));
    }
    writeSome(terminal.get(), buffer, static_cast<size_t>(n));
    return true;
  }

  void drain() {
    std::lock_guard guard(reading);
    while (copyAvailable()) {
    }
  }

  static void serve(const std::shared_ptr<TerminalCopy>& copy) {
    for (;;) {
      pollfd ready{copy->pipe.get(), POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      if (ready.revents & (POLLERR | POLLNVAL)) return;
      if (ready.revents & POLLIN) {
        copy->drain();
      } else if (ready.revents & POLLHUP) {
        return;
      }
    }
  }
};

// The copy that a normal exit drains.
std::shared_ptr<AgentLog::TerminalCopy>& exitCopy() {
  static auto* copy = new std::shared_ptr<AgentLog::TerminalCopy>();  // never destroyed: used at exit
  return *copy;
}

AgentLog& AgentLog::shared() {
  static AgentLog log(dispatch::systemClock());
  return log;
}

AgentLog::AgentLog(dispatch::Clock& clock) : clock_(clock) {}

AgentLog::~AgentLog() { timer_.reset(); }

std::optional<fs::path> AgentLog::log() const {
  std::lock_guard guard(mu_);
  return log_;
}

void AgentLog::install(const fs::path& directory) {
  try {
    foundation::createDirectories(directory, foundation::kPrivateFolderMode);
  } catch (const std::exception&) {
    // Ignored: reopen() then keeps the streams where they are.
  }
  const fs::path file = directory / "stenor.log";
  {
    std::lock_guard guard(mu_);
    log_ = file;
  }
  rotateUnlessShared(file);
  if (!copy_) startTerminalCopy();
  reopen();
  if (copy_ && !exitCopy()) {
    exitCopy() = copy_;
    std::thread([copy = copy_] { TerminalCopy::serve(copy); }).detach();
    std::atexit([] {
      std::fflush(stdout);
      std::fflush(stderr);
      exitCopy()->drain();
    });
  }
  if (!timer_) timer_ = std::make_unique<dispatch::Timer>(clock_, kCheckInterval, [this] { checkRotation(); });
  const std::string line = agentLogStartLine(clock_.wallNow(), static_cast<long>(::getpid()));
  std::fputs(line.c_str(), stderr);
}

void AgentLog::reopen() {
  const auto file = log();
  if (!file) return;
  // Opened first: a log that cannot be opened leaves both streams as they
  // were, where a failed freopen would have closed them.
  UniqueFd held(::open(file->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, foundation::kPrivateFileMode));
  if (!held) return;
  // The log holds what was dictated: the user's alone, a log of an older
  // version's 0644 included. Best effort: a log it cannot tighten still logs.
  (void)::fchmod(held.get(), foundation::kPrivateFileMode);
  // freopen keeps descriptors 1 and 2 and resets the streams, so the
  // buffering set right after it takes effect. Streams that feed the
  // terminal copy stay on its pipe; the copy writes into `held`.
  if (!stdoutCopied_ && std::freopen(file->c_str(), "a", stdout)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (!copy_ && std::freopen(file->c_str(), "a", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Refused only while another agent rotates this very file; the next
  // check then finds the streams on the moved copy and reopens.
  (void)setLock(held.get(), F_RDLCK);
  if (copy_) copy_->setLog(UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0)));
  std::lock_guard guard(mu_);
  held_ = std::move(held);
}

void AgentLog::checkRotation() {
  const auto file = log();
  if (!file) return;
  // Buffered output belongs to the file being set aside.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!writesTo(*file)) {
    reopen();
    return;
  }
  if (rotateUnlessShared(*file)) reopen();
}

bool AgentLog::writesTo(const fs::path& path) {
  if (!copy_) return streamsWriteTo(path);
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return false;
  std::lock_guard guard(mu_);
  return held_ && isFile(held_.get(), file);
}

void AgentLog::startTerminalCopy() {
  if (::isatty(STDERR_FILENO) != 1) return;
  // A description of its own, so that not waiting for the terminal leaves
  // the shell's own descriptor as it was.
  const char* name = ::ttyname(STDERR_FILENO);
  if (!name) return;
  auto copy = std::make_shared<TerminalCopy>();
  copy->terminal = UniqueFd(::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  int ends[2];
  if (!copy->terminal || ::pipe2(ends, O_CLOEXEC) != 0) return;
  copy->pipe = UniqueFd(ends[0]);
  const UniqueFd input(ends[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(input.get(), STDERR_FILENO) < 0) return;
  if (::isatty(STDOUT_FILENO) == 1 && ::dup2(input.get(), STDOUT_FILENO) >= 0) {
    stdoutCopied_ = true;
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  copy_ = std::move(copy);
}

bool AgentLog::rotateUnlessShared(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kRotationBytes) return false;
  std::lock_guard guard(mu_);
  const bool ours = held_ && isFile(held_.get(), st);
  UniqueFd probe(ours ? -1 : ::open(file.c_str(), O_RDWR | O_CLOEXEC));
  const int fd = ours ? held_.get() : probe.get();
  // Our own read lock turns into a write lock only when no other agent
  // holds the file; a refused request leaves the read lock as it was.
  if (fd < 0 || !setLock(fd, F_WRLCK)) return false;
  const bool rotated = rotateLogIfNeeded(file, kRotationBytes, kKeptCopies);
  if (ours) (void)setLock(fd, F_RDLCK);  // shared again until reopen() moves to the new file
  return rotated;
}

bool rotateLogIfNeeded(const fs::path& file, std::uint64_t maxBytes, int keep) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) < maxBytes) return false;
  // What it moves becomes the user's alone, as the logs it writes are: a
  // log an older version left readable to all stays so no longer.
  const auto move = [](const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0)
      (void)::fchmodat(AT_FDCWD, to.c_str(), foundation::kPrivateFileMode, AT_SYMLINK_NOFOLLOW);
  };
  ::unlink(numberedCopy(file, keep).c_str());
  for (int n = keep - 1; n >= 1; --n) {
    const fs::path from = numberedCopy(file, n);
    if (::access(from.c_str(), F_OK) == 0) move(from, numberedCopy(file, n + 1));
  }
  move(file, numberedCopy(file, 1));
  return true;
}

std::string agentDisplayVersion() {
  const foundation::JSONObject info = update::mainBundleInformation().info;
  if (const auto found = info.find("VantleDisplayVersion"); found != info.end())
    if (const std::string* text = found->second.asString()) return *text;
  return "development";
}

std::string agentLogStartLine(foundation::SystemTime now, long pid) {
  return foundation::iso8601(now) + " stenor " + agentDisplayVersion() + " started (pid " + std::to_string(pid) +
         ")\n";
}

void writeAgentLogLine(std::string_view text, foundation::SystemTime now) {
  // A message that ends in a line break of its own (a tool's last words)
  // would leave a blank line after it.
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  const std::string line = foundation::iso8601(now) + " " + std::string(text) + "\n";
  // One fwrite on the unbuffered stream is one write, so lines of several
  // threads never interleave; a log that cannot take it has nowhere to say so.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<fs::path> agentLogDirectory(const std::map<std::string, std::string>& environment,
                                          const std::optional<fs::path>& installedApp) {
  if (auto named = namedLogDirectory(environment)) return named;
  if (installedApp) return foundation::paths::logsDirectory() / "Vantle";
  return std::nullopt;
}

void installAgentLogIfBackground(const std::map<std::string, std::string>& environment,
                                 const std::function<std::optional<fs::path>()>& installedVantleApp) {
  const auto installedApp = installedVantleApp ? installedVantleApp() : std::nullopt;
  const auto directory = agentLogDirectory(environment, installedApp);
  if (!directory) return;
  // Our own log folder, unlike one the user named, is made owner-only also
  // when an older version left it 0755.
  if (!namedLogDirectory(environment)) makeOwnFolderPrivate(*directory);
  AgentLog::shared().install(*directory);
}

}  // namespace stenor
