#include "stenor/foundation/tool_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/unicode.h"
#include "foundation/unique_fd.h"

extern char** environ;

namespace stenor {
namespace {

using foundation::UniqueFd;

ToolResult startFailure(const std::string& path, int err) {
  return {-1, "The tool " + path + " could not be started: " + std::strerror(err)};
}

// Both standard streams of the child onto the pipe's write end. Both ends
// carry O_CLOEXEC, so only these duplicates reach the child.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  explicit SpawnActions(int writeEnd) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::int32_t waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

}  // namespace

ToolResult runTool(const std::string& path, const std::vector<std::string>& arguments) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return startFailure(path, errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err;
  {
    SpawnActions actions(writeEnd.get());
    err = ::posix_spawn(&pid, path.c_str(), &actions.actions, nullptr, argv.data(), environ);
  }
  writeEnd.reset();  // the child holds the only write ends now, so EOF means it closed them
  if (err != 0) return startFailure(path, err);

  // Read to the end before waiting, so a child with much output never blocks
  // on a full pipe.
  std::string output = readToEnd(readEnd.get());
  const std::int32_t status = waitForExit(pid);
  return {status, foundation::repairUTF8(output)};
}

}  // namespace stenor
