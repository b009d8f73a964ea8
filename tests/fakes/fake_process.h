#pragma once
// Runs one of the stand-in programs of tests/fakes for a test and reads the
// lines it prints. Ends it with SIGTERM and reaps it when destroyed.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "posix/child_process.h"

namespace fakes {

class FakeProcess {
 public:
  // `name` is the program in build/bin/fakes; `defaultLimit` is how long
  // nextLine() waits unless told otherwise.
  FakeProcess(const std::string& name, const std::vector<std::string>& arguments,
              std::chrono::milliseconds defaultLimit)
      : child_(posix::ChildProcess::spawn(program(name), arguments, withOutputPipe())),
        out_(child_.takeOutputPipe()),
        defaultLimit_(defaultLimit) {}
  ~FakeProcess() {
    child_.terminate();
    child_.wait();
  }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  pid_t pid() const { return child_.pid(); }

  // The next line, or none when none came within `limit`.
  std::optional<std::string> nextLine(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(defaultLimit_);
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

 private:
  // Test programs and the fakes folder sit side by side in build/bin.
  static std::filesystem::path program(const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fakes" / name;
  }
  static posix::SpawnOptions withOutputPipe() {
    posix::SpawnOptions options;
    options.output = posix::Stdio::pipe();
    return options;
  }

  posix::ChildProcess child_;
  foundation::UniqueFd out_;
  std::string buffer_;
  std::chrono::milliseconds defaultLimit_;
};

}  // namespace fakes
