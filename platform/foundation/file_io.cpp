#include "foundation/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "foundation/error.h"
#include "foundation/unique_fd.h"

namespace foundation {
namespace {

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "write", path.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

constexpr std::string_view kTemporaryMarker = ".tmp-";
constexpr size_t kSuffixLength = 8;

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < kSuffixLength; ++i) s.push_back(alphabet[rng() % 36]);
  return s;
}

}  // namespace

std::string readFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw PlatformError::fromErrno(errno, "open", path.string());
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "read", path.string());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

void createDirectories(const fs::path& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PlatformError::fromErrno(ENOTDIR, "create folder", path.string());
  }
  if (path.has_parent_path() && path.parent_path() != path) createDirectories(path.parent_path(), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw PlatformError::fromErrno(errno, "create folder", path.string());
}

bool isAtomicWriteTemporaryName(std::string_view name) {
  // "." + at least one character of the target's name + ".tmp-" + the suffix.
  if (name.size() < 1 + 1 + kTemporaryMarker.size() + kSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (name.substr(name.size() - kSuffixLength - kTemporaryMarker.size(), kTemporaryMarker.size()) != kTemporaryMarker)
    return false;
  for (const char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void removeStaleTemporaryFiles(const fs::path& folder, const std::function<bool(std::string_view)>& isOurs) {
  UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return;
  DIR* dir = ::fdopendir(dirFd.get());
  if (dir == nullptr) return;
  [[maybe_unused]] const int owned = dirFd.release();  // closedir closes it
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
  const time_t cutoffSeconds = std::chrono::system_clock::to_time_t(cutoff);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!isOurs(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= cutoffSeconds) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode, mode_t folderMode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  createDirectories(folder, folderMode);
  removeStaleTemporaryFiles(folder, isAtomicWriteTemporaryName);
  const fs::path temp = folder / ("." + path.filename().string() + std::string(kTemporaryMarker) + randomSuffix());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) throw PlatformError::fromErrno(errno, "create", temp.string());
  try {
    if (::fchmod(fd.get(), mode) != 0) throw PlatformError::fromErrno(errno, "chmod", temp.string());
    writeAll(fd.get(), bytes, temp);
    if (::fsync(fd.get()) != 0) throw PlatformError::fromErrno(errno, "fsync", temp.string());
    if (::close(fd.release()) != 0) throw PlatformError::fromErrno(errno, "close", temp.string());
    if (::rename(temp.c_str(), path.c_str()) != 0)
      throw PlatformError::fromErrno(errno, "rename", path.string());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace foundation
