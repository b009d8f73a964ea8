/*
 * Answers questions about other processes from the kernel's own records, keeping nothing between
 * calls. Most answers come from files under /proc/<pid>; the lock query asks fcntl instead.
 * Failure to get an answer becomes an empty optional or false. The process may end between any two
 * calls, so a result describes a past moment.
 */
#include "posix/process_info.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "foundation/unique_fd.h"

namespace posix {

std::optional<std::string> executablePath(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

std::optional<std::string> programPath(pid_t pid) {
  auto executable = executablePath(pid);
  constexpr std::string_view kDeleted = " (deleted)";
  // Only a trailing mark is cut: "/bin/a (deleted)" has 16 bytes, loses 10 and leaves "/bin/a".
  if (executable && executable->ends_with(kDeleted)) executable->resize(executable->size() - kDeleted.size());
  return executable;
}

namespace {

// A /proc file of words that each end in a zero byte.
std::optional<std::vector<std::string>> zeroEndedWords(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;  // a zombie or a kernel thread
  std::vector<std::string> words;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    words.push_back(bytes.substr(start, end - start));
    // Skips the zero byte. For "ls\0-l\0" start goes 0, 3, 6, and 6 equals the size, so no empty
    // last word appears; empty words in between are kept.
    start = end + 1;
  }
  return words;
}

}  // namespace

std::optional<std::vector<std::string>> commandLine(pid_t pid) { return zeroEndedWords(pid, "cmdline"); }

std::optional<std::vector<std::string>> startEnvironment(pid_t pid) { return zeroEndedWords(pid, "environ"); }

std::optional<pid_t> lockHolder(const std::string& path) {
  const foundation::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  const bool asked = ::fcntl(fd.get(), F_GETLK, &query) == 0;
  // With no conflict the kernel sets l_type to F_UNLCK. Open file description locks report -1,
  // which names no process.
  if (!asked || query.l_type == F_UNLCK || query.l_pid <= 0) return std::nullopt;
  return query.l_pid;
}

std::optional<char> processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The state follows the command name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  // The last parenthesis counts because the name may hold some too: "7 (a) b) S 1" gives 'S', two
  // places after it.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

bool isProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes. EPERM still means the process exists, so ESRCH alone settles it; a
  // zombie also passes, hence the state check below.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto state = processState(pid);
  return state && *state != 'Z' && *state != 'X';
}

}  // namespace posix
