#include "foundation/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/unique_fd.h"

namespace foundation {
namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// A descriptor link met on the way from a path: the folder as the system
// resolves it (/proc/<pid>/fd, /proc/<pid>/task/<tid>/fd) and the link's name.
struct DescriptorLink {
  fs::path folder;
  std::string name;

  // The descriptor of this process it names, if it is one of ours.
  std::optional<int> ownDescriptor() const {
    const fs::path process = folder.parent_path().parent_path().filename() == "task"
                                 ? folder.parent_path().parent_path().parent_path()
                                 : folder.parent_path();
    if (process.filename() != std::to_string(::getpid())) return std::nullopt;
    int fd = -1;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || end != name.data() + name.size() || fd < 0) return std::nullopt;
    return fd;
  }
};

// The descriptor link on the way from `path` (the path itself, or one of the
// links it leads through), if any: such an entry names an open file, not a
// place.
std::optional<DescriptorLink> descriptorLinkOf(fs::path path) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    std::error_code ec;
    const fs::path folder = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
    if (!ec && folder.string().rfind("/proc/", 0) == 0 && folder.filename() == "fd")
      return DescriptorLink{folder, path.filename().string()};
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return std::nullopt;  // no link: the file itself is reached
    const fs::path next(std::string(target, static_cast<size_t>(n)));
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::nullopt;
}

// Keeps SIGPIPE from this thread while it lives: a write into a pipe or
// FIFO whose reader has gone (`head -c 100`) then fails with EPIPE, an error
// the caller can report, instead of ending the process unheard. The signal
// such a write raised is taken back before the thread's mask is restored;
// one that was pending already stays for whoever awaits it.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalHeld() {
    const int saved = errno;
    sigset_t pending;
    if (!wasPending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved;
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  const PipeSignalHeld held;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "write", path.string());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool isWrittenInPlace(const fs::path& path) {
  // Even a closed descriptor's link: replacing /dev/stdout is never ours to do.
  return descriptorLinkOf(path) || isSpecialFile(path);
}

void writeInPlace(const fs::path& path, std::string_view bytes) {
  // One of our own descriptors (/dev/stdout) is written through itself, at
  // its own offset, so that what we write there and print there keep their
  // order in a file it was redirected to.
  const std::optional<DescriptorLink> link = descriptorLinkOf(path);
  if (const std::optional<int> own = link ? link->ownDescriptor() : std::nullopt) {
    const UniqueFd fd(::fcntl(*own, F_DUPFD_CLOEXEC, 0));
    if (!fd) throw PlatformError::fromErrno(errno, "write", path.string());
    writeAll(fd.get(), bytes, path);
    return;
  }
  // Without blocking: a FIFO nobody reads would hold the open for good.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int cause = errno;
    struct stat st {};
    if (cause == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      throw PlatformError(domains::kSystem, codes::kFileWriteUnknown,
                          "The output " + path.string() + " cannot be written: it is a FIFO that nothing reads from.",
                          ENXIO);
    throw PlatformError::fromErrno(cause, "write", path.string());
  }
  // Once open, written at the pace of whatever reads it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw PlatformError::fromErrno(errno, "write", path.string());
  writeAll(fd.get(), bytes, path);
  if (::close(fd.release()) != 0) throw PlatformError::fromErrno(errno, "write", path.string());
}

void writeOutputFile(const fs::path& path, std::string_view bytes, mode_t mode, mode_t folderMode) {
  if (isWrittenInPlace(path)) {
    writeInPlace(path, bytes);
  } else {
    writeFileAtomically(path, bytes, mode, folderMode);
  }
}

}  // namespace foundation
