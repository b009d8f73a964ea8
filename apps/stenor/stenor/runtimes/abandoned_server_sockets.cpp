/*
 * Walks the private temporary folder and unlinks server sockets whose starting process is gone or
 * now runs another program. An entry passes three filters in turn: its name must yield a pid, that
 * pid must not belong to this program, and the file must be a socket of the current user.
 */
#include "stenor/runtimes/abandoned_server_sockets.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "foundation/error.h"
#include "foundation/paths.h"
#include "posix/process_info.h"

namespace stenor {
namespace {

namespace fs = std::filesystem;

// Whether `pid` is a process running `ours`, the program of this process.
bool isProcessOf(pid_t pid, const std::optional<std::string>& ours) {
  if (pid == ::getpid()) return true;
  // Signal 0 delivers nothing and just tests for existence. Another error, such as EPERM, still
  // means the pid is in use, so the program path decides.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto theirs = posix::programPath(pid);
  return theirs && theirs == ours;
}

}  // namespace

pid_t serverSocketOwner(std::string_view name) {
  constexpr std::string_view kPrefix = "vantle-", kSuffix = ".sock";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return 0;
  // The prefix and suffix cannot overlap, as the prefix contains no '.', so this length never
  // wraps below zero.
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // A role may contain dashes, so the last one separates the pid: "speech-once-4242" gives 4242. A
  // dash at position 0 means an empty role, as in "vantle--42.sock".
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  for (const char c : name.substr(0, dash))
    if (!((c >= 'a' && c <= 'z') || c == '-')) return 0;
  const std::string_view digits = name.substr(dash + 1);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

void removeAbandonedServerSockets() {
  std::error_code ec;
  fs::path folder;
  try {
    folder = foundation::paths::privateTemporaryDirectory();
  } catch (const foundation::Error&) {
    return;  // no private folder we may use: nothing of ours in it either
  }
  const std::optional<std::string> ours = posix::programPath(::getpid());
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t owner = serverSocketOwner(name);
    if (owner == 0 || isProcessOf(owner, ours)) continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a socket is left in place.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(it->path().c_str());
  }
}

}  // namespace stenor
