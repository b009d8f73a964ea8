#pragma once
// Runs the paste-target stand-in (tests/fakes/paste_target) for a test and
// reads its lines. Ends it with SIGTERM and reaps it when destroyed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace fakes {

class PasteTargetProcess {
 public:
  explicit PasteTargetProcess(std::vector<std::string> arguments = {}) {
    // Test programs and the fakes folder sit side by side in build/bin.
    const std::string program =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/fakes/paste-target";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (status != 0) throw std::runtime_error("cannot start " + program);
  }
  ~PasteTargetProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  PasteTargetProcess(const PasteTargetProcess&) = delete;
  PasteTargetProcess& operator=(const PasteTargetProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line, or none when none came within `limit`.
  std::optional<std::string> nextLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd fd{out_, POLLIN, 0};
      if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // "pasted <hex>" decoded, or none.
  static std::optional<std::string> pastedText(const std::optional<std::string>& line) {
    if (!line || line->rfind("pasted ", 0) != 0) return std::nullopt;
    std::string out;
    for (size_t i = 7; i + 1 < line->size(); i += 2) out.push_back(static_cast<char>(std::stoi(line->substr(i, 2), nullptr, 16)));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace fakes
