#pragma once
// Captures what code writes to a standard stream, for tests of code that
// writes to stdout or stderr itself. Not thread-safe: the descriptors are
// process-wide.

#include <cstdio>
#include <functional>
#include <string>

namespace support {

// Points descriptor `fd` at a fresh temporary file (or at `replacement`,
// which it takes over and closes) until release() or destruction.
class CapturedFd {
 public:
  explicit CapturedFd(int fd, int replacement = -1);
  ~CapturedFd();
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // Everything written to the temporary file so far (stdio flushed first);
  // capturing goes on.
  std::string text();
  // Gives `fd` back its own target; later calls do nothing.
  void release();

 private:
  int fd_;
  int saved_ = -1;
  std::FILE* sink_ = nullptr;
};

// Runs `body` with standard output captured and returns what it wrote.
std::string capturedStdout(const std::function<void()>& body);

}  // namespace support
