#pragma once
// Runs the paste-target stand-in (tests/fakes/paste_target) for a test and
// reads its lines. Ends it with SIGTERM and reaps it when destroyed.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "posix/child_process.h"

namespace fakes {

class PasteTargetProcess {
 public:
  explicit PasteTargetProcess(const std::vector<std::string>& arguments = {})
      : child_(posix::ChildProcess::spawn(program(), arguments, withOutputPipe())),
        out_(child_.takeOutputPipe()) {}
  ~PasteTargetProcess() {
    child_.terminate();
    child_.wait();
  }
  PasteTargetProcess(const PasteTargetProcess&) = delete;
  PasteTargetProcess& operator=(const PasteTargetProcess&) = delete;

  pid_t pid() const { return child_.pid(); }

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
      pollfd fd{out_.get(), POLLIN, 0};
      if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = read(out_.get(), chunk, sizeof chunk);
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
  // Test programs and the fakes folder sit side by side in build/bin.
  static std::filesystem::path program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fakes" / "paste-target";
  }
  static posix::SpawnOptions withOutputPipe() {
    posix::SpawnOptions options;
    options.output = posix::Stdio::pipe();
    return options;
  }

  posix::ChildProcess child_;
  foundation::UniqueFd out_;
  std::string buffer_;
};

}  // namespace fakes
