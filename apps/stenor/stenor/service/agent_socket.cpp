#include "stenor/service/agent_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "foundation/error.h"
#include "posix/process_info.h"
#include "posix/unix_socket.h"
#include "stenor/foundation/default_locations.h"
#include "stenor/foundation/spike_error.h"

namespace stenor {
namespace {

constexpr auto kLockRetryInterval = std::chrono::milliseconds(50);
// A login agent may wait for hours: a gentler pace, still prompt to a person.
constexpr auto kTakeOverRetryInterval = std::chrono::milliseconds(200);

// The folder part of a socket path, with "." and ".." resolved and no
// trailing separator, so that the standard folder is recognised however the
// path was written.
fs::path standardized(const fs::path& folder) {
  fs::path out = fs::absolute(folder).lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// While it lives, files the process creates are owner-only. bind() creates
// the socket file under the umask, and a socket outside the standard folder
// (which is 0700) must never be reachable by others, not even until the
// chmod that follows. The umask is the process's: a file another thread
// creates meanwhile is owner-only too, which is never less safe.
class OwnerOnlyUmask {
 public:
  OwnerOnlyUmask() : previous_(::umask(0177)) {}
  ~OwnerOnlyUmask() { ::umask(previous_); }
  OwnerOnlyUmask(const OwnerOnlyUmask&) = delete;
  OwnerOnlyUmask& operator=(const OwnerOnlyUmask&) = delete;

 private:
  mode_t previous_;
};

bool bindOwnerOnly(int fd, const sockaddr_un& address) {
  OwnerOnlyUmask ownerOnly;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Makes each missing folder of `folder` with mode 0700.
void createPrivateFolders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    throw foundation::PlatformError::fromErrno(errno, "could not create", partial.string());
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw foundation::PlatformError::fromErrno(ENOTDIR, "could not create", folder.string());
}

bool tryLock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

void prepareAgentSocketDirectory(const fs::path& socket) {
  if (socket.native().size() > kMaxAgentSocketPathBytes)
    throw SpikeError::socketFailed("Socket path is too long for a Unix socket: " + socket.string());
  const fs::path folder = standardized(socket.parent_path().empty() ? fs::path(".") : socket.parent_path());
  std::error_code error;
  if (!fs::exists(folder, error)) {
    createPrivateFolders(folder);
    return;
  }
  if (folder != standardized(standardAgentSocketDirectory())) return;

  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    throw SpikeError::socketFailed("Socket directory " + folder.string() +
                                   " must be a directory owned by the current user");
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    throw SpikeError::socketFailed("Socket directory " + folder.string() + " could not be restricted to its owner");
}

double takeSuccessorWaitSeconds() {
  constexpr const char* kName = "VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS";
  double seconds = 0;
  if (const char* raw = std::getenv(kName)) {
    std::string_view text(raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    double parsed = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (status == std::errc() && end == text.data() + text.size() && !text.empty() && !std::isnan(parsed))
      seconds = parsed;
  }
  ::unsetenv(kName);
  if (seconds <= 0) return 0;
  return std::min(seconds, kMaxSuccessorWaitSeconds);
}

fs::path serveLockPath(const fs::path& socket) { return fs::path(socket.string() + ".lock"); }

ServeLock::~ServeLock() { release(); }

ServeLock& ServeLock::operator=(ServeLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void ServeLock::release() {
  if (!fd_) return;
  struct flock unlock {};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  ::fcntl(fd_.get(), F_SETLK, &unlock);
  fd_.reset();
}

ServeLock acquireServeLock(const fs::path& socket, double waitSeconds, dispatch::Clock& clock) {
  const fs::path lockPath = serveLockPath(socket);
  foundation::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw SpikeError::socketFailed("open() failed for " + lockPath.string());
  const auto deadline =
      clock.now() + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(waitSeconds));
  for (;;) {
    if (tryLock(fd.get())) return ServeLock(std::move(fd));
    if (clock.now() >= deadline) break;
    clock.sleepFor(kLockRetryInterval);
  }
  throw SpikeError::agentAlreadyRunning(socket.string());
}

ServeLock awaitServeLock(const fs::path& socket, const std::function<bool()>& stopped,
                         const std::function<void(pid_t)>& held, dispatch::Clock& clock) {
  const fs::path lockPath = serveLockPath(socket);
  foundation::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw SpikeError::socketFailed("open() failed for " + lockPath.string());
  if (tryLock(fd.get())) return ServeLock(std::move(fd));
  held(posix::lockHolder(lockPath.string()).value_or(0));
  while (!stopped()) {
    if (tryLock(fd.get())) return ServeLock(std::move(fd));
    clock.sleepFor(kTakeOverRetryInterval);
  }
  return ServeLock();
}

void removeStaleSocket(const fs::path& socket) {
  struct stat info {};
  if (::lstat(socket.c_str(), &info) != 0) return;  // nothing there (or unreadable: bind() will say)
  if (!S_ISSOCK(info.st_mode))
    throw SpikeError::socketFailed("Socket path " + socket.string() +
                                   " holds something that is not a socket; it was left in place");
  ::unlink(socket.c_str());
}

ContractListener ContractListener::open(const fs::path& socket) {
  foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw SpikeError::socketFailed("socket() failed");
  const auto address = posix::unixAddress(socket.native());
  if (!address || !bindOwnerOnly(fd.get(), *address))
    throw SpikeError::socketFailed("bind() failed for " + socket.string());
  // From here on the listener owns the file and removes it if a step fails.
  ContractListener listener(std::move(fd), socket);
  if (::chmod(socket.c_str(), 0600) != 0)
    throw SpikeError::socketFailed("Socket " + socket.string() + " could not be restricted to its owner");
  if (::listen(listener.fd_.get(), kContractListenBacklog) != 0) throw SpikeError::socketFailed("listen() failed");
  ::fcntl(listener.fd_.get(), F_SETFL, O_NONBLOCK);
  return listener;
}

ContractListener::~ContractListener() { close(); }

ContractListener& ContractListener::operator=(ContractListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void ContractListener::close() {
  if (!fd_) return;
  fd_.reset();
  ::unlink(path_.c_str());  // a failure to remove is of no consequence now
}

}  // namespace stenor
