#include "service/trash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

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

}  // namespace

fs::path moveToTrash(const fs::path& item) {
  const fs::path source = fs::absolute(item).lexically_normal();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec)))
    throw PlatformError::fromErrno(ENOENT, "move to trash", source.string());
  const fs::path trash = foundation::paths::applicationSupportDirectory() / "Trash";
  foundation::createDirectories(trash / "files", 0700);
  foundation::createDirectories(trash / "info", 0700);

  const std::string base = source.filename().string();
  const std::string stem = source.stem().string();
  const std::string extension = source.extension().string();
  const std::string info = "[Trash Info]\nPath=" + escapedPath(source.string()) +
                           "\nDeletionDate=" + localStamp() + "\n";
  for (int attempt = 1; attempt < 10000; ++attempt) {
    const std::string name = attempt == 1 ? base : stem + " " + std::to_string(attempt) + extension;
    const fs::path infoPath = trash / "info" / (name + ".trashinfo");
    foundation::UniqueFd fd(
        ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
    if (::rename(source.c_str(), destination.c_str()) != 0) {
      const int err = errno;
      ::unlink(infoPath.c_str());
      throw PlatformError::fromErrno(err, "move to trash", source.string());
    }
    return destination;
  }
  throw PlatformError::fromErrno(EEXIST, "move to trash", source.string());
}

}  // namespace service
