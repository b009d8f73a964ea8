#pragma once
// The files behind the contract socket: its folder, the single-instance
// lock beside it, the removal of a socket left by an earlier run and the
// listening socket itself. `serve` uses them in this order:
//
//   prepareAgentSocketDirectory(socket);           // owner-only, path limit
//   ServeLock lock = acquireServeLock(socket, wait);  // "<socket>.lock"
//   removeStaleSocket(socket);
//   ContractListener listener = ContractListener::open(socket);
//
// Failures are SpikeError::socketFailed with the texts users see ("stenor
// failed: socket failed: ..."), agentAlreadyRunning when another agent
// holds the lock, or the file system's PlatformError where a folder cannot
// be made. Functions are safe from any thread; the owners are moved, not
// shared.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "dispatch/clock.h"
#include "foundation/unique_fd.h"

namespace stenor {

namespace fs = std::filesystem;

// The longest socket path accepted, in bytes: what every platform's socket
// address holds, so the desktop application can always reach the socket.
inline constexpr std::size_t kMaxAgentSocketPathBytes = 103;
inline constexpr int kContractListenBacklog = 8;
// The successor wait never exceeds this.
inline constexpr double kMaxSuccessorWaitSeconds = 30;

// Refuses a socket path over the limit, creates a missing folder 0700 and
// restricts the standard folder (standardAgentSocketDirectory()) to its
// owner; another existing folder is left as it is.
void prepareAgentSocketDirectory(const fs::path& socket);

// The successor wait of VANTLE_STENOR_SUCCESSOR_WAIT_SECONDS: a decimal
// number of seconds clamped to 0...30, 0 when absent or unreadable. The
// variable is removed from the process environment in every case, so no
// child inherits it. Not thread-safe (the environment is process-wide).
double takeSuccessorWaitSeconds();

// The fcntl write lock on "<socket>.lock" (mode 0600), held until the
// owner is destroyed, which unlocks and closes it; the file stays.
class ServeLock {
 public:
  ServeLock() = default;
  explicit ServeLock(foundation::UniqueFd fd) : fd_(std::move(fd)) {}
  ~ServeLock();
  ServeLock(ServeLock&&) noexcept = default;
  ServeLock& operator=(ServeLock&&) noexcept;

  int descriptor() const { return fd_.get(); }
  void release();

 private:
  foundation::UniqueFd fd_;
};

fs::path serveLockPath(const fs::path& socket);

// Tries the lock, then again every 50 ms until `waitSeconds` have passed on
// `clock`. A wait of 0 tries once. Throws agentAlreadyRunning(socket path).
ServeLock acquireServeLock(const fs::path& socket, double waitSeconds, dispatch::Clock& clock = dispatch::systemClock());

// For an agent the service manager started: waits for the lock for as long
// as another agent (one started by hand) holds it, trying every fifth of a
// second, so that it takes over once that one ends rather than ending at
// once, which the manager would count as a failed start. `held` is called
// once, with the holder's pid (0 when unknown), if the first try finds the
// lock taken. Returns an empty lock once `stopped` answers true. Throws
// socketFailed when the lock file cannot be opened.
ServeLock awaitServeLock(const fs::path& socket, const std::function<bool()>& stopped,
                         const std::function<void(pid_t)>& held, dispatch::Clock& clock = dispatch::systemClock());

// Removes a socket that an earlier run left at `socket`. Nothing there is
// fine, and a failed removal is left to bind() to report; anything that is
// not a socket (a user's file named by --socket, a folder, a link) is kept
// and refused with socketFailed.
void removeStaleSocket(const fs::path& socket);

// The bound, owner-only (0600), listening, non-blocking contract socket.
// Destroying it closes the socket and removes its file.
class ContractListener {
 public:
  // Throws socketFailed with "socket() failed", "bind() failed for <path>",
  // "Socket <path> could not be restricted to its owner" or "listen()
  // failed"; after a failed bind nothing is left at the path.
  static ContractListener open(const fs::path& socket);

  ContractListener() = default;
  ~ContractListener();
  ContractListener(ContractListener&&) noexcept = default;
  ContractListener& operator=(ContractListener&&) noexcept;

  int descriptor() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  void close();

 private:
  ContractListener(foundation::UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  foundation::UniqueFd fd_;
  fs::path path_;
};

}  // namespace stenor
