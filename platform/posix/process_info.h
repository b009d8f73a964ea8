#pragma once
// Facts about other processes, read from /proc. Stateless, thread-safe.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace posix {

// The executable path of process `pid` (at most 4096 bytes, as the kernel
// reports it), or nothing when the process is gone or not ours to inspect.
std::optional<std::string> executablePath(pid_t pid);

// The program process `pid` runs: its executable path without the mark
// " (deleted)" the kernel adds once the file was replaced on disk since
// the start (an updated program is still the same program).
std::optional<std::string> programPath(pid_t pid);

// The arguments process `pid` was started with (argv, the program first),
// or nothing when the process is gone or not ours to inspect.
std::optional<std::vector<std::string>> commandLine(pid_t pid);

// The variables process `pid` was started with ("NAME=value", as its
// start left them: later changes are not seen), or nothing when the
// process is gone or not ours to inspect.
std::optional<std::vector<std::string>> startEnvironment(pid_t pid);

// The process holding an fcntl lock on the file at `path` that would keep
// this process from write-locking it (F_GETLK), or nothing when no process
// does, the file cannot be opened, or the holder is in another pid
// namespace. The file is opened read-only and never created.
std::optional<pid_t> lockHolder(const std::string& path);

// The state letter of process `pid` in /proc/<pid>/stat ('R', 'S', 'Z'...),
// or nothing when it cannot be read.
std::optional<char> processState(pid_t pid);

// True while `pid` exists and has not ended (a zombie counts as ended).
bool isProcessAlive(pid_t pid);

}  // namespace posix
