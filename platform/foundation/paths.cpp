/*
 * Turns environment variables into the folders the program uses, with fixed fallbacks under the
 * home folder or /tmp. Most functions just compute a path and leave the disk alone. The two
 * private-folder functions also pass their result through ensurePrivateDirectory, so they can
 * throw. The resources folder is worked out from the location of the running executable instead of
 * the environment.
 */
#include "foundation/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/error.h"
#include "foundation/file_io.h"

namespace foundation::paths {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so HOME="" moves on to the next source instead of yielding an
  // empty path.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

fs::path homeDirectory() {
  if (auto home = environment("HOME")) return *home;
  // The password database stands in when HOME is missing, as it can be for a process started with
  // a bare environment.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

namespace {
fs::path xdg(const char* name, const char* fallback) {
  // A relative value is ignored, because it would make the folder depend on the current directory.
  if (auto value = environment(name); value && fs::path(*value).is_absolute()) return *value;
  return homeDirectory() / fallback;
}
}  // namespace

fs::path applicationSupportDirectory() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path logsDirectory() { return xdg("XDG_STATE_HOME", ".local/state"); }
fs::path cachesDirectory() { return xdg("XDG_CACHE_HOME", ".cache"); }
fs::path configDirectory() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path launchAgentsDirectory() { return configDirectory() / "systemd" / "user"; }

fs::path temporaryDirectory() {
  if (auto value = environment("TMPDIR")) return *value;
  return "/tmp";
}

void ensurePrivateDirectory(const fs::path& folder) {
  // EEXIST is not an error here: the folder may be left from an earlier run or have just been made
  // by another process. The checks below decide whether it is acceptable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno == ENOENT) {
      // Parents are made only after mkdir reports one missing; the second mkdir then sets mode
      // 0700 on the last folder itself.
      createDirectories(folder.parent_path());
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw PlatformError::fromErrno(errno, "create folder", folder.string());
    } else {
      throw PlatformError::fromErrno(errno, "create folder", folder.string());
    }
  }
  struct stat st;
  // lstat, unlike stat, describes a symbolic link itself, so a link to a good folder fails
  // S_ISDIR.
  if (::lstat(folder.c_str(), &st) != 0) throw PlatformError::fromErrno(errno, "inspect", folder.string());
  // The mode must match exactly: an existing folder with 0750 is refused, not changed to 0700.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700)
    throw PlatformError(domains::kSystem, codes::kFileWriteUnknown,
                        "refusing private folder " + folder.string() +
                            ": it must be a folder owned by this user with mode 0700");
}

fs::path privateTemporaryDirectory() {
  fs::path folder;
  if (auto runtime = environment("XDG_RUNTIME_DIR")) folder = fs::path(*runtime) / "vantle";
  else folder = temporaryDirectory() / ("vantle-" + std::to_string(::getuid()));
  ensurePrivateDirectory(folder);
  return folder;
}

fs::path privateScratchDirectory() {
  // Unlike privateTemporaryDirectory, this ignores XDG_RUNTIME_DIR; when that is unset, both
  // return the same folder.
  const fs::path folder = temporaryDirectory() / ("vantle-" + std::to_string(::getuid()));
  ensurePrivateDirectory(folder);
  return folder;
}

fs::path executablePath() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  // canonical needs the target to exist, so it fails once the running binary has been deleted or
  // replaced; the raw link text still gives a path. Success here clears ec, so the return tests
  // the last attempt.
  if (ec) exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path executableDirectory() {
  const fs::path exe = executablePath();
  if (exe.empty()) return fs::current_path();
  return exe.parent_path();
}

// The parent of the executable's folder is the prefix: /opt/x/bin/app gives /opt/x/share/vantle.
fs::path resourcesDirectory() { return executableDirectory().parent_path() / "share" / "vantle"; }

}  // namespace foundation::paths
