#include "foundation/file_io.h"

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

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(alphabet[rng() % 36]);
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

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  createDirectories(folder);
  const fs::path temp = folder / ("." + path.filename().string() + ".tmp-" + randomSuffix());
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
