#include "stenor/foundation/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/file_io.h"
#include "foundation/paths.h"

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

// A folder of ours that exists, is no link and is owned by us: mode 0700.
// Best effort, as the log itself is.
void makeOwnFolderPrivate(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) != foundation::kPrivateFolderMode) (void)::chmod(folder.c_str(), foundation::kPrivateFolderMode);
}

}  // namespace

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
  reopen();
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
  // buffering set right after it takes effect.
  if (std::freopen(file->c_str(), "a", stdout)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  if (std::freopen(file->c_str(), "a", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Refused only while another agent rotates this very file; the next
  // check then finds the streams on the moved copy and reopens.
  (void)setLock(held.get(), F_RDLCK);
  std::lock_guard guard(mu_);
  held_ = std::move(held);
}

void AgentLog::checkRotation() {
  const auto file = log();
  if (!file) return;
  // Buffered output belongs to the file being set aside.
  std::fflush(stdout);
  std::fflush(stderr);
  if (!streamsWriteTo(*file)) {
    reopen();
    return;
  }
  if (rotateUnlessShared(*file)) reopen();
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
  ::unlink(numberedCopy(file, keep).c_str());
  for (int n = keep - 1; n >= 1; --n) {
    const fs::path from = numberedCopy(file, n);
    if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), numberedCopy(file, n + 1).c_str());
  }
  ::rename(file.c_str(), numberedCopy(file, 1).c_str());
  return true;
}

std::string agentDisplayVersion() {
#ifdef VANTLE_DISPLAY_VERSION
  return VANTLE_DISPLAY_VERSION;
#else
  return "development";
#endif
}

std::string agentLogStartLine(foundation::SystemTime now, long pid) {
  return foundation::iso8601(now) + " stenor " + agentDisplayVersion() + " started (pid " + std::to_string(pid) +
         ")\n";
}

std::optional<fs::path> agentLogDirectory(const std::map<std::string, std::string>& environment,
                                          const std::optional<fs::path>& installedApp) {
  if (auto it = environment.find("VANTLE_STENOR_LOG_DIR"); it != environment.end() && !it->second.empty())
    return fs::path(it->second);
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
  if (!environment.contains("VANTLE_STENOR_LOG_DIR") || environment.at("VANTLE_STENOR_LOG_DIR").empty())
    makeOwnFolderPrivate(*directory);
  AgentLog::shared().install(*directory);
}

}  // namespace stenor
