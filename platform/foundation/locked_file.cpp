#include "foundation/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "foundation/error.h"

namespace foundation {
namespace {

// A sweep may take a file for a leftover between its creation and its lock
// (and remove it); the maker then simply makes it again, a few times at most.
constexpr int kCreationAttempts = 8;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dirFd` still is the file open at `fd`.
bool namesOpenFile(int dirFd, const char* name, int fd) {
  struct stat atPath, open;
  return ::fstatat(dirFd, name, &atPath, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         sameFile(atPath, open);
}

bool namesOpenFile(const fs::path& path, int fd) { return namesOpenFile(AT_FDCWD, path.c_str(), fd); }

int lockOrThrow(int fd, int operation, const fs::path& path) {
  int result;
  while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (result != 0 && errno != EWOULDBLOCK) throw PlatformError::fromErrno(errno, "lock", path.string());
  return result;
}

// One file met by a sweep, opened without following links or blocking.
struct SweptFile {
  enum class State { free, held, skipped } state = State::skipped;
  UniqueFd fd;
};

SweptFile openForSweep(int dirFd, const std::string& name) {
  SweptFile file;
  file.fd.reset(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!file.fd || ::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return file;
  if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0)
    file.state = SweptFile::State::free;
  else if (errno == EWOULDBLOCK)
    file.state = SweptFile::State::held;
  return file;
}

// The names of `dirFd` that `familyOf` takes, by family.
std::map<std::string, std::set<std::string>> listFamilies(int dirFd, const FileFamily& familyOf) {
  std::map<std::string, std::set<std::string>> families;
  const int listFd = ::dup(dirFd);  // closedir closes its own descriptor
  if (listFd < 0) return families;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return families;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string family = familyOf(entry->d_name);
    if (!family.empty()) families[std::move(family)].insert(entry->d_name);
  }
  ::closedir(dir);
  return families;
}

}  // namespace

LockedFile LockedFile::create(const fs::path& path, mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) throw PlatformError::fromErrno(errno, "create", path.string());
    // Blocking: a sweep holds a file it found unlocked only until it unlinks it.
    lockOrThrow(fd.get(), LOCK_EX, path);
    if (namesOpenFile(path, fd.get())) return LockedFile(std::move(fd), path);
    if (attempt == kCreationAttempts) throw PlatformError::fromErrno(ENOENT, "create", path.string());
  }
}

std::optional<LockedFile> LockedFile::tryOpen(const fs::path& path, mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode));
    if (!fd) throw PlatformError::fromErrno(errno, "open", path.string());
    if (lockOrThrow(fd.get(), LOCK_EX | LOCK_NB, path) != 0) return std::nullopt;
    // Renamed away or removed by its holder between our open and our lock:
    // the file now at the path is the one to take.
    if (namesOpenFile(path, fd.get())) return LockedFile(std::move(fd), path);
    if (attempt == kCreationAttempts) throw PlatformError::fromErrno(ENOENT, "open", path.string());
  }
}

void LockedFile::remove() const {
  if (fd_ && namesOpenFile(path_, fd_.get())) ::unlink(path_.c_str());
}

void LockedFile::close() {
  if (fd_ && ::close(fd_.release()) != 0) throw PlatformError::fromErrno(errno, "close", path_.string());
}

void removeUnlockedFiles(const fs::path& folder, const FileFamily& familyOf) {
  const UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return;
  // Families with a held member are kept whole: the run that holds one file
  // may still be writing the others (a tool's output beside its lock).
  std::map<std::string, std::map<std::string, UniqueFd>> removable;
  std::set<std::string> held;
  const auto take = [&](const std::string& family, const std::string& name) {
    if (held.count(family)) return;
    if (const auto found = removable.find(family); found != removable.end() && found->second.count(name)) return;
    SweptFile file = openForSweep(dirFd.get(), name);
    if (file.state == SweptFile::State::held) {
      held.insert(family);
      removable.erase(family);
    } else if (file.state == SweptFile::State::free) {
      removable[family].emplace(name, std::move(file.fd));
    }
  };
  for (const auto& [family, names] : listFamilies(dirFd.get(), familyOf))
    for (const std::string& name : names) take(family, name);
  if (removable.empty()) return;  // the usual case: nothing left behind
  // A second look: a run's first (locked) file may have been missed by a
  // listing that saw the files it made after it.
  for (const auto& [family, names] : listFamilies(dirFd.get(), familyOf))
    if (removable.count(family))
      for (const std::string& name : names) take(family, name);
  for (const auto& [family, files] : removable)
    for (const auto& [name, fd] : files)
      if (namesOpenFile(dirFd.get(), name.c_str(), fd.get())) ::unlinkat(dirFd.get(), name.c_str(), 0);
}

}  // namespace foundation
