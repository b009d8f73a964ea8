/*
 * Reads files whole and replaces them in one step, reporting failures as PlatformError. The plain
 * and the guarded reader each open a descriptor their own way and end in readOpenFile(), which
 * holds the read loop and the limit. writeFileAtomically() builds on the other helpers: it creates
 * the folder, sweeps leftovers, fills a locked temporary file and renames it over the target. The
 * sweep picks its candidates by name, so the code that builds temporary names and the code that
 * recognises them must change together.
 */
#include "foundation/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include "foundation/error.h"
#include "foundation/locked_file.h"
#include "foundation/unique_fd.h"

namespace foundation {
namespace {

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // write() may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "write", path.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Ours alone: a user's own ".notes.tmp-20240101" is never taken for one.
constexpr std::string_view kTemporaryMarker = ".vantle-write-";
constexpr size_t kSuffixLength = 8;

std::string randomSuffix() {
  // One generator per thread, so concurrent writers need no lock here.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < kSuffixLength; ++i) s.push_back(alphabet[rng() % 36]);
  return s;
}

}  // namespace

std::string readOpenFile(int fd, const fs::path& path, std::size_t limit, std::string_view holder) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(errno, "read", path.string());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    // Checked after appending: exactly `limit` bytes pass, and with a limit of 8 a ninth byte
    // throws. At most one buffer beyond the limit is held in memory.
    if (out.size() > limit) {
      throw PlatformError(domains::kSystem, codes::kFileReadTooLarge,
                          "The file " + path.string() + " holds more than the " + std::to_string(limit) + " bytes " +
                              std::string(holder) + " may have.");
    }
  }
}

std::string readFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw PlatformError::fromErrno(errno, "open", path.string());
  return readOpenFile(fd.get(), path);
}

PlatformError notRegularFile(const fs::path& path) {
  return PlatformError(domains::kSystem, codes::kFileReadUnknown, "The file " + path.string() + " is not a regular file.",
                       EINVAL);
}

UniqueFd openRegularFile(const fs::path& path) {
  // Checked before opening too: opening a device or a FIFO can itself act.
  struct stat st;
  // A failing stat() falls through on purpose, so that open() below reports the cause, such as a
  // missing file.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw notRegularFile(path);
  // O_NONBLOCK keeps the open from hanging if a FIFO took the name after the check; O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw PlatformError::fromErrno(errno, "open", path.string());
  // What was opened is what counts: the name may have been replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw PlatformError::fromErrno(errno, "read", path.string());
  if (!S_ISREG(st.st_mode)) throw notRegularFile(path);
  return fd;
}

bool isSpecialFile(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string readRegularFile(const fs::path& path, std::size_t limit) {
  const UniqueFd fd = openRegularFile(path);
  return readOpenFile(fd.get(), path, limit);
}

void createDirectories(const fs::path& path, mode_t mode) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PlatformError::fromErrno(ENOTDIR, "create folder", path.string());
  }
  // Parents come first; the recursion ends at a folder that exists or at an empty path.
  if (path.has_parent_path() && path.parent_path() != path) createDirectories(path.parent_path(), mode);
  // EEXIST is accepted because another process may have created the folder since the stat() above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw PlatformError::fromErrno(errno, "create folder", path.string());
}

// The shortest match has 1 + 1 + 14 + 8 = 24 bytes, which also keeps the substr() offsets below
// from wrapping.
bool isAtomicWriteTemporaryName(std::string_view name) {
  // "." + at least one character of the target's name + the marker + the suffix.
  if (name.size() < 1 + 1 + kTemporaryMarker.size() + kSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (name.substr(name.size() - kSuffixLength - kTemporaryMarker.size(), kTemporaryMarker.size()) != kTemporaryMarker)
    return false;
  for (const char c : suffix)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string_view nameWithRoomFor(std::string_view name, std::size_t extraBytes, const fs::path& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const std::size_t maxBytes = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  // With a limit of 255 and 23 extra bytes, a 255-byte name keeps 232. Extra bytes that use up the
  // whole limit leave an empty result instead of an underflow.
  std::size_t keep = maxBytes > extraBytes ? std::min(name.size(), maxBytes - extraBytes) : 0;
  // Back off continuation bytes (10xxxxxx) so that no sequence is cut.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode, mode_t folderMode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  createDirectories(folder, folderMode);
  removeUnlockedFiles(folder, [](std::string_view name) {
    return isAtomicWriteTemporaryName(name) ? std::string(name) : std::string();
  });
  const std::string name = path.filename().string();
  const std::size_t added = 1 + kTemporaryMarker.size() + kSuffixLength;
  const fs::path temp = folder / ("." + std::string(nameWithRoomFor(name, added, folder)) +
                                  std::string(kTemporaryMarker) + randomSuffix());
  // Failures name the file the caller gave, not our hidden temporary one.
  std::optional<LockedFile> created;
  try {
    created.emplace(LockedFile::create(temp, mode));
  } catch (const PlatformError& e) {
    // Without an errno there is no system cause to restate under the caller's path, so the error
    // passes on unchanged.
    if (e.osErrno() == 0) throw;
    throw PlatformError::fromErrno(e.osErrno(), "write", path.string());
  }
  LockedFile& file = *created;
  try {
    // The umask can strip bits from a mode given at creation; fchmod() sets it exactly.
    if (::fchmod(file.fd(), mode) != 0) throw PlatformError::fromErrno(errno, "write", path.string());
    writeAll(file.fd(), bytes, path);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(file.fd()) != 0) throw PlatformError::fromErrno(errno, "write", path.string());
    // Renamed while still locked, so that no sweep can take it in between.
    if (::rename(temp.c_str(), path.c_str()) != 0)
      throw PlatformError::fromErrno(errno, "rename", path.string());
  } catch (...) {
    // Whatever threw, the rename has not taken effect, so `path` still has its old contents.
    file.remove();
    throw;
  }
  file.close();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place, so a failure to open or sync the folder is not reported.
  if (dir) ::fsync(dir.get());
}

}  // namespace foundation
