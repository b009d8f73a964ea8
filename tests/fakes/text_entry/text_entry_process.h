#pragma once
// Runs the text-entry stand-in (tests/fakes/text_entry) for a test and reads
// its lines. Ends it with SIGTERM and reaps it when destroyed.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "posix/child_process.h"

namespace fakes {

class TextEntryProcess {
 public:
  TextEntryProcess(const std::string& text, int selectionStart, int selectionEnd)
      : child_(posix::ChildProcess::spawn(program(), {text, std::to_string(selectionStart), std::to_string(selectionEnd)},
                                          withOutputPipe())),
        out_(child_.takeOutputPipe()) {}
  ~TextEntryProcess() {
    child_.terminate();
    child_.wait();
  }
  TextEntryProcess(const TextEntryProcess&) = delete;
  TextEntryProcess& operator=(const TextEntryProcess&) = delete;

  pid_t pid() const { return child_.pid(); }

  // The next line, or none when none came within `limit`.
  std::optional<std::string> nextLine(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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

 private:
  // Test programs and the fakes folder sit side by side in build/bin.
  static std::filesystem::path program() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fakes" / "text-entry";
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
