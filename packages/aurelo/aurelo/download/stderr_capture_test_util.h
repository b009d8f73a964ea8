/*
 * Points standard error at a temporary file for the object's lifetime and puts the saved
 * descriptor back on destruction.
 */
#pragma once
// Test helper: collects what is written to standard error while it lives.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace aurelo::testing {

class StderrCapture {
 public:
  StderrCapture() {
    // Sends text already buffered to the old target, so it does not land in the capture.
    std::fflush(stderr);
    std::snprintf(path_, sizeof path_, "/tmp/vantle-stderr-XXXXXX");
    fd_ = ::mkstemp(path_);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    for (off_t offset = 0;;) {
      // pread leaves the file offset alone; standard error shares it, so moving it would misplace
      // later writes.
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  void restore() {
    // Marks the restore as done, so a second call has no effect.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  char path_[64];
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace aurelo::testing
