#include "service/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/file_io.h"
#include "foundation/paths.h"
#include "foundation/unique_fd.h"

namespace service {

namespace fs = std::filesystem;
using foundation::PlatformError;

namespace {

// Percent-encodes everything but unreserved characters and "/".
std::string escapedPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

std::optional<dev_t> deviceOf(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// The device that `path` is on, or would be once created: that of its
// nearest existing ancestor.
dev_t deviceOfNearest(fs::path path) {
  for (;;) {
    if (auto device = deviceOf(path)) return *device;
    if (path == path.parent_path()) return 0;
    path = path.parent_path();
  }
}

// The top folder of the mount holding `folder` (an existing folder).
fs::path mountTop(fs::path folder) {
  const auto device = deviceOf(folder);
  while (folder != folder.parent_path() && deviceOf(folder.parent_path()) == device) folder = folder.parent_path();
  return folder;
}

// A trash folder we may use: a real folder (not a link) owned by us.
bool isOwnFolder(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// The trash of the volume whose top folder is `top`: "$top/.Trash/$uid"
// when the administrator made "$top/.Trash" (a real folder with the sticky
// bit), else "$top/.Trash-$uid", made when missing; absent when neither can
// be used.
std::optional<fs::path> volumeTrash(const fs::path& top) {
  const std::string uid = std::to_string(::getuid());
  struct stat shared;
  if (::lstat((top / ".Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
    const fs::path mine = top / ".Trash" / uid;
    if (::mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) {
      if (isOwnFolder(mine)) return mine;
    }
  }
  const fs::path mine = top / (".Trash-" + uid);
  if (::mkdir(mine.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!isOwnFolder(mine)) return std::nullopt;
  return mine;
}

// Moves `source` into `trash` under a free name, recording `recordedPath`
// as where it came from; `move` puts it at the destination it is given or
// throws. The info file is claimed first with O_EXCL, against other
// programs trashing at the same time.
fs::path trashInto(const fs::path& trash, const fs::path& source, const std::string& recordedPath,
                   const std::function<void(const fs::path&)>& move) {
  foundation::createDirectories(trash / "files", 0700);
  foundation::createDirectories(trash / "info", 0700);
  const std::string base = source.filename().string();
  const std::string stem = source.stem().string();
  const std::string extension = source.extension().string();
  const std::string info =
      "[Trash Info]\nPath=" + escapedPath(recordedPath) + "\nDeletionDate=" + localStamp() + "\n";
  std::error_code ec;
  for (int attempt = 1; attempt < 10000; ++attempt) {
    const std::string name = attempt == 1 ? base : stem + " " + std::to_string(attempt) + extension;
    const fs::path infoPath = trash / "info" / (name + ".trashinfo");
    foundation::UniqueFd fd(::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      throw PlatformError::fromErrno(errno, "move to trash", infoPath.string());
    }
    const fs::path destination = trash / "files" / name;
    if (fs::exists(fs::symlink_status(destination, ec))) {
      ::unlink(infoPath.c_str());
      continue;
    }
    if (::write(fd.get(), info.data(), info.size()) != static_cast<ssize_t>(info.size())) {
      const int err = errno;
      ::unlink(infoPath.c_str());
      throw PlatformError::fromErrno(err, "move to trash", infoPath.string());
    }
    try {
      move(destination);
    } catch (...) {
      ::unlink(infoPath.c_str());
      throw;
    }
    return destination;
  }
  throw PlatformError::fromErrno(EEXIST, "move to trash", source.string());
}

// Copies `source` (not followed when a link) to `destination`: folders,
// regular files and links. A FIFO, socket or device is skipped, since a copy
// of one is no copy of what it stands for, and its path goes to `skipped`.
void copyTree(const fs::path& source, const fs::path& destination, std::vector<fs::path>& skipped) {
  const fs::file_status status = fs::symlink_status(source);
  switch (status.type()) {
    case fs::file_type::directory:
      fs::create_directory(destination);
      for (const auto& entry : fs::directory_iterator(source))
        copyTree(entry.path(), destination / entry.path().filename(), skipped);
      fs::permissions(destination, status.permissions());
      return;
    case fs::file_type::regular:
      fs::copy_file(source, destination);
      return;
    case fs::file_type::symlink:
      fs::copy_symlink(source, destination);
      return;
    default:
      skipped.push_back(source);
  }
}

// Deletes what copyTree copied: everything but the skipped items and the
// folders that still hold one.
void removeCopied(const fs::path& source, const std::vector<fs::path>& skipped) {
  if (std::find(skipped.begin(), skipped.end(), source) != skipped.end()) return;
  if (fs::symlink_status(source).type() == fs::file_type::directory) {
    for (const auto& entry : fs::directory_iterator(source)) removeCopied(entry.path(), skipped);
    if (!fs::is_empty(source)) return;
  }
  fs::remove(source);
}

// An item the trash's file system cannot take by renaming: copied whole,
// then deleted. A failed copy leaves the item as it was; a failed deletion
// leaves the whole copy in the trash. Special files stay where they are and
// are returned.
std::vector<fs::path> copyThenDelete(const fs::path& source, const fs::path& destination) {
  std::vector<fs::path> skipped;
  try {
    copyTree(source, destination, skipped);
  } catch (const fs::filesystem_error& e) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    throw PlatformError::fromErrno(e.code().value(), "move to trash", e.path1().string());
  }
  try {
    removeCopied(source, skipped);
  } catch (const fs::filesystem_error& e) {
    throw PlatformError::fromErrno(e.code().value(), "move to trash", e.path1().string());
  }
  return skipped;
}

// Two mounts of one file system share a device yet refuse the rename.
std::vector<fs::path> renameTo(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return {};
  if (errno != EXDEV) throw PlatformError::fromErrno(errno, "move to trash", source.string());
  return copyThenDelete(source, destination);
}

}  // namespace

TrashedItem moveToTrashKeepingSpecialFiles(const fs::path& item) {
  const fs::path source = fs::absolute(item).lexically_normal();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec)))
    throw PlatformError::fromErrno(ENOENT, "move to trash", source.string());
  const fs::path homeTrash = foundation::paths::applicationSupportDirectory() / "Trash";
  TrashedItem trashed;
  const auto rename = [&](const fs::path& destination) { trashed.leftInPlace = renameTo(source, destination); };
  const fs::path folder = source.parent_path();
  if (deviceOf(folder) == deviceOfNearest(homeTrash)) {
    trashed.path = trashInto(homeTrash, source, source.string(), rename);
    return trashed;
  }
  const fs::path top = mountTop(folder);
  if (const auto trash = volumeTrash(top)) {
    trashed.path = trashInto(*trash, source, source.lexically_relative(top).string(), rename);
    return trashed;
  }
  trashed.path = trashInto(homeTrash, source, source.string(), [&](const fs::path& destination) {
    trashed.leftInPlace = copyThenDelete(source, destination);
  });
  return trashed;
}

fs::path moveToTrash(const fs::path& item) { return moveToTrashKeepingSpecialFiles(item).path; }

}  // namespace service
